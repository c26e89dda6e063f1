/*
 * Parses the command line of stream_synth, loads a stream description and hands it to one of two
 * writers: writeDyadicStream for dyadic descriptions, a Synthesizer for the rest. One option loop
 * fills both SynthOptions and DyadicOptions, because the kind of description is looked up after
 * the positional arguments have been collected; the checks that pair options with that kind follow
 * the loop. Exit status 2 stands for a wrong command line, 1 for a description or stream that
 * failed, 0 for success or help. Errors go to stderr, the summary to stdout.
 */
#include <cstdio>
#include <cstring>
#include <string>

#include "concealment_stream.h"
#include "description.h"
#include "synthesizer.h"

namespace {

// Goes to stdout for -h and to stderr for a missing value, an unknown option or a wrong number of
// arguments. Messages about a bad value leave it out, so that the reason stays visible.
const char* const Usage =
    "Usage: stream_synth [options] DESCRIPTION OUTPUT\n"
    "Writes the byte stream that DESCRIPTION (see tools/synth/README.md) describes to OUTPUT.\n"
    "Options:\n"
    "  -y FILE     write the expected decoded pictures of the highest layer with data=pcm, intra or inter\n"
    "              as raw YUV 4:2:0\n"
    "  -Y D:FILE   write the expected decoded pictures of layer D (repeatable)\n"
    "  -Y D.Q:FILE the same for layer D decoded up to quality level Q (repeatable)\n"
    "  -T D:FILE   write the twin of data=intra or data=inter layer D: a plain AVC stream that decodes to\n"
    "              the layer's pictures, base-mode intra macroblocks as I_PCM (repeatable)\n"
    "  -M FILE     write the macroblocks of the data=inter layers' slices as the parser reads them\n"
    "  -L FILE     write the bit log of the refinement units with real data (pr_data=1)\n"
    "  -C FILE     the expected pictures for a stream whose refinement units were cut: lines\n"
    "              UNIT_INDEX KEPT_BYTES [LAST_BYTE] [last] (0: dropped; LAST_BYTE: the value\n"
    "              of the last kept byte, when the cut rewrote it; last: the cut set\n"
    "              fgs_last_frag_flag)\n"
    "  -B FILE     the decoded pictures of the avc_base layer (raw YUV 4:2:0), for the expected\n"
    "              pictures of the layers above\n"
    "  -s SIZE     approximate total size in bytes (K, M, G suffixes): access units repeat until reached\n"
    "  -n FRAMES   number of access units (overrides the description)\n"
    "  -b FILE     plain AVC stream to use as the base layer (overrides avc_base)\n"
    "  -q          no summary\n"
    "A description whose statements are \"dyadic ...\" (dyadic groups of pictures, see README.md) takes:\n"
    "  -y FILE     the expected decoded pictures of the top layer\n"
    "  -D LIST     leave out access units N (or the picture N.D of layer D), e.g. 0,5,7.1\n"
    "  -E M:FILE   the expected pictures of PictureMill -ec M of the stream with LIST left out (repeatable)\n"
    "  -q          no summary\n";

// Zero entries are left out of the per-type and per-layer lines. The casts give printf the exact
// type %llu expects, whatever integer type the counters have.
void printSummary(const synth::Statistics& stats, const std::string& output) {
  std::printf("%s: %llu bytes, %u access units, %llu NAL units\n", output.c_str(),
              static_cast<unsigned long long>(stats.totalBytes), stats.frames,
              static_cast<unsigned long long>(stats.totalUnits));
  std::printf("NAL units by type:");
  // nal_unit_type is a 5-bit field, so 32 entries cover it.
  for (int type = 0; type < 32; ++type)
    if (stats.unitsByType[type] != 0)
      std::printf(" %d:%llu", type, static_cast<unsigned long long>(stats.unitsByType[type]));
  std::printf("\nlayer bytes (D,T,Q):");
  for (int d = 0; d < synth::Statistics::D; ++d)
    for (int t = 0; t < synth::Statistics::T; ++t)
      for (int q = 0; q < synth::Statistics::Q; ++q)
        if (stats.bytes[d][t][q] != 0)
          std::printf(" (%d,%d,%d):%llu", d, t, q, static_cast<unsigned long long>(stats.bytes[d][t][q]));
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  synth::SynthOptions options;
  synth::DyadicOptions dyadic;
  bool dyadicOnly = false;  // an option of dyadic descriptions was given
  bool quiet = false;
  std::string positional[2];
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument and advances i, so the loop does not meet it again as an option or a
    // file. It is taken whatever it looks like: "-y -q" names a file "-q". At the end of the line
    // the result is null, which the callers report.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "-h" || arg == "--help") {
      std::fputs(Usage, stdout);
      return 0;
    } else if (arg == "-q") {
      quiet = true;
    } else if (arg == "-D" || arg == "-E") {
      const char* text = value();
      if (text == nullptr) {
        std::fprintf(stderr, "stream_synth: %s needs a value\n%s", arg.c_str(), Usage);
        return 2;
      }
      dyadicOnly = true;
      if (arg == "-D") {
        dyadic.dropped = text;
      } else {
        const std::string pair = text;
        // The first colon splits the value, so the path may hold further ones: "2:a:b" is mode 2
        // and file "a:b". The test colon + 1 == pair.size() catches an empty path.
        const size_t colon = pair.find(':');
        uint64_t mode = 0;
        if (colon == std::string::npos || colon + 1 == pair.size() || !synth::parseUnsigned(pair.substr(0, colon), mode) ||
            mode < 1 || mode > 3) {
          std::fprintf(stderr, "stream_synth: bad value '%s' for -E (M:FILE, M 1 to 3)\n", text);
          return 2;
        }
        dyadic.concealedPaths.emplace_back(static_cast<uint32_t>(mode), pair.substr(colon + 1));
      }
    } else if (arg == "-y" || arg == "-s" || arg == "-n" || arg == "-b" || arg == "-Y" || arg == "-T" || arg == "-B" ||
               arg == "-M" || arg == "-L" || arg == "-C") {
      const char* text = value();
      if (text == nullptr) {
        std::fprintf(stderr, "stream_synth: %s needs a value\n%s", arg.c_str(), Usage);
        return 2;
      }
      uint64_t number = 0;
      // The limit of 2^40 is shared by both options; -n is reduced further where it is stored.
      if ((arg == "-s" || arg == "-n") && (!synth::parseUnsigned(text, number) || number > (1ull << 40))) {
        std::fprintf(stderr, "stream_synth: bad value '%s' for %s\n", text, arg.c_str());
        return 2;
      }
      if (arg == "-Y" || arg == "-T") {
        const std::string pair = text;
        const size_t colon = pair.find(':');
        std::string layer = colon == std::string::npos ? std::string() : pair.substr(0, colon);
        uint64_t d = 0, q = 0;
        const size_t dot = layer.find('.');
        // Only -Y knows a quality level. "1.2:out.yuv" gives layer "1.2" and dot 1, so q becomes
        // 2, the text is cut to "1" and d becomes 1. For -T the dot is not split off and the whole
        // text before the colon has to parse.
        const bool quality = arg == "-Y" && dot != std::string::npos;
        if (quality && (!synth::parseUnsigned(layer.substr(dot + 1), q) || q > 3)) layer.clear();
        if (quality) layer.resize(dot);
        if (colon == std::string::npos || colon + 1 == pair.size() || !synth::parseUnsigned(layer, d) || d > 7) {
          std::fprintf(stderr, "stream_synth: bad value '%s' for %s (%s)\n", text, arg.c_str(),
                       arg == "-Y" ? "D:FILE or D.Q:FILE" : "D:FILE");
          return 2;
        }
        // "1.0:FILE" is stored as quality level 0 of layer 1, not as the plain layer output that
        // "1:FILE" asks for.
        if (quality)
          options.qualityYuvPaths.emplace_back(static_cast<uint32_t>(d), static_cast<uint32_t>(q), pair.substr(colon + 1));
        else
          (arg == "-Y" ? options.layerYuvPaths : options.twinPaths).emplace_back(static_cast<uint32_t>(d), pair.substr(colon + 1));
      }
      if (arg == "-L") options.bitLogPath = text;
      if (arg == "-C") options.cutPath = text;
      if (arg == "-B") options.avcBaseYuvPath = text;
      if (arg == "-M") options.listingPath = text;
      if (arg == "-y") options.expectedYuvPath = text;
      if (arg == "-s") options.targetSize = number;
      // At most 2^24 access units: -n 20000000 becomes 16777216 without a message. A value of 0 or
      // more marks the option as given, which the dyadic check below relies on.
      if (arg == "-n") options.frames = static_cast<int64_t>(std::min<uint64_t>(number, 1u << 24));
      if (arg == "-b") options.avcBasePath = text;
    } else if (!arg.empty() && arg[0] == '-') {
      // A lone "-" ends here too, while an empty argument counts as positional.
      std::fprintf(stderr, "stream_synth: unknown option %s\n%s", arg.c_str(), Usage);
      return 2;
    } else if (count < 2) {
      positional[count++] = arg;
    } else {
      std::fprintf(stderr, "stream_synth: too many arguments\n%s", Usage);
      return 2;
    }
  }
  if (count != 2) {
    std::fputs(Usage, stderr);
    return 2;
  }
  std::string error;
  if (synth::isDyadicDescription(positional[0])) {
    // Here 0 means that -s was not given and a negative frame count that -n was not, so "-n 0" is
    // refused and "-s 0" passes.
    if (!options.layerYuvPaths.empty() || !options.twinPaths.empty() || !options.listingPath.empty() ||
        !options.avcBaseYuvPath.empty() || options.targetSize != 0 || options.frames >= 0 || !options.avcBasePath.empty()) {
      std::fprintf(stderr, "stream_synth: a dyadic description takes -y, -D, -E and -q only\n");
      return 2;
    }
    synth::DyadicDescription description;
    if (!synth::loadDyadicDescription(positional[0], description, error)) {
      std::fprintf(stderr, "stream_synth: %s: %s\n", positional[0].c_str(), error.c_str());
      return 1;
    }
    dyadic.outputPath = positional[1];
    dyadic.expectedPath = options.expectedYuvPath;
    std::string summary;
    if (!synth::writeDyadicStream(description, dyadic, summary, error)) {
      std::fprintf(stderr, "stream_synth: %s\n", error.c_str());
      return 1;
    }
    if (!quiet) std::printf("%s\n", summary.c_str());
    return 0;
  }
  // Dyadic descriptions have returned by now, so a -D or -E seen in the loop cannot apply.
  if (dyadicOnly) {
    std::fprintf(stderr, "stream_synth: -D and -E belong to dyadic descriptions\n");
    return 2;
  }
  synth::StreamDescription description;
  if (!synth::loadDescription(positional[0], description, error)) {
    std::fprintf(stderr, "stream_synth: %s: %s\n", positional[0].c_str(), error.c_str());
    return 1;
  }
  // Set before the synthesizer is constructed, because the constructor is handed the options.
  options.outputPath = positional[1];
  synth::Synthesizer synthesizer(description, options);
  if (!synthesizer.run(error)) {
    std::fprintf(stderr, "stream_synth: %s\n", error.c_str());
    return 1;
  }
  if (!quiet) printSummary(synthesizer.statistics(), options.outputPath);
  return 0;
}
