/*
 * Turns the command line into a SieveOptions. A leading -pt pair is taken off first, then come the
 * input and output names, and the words after them are looked up in a rule table that says whether
 * an option takes an argument, may be repeated, or clashes with an earlier one. A value is stored
 * after its rule has passed, and the option's name then joins the set that later words are checked
 * against. A refusal prints its message and the usage text and returns Failed, leaving the fields
 * set so far as they are.
 */
#include "sieve_options.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <set>

namespace sieve {

namespace {

// One row of the option table. Conflicts look backwards, at options already seen, so a pair is
// refused in either order just when both rows name each other, as -r and -sl do. A new exclusive
// option therefore also has to be added to the rows of the options it excludes.
struct OptionRule {
  const char* name;
  bool takesArgument;
  // Options that, given earlier, refuse this one; checked in this order.
  std::vector<const char*> conflicts;
  bool unique;  // a second occurrence is refused
};

const std::vector<OptionRule>& optionRules() {
  // Built on the first call and kept until the program ends, so the row pointers that findRule
  // gives out stay valid.
  static const std::vector<OptionRule> rules = {
      {"-r", true, {"-e", "-l", "-t", "-f", "-b", "-et", "-sl"}, true},
      {"-dtql", false, {}, false},
      {"-sl", true, {"-e", "-l", "-t", "-f", "-b", "-et", "-r"}, true},
      {"-l", true, {"-e", "-sl", "-b", "-et", "-r"}, true},
      {"-t", true, {"-e", "-sl", "-b", "-et", "-r"}, true},
      {"-f", true, {"-e", "-sl", "-b", "-et", "-r"}, true},
      {"-b", true, {"-e", "-sl", "-l", "-t", "-f", "-et", "-r"}, true},
      {"-enp", true, {}, false},
      {"-e", true, {"-sl", "-l", "-t", "-f", "-et", "-r"}, true},
      {"-et", true, {"-sl", "-l", "-t", "-f", "-e", "-r"}, true},
      {"-ds", true, {}, false},
      {"-ql", false, {}, false},
      {"-qlord", false, {}, false},
      {"-sip", false, {}, false},
      {"-suf", false, {}, false},
      {"-keepf", false, {}, false},
  };
  return rules;
}

const OptionRule* findRule(const char* word) {
  for (const OptionRule& rule : optionRules()) {
    // Compares whole words without regard to case, so -E finds the -e row but -et does not, and
    // the order of the rows does not matter.
    if (::strcasecmp(word, rule.name) == 0) return &rule;
  }
  return nullptr;
}

Status refuse(const char* programName, const std::string& message) {
  std::printf("\n%s\n", message.c_str());
  printUsage(programName);
  return h264::Failed;
}

std::string quoted(const char* name) { return std::string("\"") + name + "\""; }

}  // namespace

// For 352x288@30:512 the separators lie at 3, 7 and 10, which gives 352, 288, 30 and 512. The x
// must be lower case. The point is overwritten before the last check, so its content counts only
// after Ok.
Status parseTargetPoint(const std::string& text, TargetPoint& point) {
  // Each separator is searched for in what follows the previous one; a missing separator
  // leaves its piece missing and the next search starts at the end of the text.
  size_t x = text.find('x');
  // npos + 1 would wrap to 0 and make the next search start over at the front of the text.
  size_t afterX = x == std::string::npos ? text.size() : x + 1;
  size_t at = text.find('@', afterX);
  size_t afterAt = at == std::string::npos ? text.size() : at + 1;
  size_t colon = text.find(':', afterAt);
  // Has to come before the substr calls: once all three separators are found in sequence, the
  // lengths computed below cannot be negative.
  if (x == std::string::npos || at == std::string::npos || colon == std::string::npos) return h264::Failed;

  std::string width = text.substr(0, x);
  std::string height = text.substr(afterX, at - afterX);
  std::string frameRate = text.substr(afterAt, colon - afterAt);
  std::string bitRate = text.substr(colon + 1);
  point.width = static_cast<uint32_t>(std::atoi(width.c_str()));
  point.height = static_cast<uint32_t>(std::atoi(height.c_str()));
  point.frameRate = std::atof(frameRate.c_str());
  point.bitRate = std::atof(bitRate.c_str());
  // atoi and atof give 0 for a piece that does not start with a number, so such a piece is refused
  // here. The negated comparisons also refuse NaN, which a plain <= 0.0 would let through.
  if (point.width == 0 || point.height == 0 || !(point.frameRate > 0.0) || !(point.bitRate > 0.0)) {
    return h264::Failed;
  }
  return h264::Ok;
}

void printUsage(const char* programName) {
  std::printf("\nUsage: %s [-pt trace] InputStream [OutputStream [-e] | [-sl] | [-l] [-t] [-f] | [-b] | [-et]]",
              programName);
  std::printf("\noptions:\n");
  std::printf("\t-pt trace  -> generate a packet trace file \"trace\" from given stream\n");
  std::printf("\t-sl SL     -> extract the layer with layer id = SL and the dependent lower layers\n");
  std::printf("\t-l L       -> extract all layers with dependency_id  <= L\n");
  std::printf("\t-t T       -> extract all layers with temporal_level <= T\n");
  std::printf("\t-f F       -> extract all layers with quality_level  <= F\n");
  std::printf("\t-b B       -> extract a layer (possibly truncated) with the target bitrate = B\n\n");
  std::printf("\t-e AxB@C:D -> extract a layer (possibly truncated) with\n");
  std::printf("\t               - A frame width [luma samples]\n");
  std::printf("\t               - B frame height [luma samples]\n");
  std::printf("\t               - C frame rate [Hz]\n");
  std::printf("\t               - D bit rate [kbit/s]\n");
  std::printf("\t-et        -> extract packets as specified by given (modified) packet trace file\n");
  std::printf("\t-r RATE    -> extract rate of highest layer wo trunc. (use QL when present)\n\n");
  std::printf("\t-dtql      -> do not truncate quality layers for \"-r\" (only remove)\n\n");
  std::printf("\t-sip       -> extract using SIP algorithm \n");
  std::printf("\t-ql        -> information about quality layers are used during extraction\n");
  std::printf("\t-qlord     -> ordered/toplayer quality layer extraction\n");
  std::printf("\t               - simulates truncation using normal ql even if multi-layer quality layers were assigned\n");
  std::printf("\t-keepf       -> use with \"-l\" and \"-f\" options: extract all included layers of the layer L specified "
              "with \"-l\" and all quality levels below quality level F specified wth \"-f\" of the layer L\n");
  std::printf("\nOptions \"-l\", \"-t\" and \"-f\" can be used in combination with each other.\n"
              "Other options can only be used separately.\n");
  std::printf("\n");
}

// Resets some of the fields; the others, such as qualityLimit, sip and rateTarget, rely on the
// defaults of a newly made SieveOptions.
Status SieveOptions::parseCommandLine(int argc, char** argv) {
  const char* programName = argc > 0 ? argv[0] : "LayerSieve";
  targetPoints.clear();
  layerId = dependencyLimit = temporalLimit = nonRequiredMode = -1;
  useQualityLayers = false;
  orderedQualityLayers = false;
  TargetPoint point;

  std::vector<const char*> words;
  for (int i = 1; i < argc; ++i) words.push_back(argv[i]);
  // More than three arguments means that the trace name is there and at least one word is left
  // after the pair is erased.
  if (argc > 3 && ::strcasecmp(words[0], "-pt") == 0) {
    traceOutName = words[1];
    writeTrace = true;
    words.erase(words.begin(), words.begin() + 2);
  }
  if (words.empty()) return refuse(programName, "No arguments specified");
  help = ::strcasecmp(words[0], "-h") == 0 || ::strcasecmp(words[0], "--help") == 0;
  if (help) {
    printUsage(programName);
    return h264::Ok;
  }

  inputName = words[0];
  if (words.size() == 1) {
    analysisOnly = true;
    return h264::Ok;
  }
  analysisOnly = false;
  outputName = words[1];

  // Holds the table's spelling of the names, so a repeat or a conflict is found even when the
  // options were typed in another case.
  std::set<std::string> seen;
  for (size_t i = 2; i < words.size(); ++i) {
    const OptionRule* rule = findRule(words[i]);
    if (rule == nullptr) return refuse(programName, "Unknown option specified");
    const std::string name = rule->name;
    const char* argument = nullptr;
    if (rule->takesArgument) {
      if (i + 1 >= words.size()) return refuse(programName, "Option " + quoted(rule->name) + " without argument specified");
      // The next word is taken whatever it looks like, so "-l -1" stores -1, and the increment
      // keeps the loop from reading it as an option.
      argument = words[++i];
    }
    if (rule->unique && seen.count(name) != 0) return refuse(programName, "Multiple options " + quoted(rule->name));
    // With "-l 1 -b 500", the row of -b lists -l, which is already in the set, so -b is refused
    // and both names are printed.
    for (const char* other : rule->conflicts) {
      if (seen.count(other) != 0) {
        return refuse(programName, "Option " + quoted(rule->name) + " used in connection with option " + quoted(other));
      }
    }

    if (name == "-r") {
      rateTarget = std::atof(argument);
    } else if (name == "-dtql") {
      removeQualityLayersOnly = true;
    } else if (name == "-sl") {
      layerId = std::atoi(argument);
    } else if (name == "-l") {
      dependencyLimit = std::atoi(argument);
    } else if (name == "-t") {
      temporalLimit = std::atoi(argument);
    } else if (name == "-f") {
      qualityLimit = std::atof(argument);
    } else if (name == "-b") {
      targetBitRate = std::atof(argument);
    } else if (name == "-enp") {
      nonRequiredMode = std::atoi(argument);
    } else if (name == "-e") {
      if (parseTargetPoint(argument, point) != h264::Ok) {
        return refuse(programName, "Wrong format string with option \"-e\" specified");
      }
      targetPoints.push_back(point);
    } else if (name == "-et") {
      traceInName = argument;
      extractByTrace = true;
    } else if (name == "-ds") {
      // -ds and -sip exclude each other outside the table: this test catches -sip given first, the
      // one in the -sip branch catches -ds given first. -ds may be repeated to mark several
      // layers.
      if (sip) return refuse(programName, "Option \"-ds\" used in connection with option \"-sip\"");
      int layer = std::atoi(argument);
      // Must precede the cast to size_t, as the value indexes an array of eight flags.
      if (layer < 0 || layer > 7) {
        return refuse(programName, "Option \"-ds\" needs a dependency layer from 0 to 7");
      }
      dropDeadSubstream[static_cast<size_t>(layer)] = true;
    } else if (name == "-ql") {
      // -ql and -qlord write the same two fields and may be repeated, so the last one given
      // decides the order flag.
      useQualityLayers = true;
      orderedQualityLayers = false;
    } else if (name == "-qlord") {
      useQualityLayers = true;
      orderedQualityLayers = true;
    } else if (name == "-sip") {
      // The order matters here: "-sip -e ..." is refused because -e is not yet in the set.
      if (seen.count("-e") == 0) return refuse(programName, "Option \"-sip\" must follow option \"-e\"");
      if (seen.count("-ds") != 0) return refuse(programName, "Option \"-sip\" used in connection with option \"-ds\"");
      sip = true;
    } else if (name == "-suf") {
      suf = true;
    } else if (name == "-keepf") {
      keepLowerQuality = true;
    }
    seen.insert(name);
  }
  return h264::Ok;
}

}  // namespace sieve
