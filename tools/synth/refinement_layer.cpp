// Refinement slices with real data: their units, the expected pictures they give (also for units
// that were cut), and the bit log.
#include "refinement_layer.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "layer_state.h"
#include "level_choice.h"
#include "mb_writer.h"
#include "synthesizer.h"

namespace synth {

// Copies the bytes but leaves out each 0x03 that comes after exactly two zero bytes, which undoes
// what appendRbsp inserts: 00 00 03 01 becomes 00 00 01. fragmentLimits runs it on unit bytes
// before it counts or compares bits.
std::vector<uint8_t> removeEmulation(const uint8_t* bytes, size_t size) {
  std::vector<uint8_t> out;
  out.reserve(size);
  uint32_t zeros = 0;
  for (size_t i = 0; i < size; ++i) {
    if (zeros == 2 && bytes[i] == 0x03) {
      // The dropped byte ends the run of zeros, so in 00 00 03 00 00 03 the second pair is counted
      // afresh and its 0x03 goes too.
      zeros = 0;
      continue;
    }
    out.push_back(bytes[i]);
    zeros = bytes[i] == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Counts the bits up to and including the last 1 bit, searching backwards over trailing zero
// bytes. For A0 00 the last byte that is not zero is the first, with five low zero bits, so the
// result is 8 * 1 - 5 = 3. An empty or all-zero string gives 0.
uint64_t payloadBits(const std::vector<uint8_t>& rbsp) {
  for (size_t i = rbsp.size(); i > 0; --i) {
    const uint8_t byte = rbsp[i - 1];
    if (byte == 0) continue;
    uint32_t zeros = 0;
    while (((byte >> zeros) & 1) == 0) ++zeros;
    return 8 * uint64_t{i} - zeros;
  }
  return 0;
}

// Appends the payload behind what nal already holds and puts an 0x03 before a byte of at most 3
// that follows two zeros. nalOfRbsp gets, for each payload byte, its index in nal: behind a 4-byte
// header, 00 00 01 is written as 00 00 03 01 and the map is 4, 5, 7. The bit log and the header
// check in codeRefinement rely on this map.
void appendRbsp(const std::vector<uint8_t>& rbsp, std::vector<uint8_t>& nal, std::vector<uint32_t>& nalOfRbsp) {
  nalOfRbsp.clear();
  uint32_t zeros = 0;
  for (uint8_t byte : rbsp) {
    if (zeros == 2 && byte <= 0x03) {
      nal.push_back(0x03);
      zeros = 0;
    }
    // Taken after a possible 0x03 went in, so the index is that of the payload byte itself and
    // never that of the inserted byte.
    nalOfRbsp.push_back(static_cast<uint32_t>(nal.size()));
    nal.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  // A NAL unit must not end in a zero byte. This closing 0x03 belongs to no payload byte and so
  // has no entry in nalOfRbsp.
  if (!rbsp.empty() && rbsp.back() == 0) nal.push_back(0x03);
}

// Adds the residual to the prediction for the 256 luma and twice 64 chroma samples of each
// macroblock and clips only the sum. It needs a result from a codeRefinement call that returned
// true, because the residual array gets its size at the very end of that method.
void applyRefinement(const RefinementInput& input, const RefinementResult& result, Picture& picture) {
  const uint32_t count = input.widthInMbs * input.heightInMbs;
  for (uint32_t mb = 0; mb < count; ++mb) {
    uint8_t samples[384];
    for (size_t i = 0; i < 384; ++i) samples[i] = clip1(input.prediction[mb][i] + result.residual[mb][i]);
    picture.writeMacroblock(mb, input.widthInMbs, samples);
  }
}

// Flattens the levels into 16 entries for each 4x4 block, with luma blocks in coding order and
// positions in scan order. For Intra 16x16 the AC loop leaves position 0 of each luma block at
// zero, and the separate DC levels fill it afterwards.
void levelsToEntries(const MbLevels& levels, bool intra16, int16_t out[384]) {
  std::fill(out, out + 384, int16_t{0});
  for (int k = 0; k < 16; ++k) {
    const int raster = kCodingToRaster[k];
    for (int p = intra16 ? 1 : 0; p < 16; ++p) out[16 * k + p] = levels.luma[raster][p];
  }
  if (intra16)
    for (int i = 0; i < 16; ++i) {
      // lumaDc is in zigzag order over the blocks, while the output is in coding order, so the
      // index goes through the raster number and the coding table is searched backwards. With the
      // H.264 orders, i = 2 is raster block 4, which is coding block 2, so the level lands in
      // out[32].
      const int raster = kZigZag4x4[static_cast<size_t>(i)];
      int k = 0;
      while (kCodingToRaster[k] != raster) ++k;
      out[16 * k] = levels.lumaDc[i];
    }
  for (int c = 0; c < 2; ++c)
    for (int b = 0; b < 4; ++b) {
      // Chroma DC takes position 0 of its block and the AC levels the 15 after it. Block 2 of the
      // second component starts at kChromaEntry + 64 + 32.
      out[kChromaEntry + 64 * c + 16 * b] = levels.chromaDc[c][b];
      for (int p = 1; p < 16; ++p) out[kChromaEntry + 64 * c + 16 * b + p] = levels.chromaAc[c][b][p];
    }
}

namespace {

// Bit positions at which two bit strings differ (over the shorter one's length).
std::vector<uint64_t> differingBits(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Filled in ascending order, with bit 0 the top bit of the first byte, so fragmentLimits needs
  // only the first entry to see whether a slice header was touched. 0x80 against 0xC0 gives
  // position 1.
  std::vector<uint64_t> positions;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    for (uint32_t bit = 0; bit < 8; ++bit)
      if (((a[i] ^ b[i]) >> (7 - bit)) & 1) positions.push_back(8 * uint64_t{i} + bit);
  return positions;
}

}  // namespace

// Turns byte cuts into bit terms: for each bit string of the slice, how many bits are left
// (records.limits) and which of them differ from those written (records.changedBits). Cycle mode
// has one string joined from all units, fragment mode one for each unit. Combinations that cannot
// be followed return false with an error. If nothing is kept it returns true with present false
// and leaves records alone. records.fragments must already have its size, because the two arrays
// take theirs from it.
bool fragmentLimits(const std::vector<FragmentUnit>& units, bool cycleMode, const std::vector<uint32_t>& kept,
                    const std::vector<int>& lastBytes, const std::vector<bool>& markedLast, SliceRecords& records,
                    bool& present, std::string& error) {
  // Fragments count only as an unbroken run from the first one. With kept = {50, 0, 30} count is
  // 1, and the loop below then refuses fragment 2.
  size_t count = 0;
  while (count < units.size() && kept[count] > 0) ++count;
  for (size_t j = count; j < units.size(); ++j)
    if (kept[j] > 0) {
      error = "fragment " + std::to_string(j) + " is kept after a dropped fragment of its slice";
      return false;
    }
  present = count > 0;
  if (!present) return true;
  // The bytes of unit j from its data (fragment 0: from its slice header) as written, and as the
  // cut left them.
  auto written = [&](size_t j) {
    // The first 4 bytes are the NAL unit header. Later fragments repeat the slice header, which is
    // not part of the slice's bit string and is skipped: with 3 header bytes the data starts at
    // byte 7. In fragment 0 the slice header opens the bit string and stays in.
    const uint32_t start = j == 0 ? 4 : 4 + units[j].headerBytes;
    return std::vector<uint8_t>(units[j].nal.begin() + start, units[j].nal.end());
  };
  auto segment = [&](size_t j) {
    const uint32_t start = j == 0 ? 4 : 4 + units[j].headerBytes;
    // Both ends are clamped, so a kept count beyond the unit means the whole unit, and one that
    // falls before the data gives an empty range instead of crossed iterators.
    const size_t end = std::min<size_t>(kept[j], units[j].nal.size());
    std::vector<uint8_t> bytes(units[j].nal.begin() + std::min<size_t>(start, end), units[j].nal.begin() + end);
    // The replacement applies only if at least one data byte is left. Otherwise bytes is empty and
    // back() would be undefined.
    if (lastBytes[j] >= 0 && end > start) bytes.back() = static_cast<uint8_t>(lastBytes[j]);
    return bytes;
  };
  for (size_t j = 0; j < count; ++j) {
    const uint32_t start = 4 + units[j].headerBytes;
    // At least one byte behind the header must remain, unless the unit as written has none: with 3
    // header bytes kept must reach 8. For fragment 0 headerBytes is 0, so this covers the NAL unit
    // header only and the bit test below does the rest.
    bool inside = kept[j] < std::min<uint32_t>(start + 1, static_cast<uint32_t>(units[j].nal.size()));
    if (!inside && j == 0) {
      // The slice header must be read as written: all its bits kept, none of them rewritten.
      const std::vector<uint8_t> left = removeEmulation(segment(0).data(), segment(0).size());
      const std::vector<uint8_t> whole = removeEmulation(written(0).data(), written(0).size());
      const std::vector<uint64_t> changed = differingBits(left, whole);
      // The positions ascend, so the first changed bit alone decides whether a rewritten byte
      // reaches into the slice header.
      inside = payloadBits(left) < units[0].headerBits || (!changed.empty() && changed[0] < units[0].headerBits);
    }
    if (inside) {
      error = "a unit is cut inside its slice header";
      return false;
    }
  }
  records.limits.assign(records.fragments.size(), 0);
  records.changedBits.assign(records.fragments.size(), {});
  if (cycleMode) {
    // The data of the next fragment would follow directly on the cut and its bits would move to
    // other positions. Only the last kept fragment may therefore be shortened.
    for (size_t j = 0; j + 1 < count; ++j)
      if (kept[j] < units[j].nal.size()) {
        error = "fragment " + std::to_string(j) + " of a cycle-mode slice is cut before a further fragment";
        return false;
      }
    // The front end drops the byte that closes a fragment before a further one (one whose
    // fgs_last_frag_flag is clear, as the unit holds it: a cut may have set it).
    auto closeFragment = [](std::vector<uint8_t>& b) {
      while (!b.empty() && b.back() == 0) b.pop_back();
      // Once trailing zeros are gone, the last byte is the 0x80 that codeRefinement puts behind
      // each fragment but the last one.
      if (!b.empty()) b.pop_back();
    };
    std::vector<uint8_t> joined, joinedWritten;  // what the decoder gets, the slice's bit string
    // The written string is built from all units, the kept one only from the leading run. A
    // dropped tail makes the kept string shorter but changes no bit, because the comparison stops
    // at the shorter length.
    for (size_t j = 0; j < units.size(); ++j) {
      std::vector<uint8_t> original = written(j);
      if (units[j].fragmented && !units[j].lastFlag) closeFragment(original);
      joinedWritten.insert(joinedWritten.end(), original.begin(), original.end());
      if (j >= count) continue;
      std::vector<uint8_t> bytes = segment(j);
      // A fragment the cut marked as last keeps its closing byte, since it is then not treated as
      // one with a successor. That byte enters the kept string and shows up as changed bits where
      // it differs from what was written there.
      if (units[j].fragmented && !units[j].lastFlag && !markedLast[j]) closeFragment(bytes);
      joined.insert(joined.end(), bytes.begin(), bytes.end());
    }
    // The inserted 0x03 bytes are removed after joining. That works because codeRefinement never
    // splits behind a zero byte, so no run of zeros crosses from one fragment into the next and
    // makes a data byte look inserted.
    const std::vector<uint8_t> left = removeEmulation(joined.data(), joined.size());
    records.limits[0] = payloadBits(left);
    records.changedBits[0] = differingBits(left, removeEmulation(joinedWritten.data(), joinedWritten.size()));
    // Cycle mode has a single bit string, however many units carried it.
    records.fragmentsPresent = 1;
    return true;
  }
  // In fragment mode each unit has its own bit string, so limits and changes are found one by one.
  // Entries from count on keep a limit of 0.
  for (size_t j = 0; j < count; ++j) {
    const std::vector<uint8_t> bytes = segment(j), original = written(j);
    const std::vector<uint8_t> left = removeEmulation(bytes.data(), bytes.size());
    records.limits[j] = payloadBits(left);
    records.changedBits[j] = differingBits(left, removeEmulation(original.data(), original.size()));
  }
  records.fragmentsPresent = static_cast<uint32_t>(count);
  return true;
}

namespace {

// Looks up a per-level setting with q counted from 1. The last value repeats for higher levels and
// an empty list gives T{}: {3, 5} yields 3 for q = 1 and 5 for q = 2 and above. Lists that start
// at level 0 are read with q + 1.
template <typename T>
T byQuality(const std::vector<T>& values, uint32_t q) {
  return values.empty() ? T{} : values[std::min<size_t>(q - 1, values.size() - 1)];
}

// Packs the five numbers into one key that identifies the same unit whenever it is built again. It
// is unique as long as d < 8, q < 4, slice < 256 and fragment < 16. The added 1 keeps it from
// being 0: frame 0, d 1, q 2, slice 3, fragment 1 gives (6 * 256 + 3) * 16 + 1 + 1 = 24626.
uint64_t refinementKeyOf(uint32_t d, uint32_t frame, uint32_t q, uint32_t slice, uint32_t fragment) {
  return 1 + ((((uint64_t{frame} * 8 + d) * 4 + q) * 256 + slice) * 16 + fragment);
}

// The scan-group sizes of a vector mode of the layer.
std::vector<uint32_t> groupSizesOf(const LayerSettings::VectorMode& mode) {
  // A mode gives either its own list of lengths or one size for all groups. Sixteen repeats cover
  // the 16 scan positions even with a size of 1.
  if (mode.codingMode) return normaliseGroupSizes(mode.lengths);
  return normaliseGroupSizes(std::vector<uint32_t>(16, mode.groupingSize));
}

// Builds one log line, leaving out a block or position that is negative. nalByte and bit locate
// the symbol's last bit in the unit. rbspOffset moves the ends of its effects from the slice's bit
// string to the unit's payload, and an effect that was settled in an earlier unit would come out
// negative and is written as 0.
std::string formatSymbol(const SymbolRecord& r, uint64_t rbspBits, int64_t rbspOffset, uint32_t nalByte, uint32_t bit) {
  std::ostringstream line;
  line << "sym " << nalByte << "." << bit << " rbsp=" << rbspBits << " kind=" << symbolName(r.kind) << " mb=" << r.mb;
  if (r.block >= 0) line << " block=" << r.block;
  if (r.position >= 0) line << " pos=" << r.position;
  line << " v=" << r.value[0] << "," << r.value[1] << "," << r.value[2] << "," << r.value[3];
  if (!r.settles.empty()) {
    line << " settles=";
    for (size_t i = 0; i < r.settles.size(); ++i)
      line << (i ? "," : "") << r.settles[i].first << ":" << r.settles[i].second;
  }
  if (!r.effects.empty() && r.kind != SymbolKind::SliceStart) {
    line << " sets=";
    for (size_t i = 0; i < r.effects.size(); ++i)
      line << (i ? "," : "") << r.effects[i].entry << ":" << r.effects[i].level << "@"
           << std::max<int64_t>(0, static_cast<int64_t>(r.effects[i].end) + rbspOffset);
  }
  line << "\n";
  return line.str();
}

// Whether two decodings of a slice left the same refinement of every macroblock of it.
bool sameSlice(const RefinementModel& a, const RefinementModel& b, const std::vector<uint32_t>& mbs,
               std::string& mismatch) {
  for (uint32_t mb : mbs) {
    const RefinementMb& ra = a.refinement(mb);
    const RefinementMb& rb = b.refinement(mb);
    const MbRefinementState& ea = a.state(mb);
    const MbRefinementState& eb = b.state(mb);
    // Only the first difference found is named. Motion is compared only if it was replaced, and
    // then by its first vector.
    std::string what;
    if (!std::equal(std::begin(ra.level), std::end(ra.level), std::begin(rb.level))) what = "levels";
    else if (ra.qp != rb.qp) what = "qp";
    else if (ra.cbpLuma != rb.cbpLuma || ra.cbpChroma != rb.cbpChroma) what = "coded block pattern";
    else if (ra.codedBlockBits != rb.codedBlockBits) what = "coded block flags";
    else if (ra.transform8x8 != rb.transform8x8) what = "transform";
    else if (ea.decided != eb.decided || !std::equal(std::begin(ea.coefficient), std::end(ea.coefficient), std::begin(eb.coefficient)))
      what = "decided coefficients";
    else if (ra.motionReplaced != rb.motionReplaced || (ra.motionReplaced && ra.motion.mv[0][0] != rb.motion.mv[0][0]))
      what = "motion";
    if (!what.empty()) {
      mismatch = "macroblock " + std::to_string(mb) + ": " + what;
      return false;
    }
  }
  return true;
}

}  // namespace

// Gives the highest quality level that the chosen scenario decodes of this layer. The target is
// limited by the scenario and its own level count, and each layer below it by the baseQ of the
// layer that predicts from it. A layer outside this chain gets 0, so codeRefinement still writes
// its refinement units but decodes none.
uint32_t Synthesizer::qualityLimit(const LayerState& layer) const {
  // Without a named target the last layer that qualifies wins, as each match overwrites the one
  // before. The number is then used as an index, so layers_ must be ordered by d without gaps.
  int target = scenario_.target;
  if (target < 0)
    for (const auto& l : layers_)
      if (l->decodable || (!l->fromAvcBase && l->settings.data != MbDataKind::Placeholder)) target = static_cast<int>(l->d);
  if (target < 0) return 0;
  // The chain of base layers from the target down: each decoded up to the quality the layer above
  // names for it.
  const LayerState* above = nullptr;
  for (const LayerState* l = layers_[static_cast<size_t>(target)].get(); l != nullptr;) {
    if (l == &layer) {
      if (above == nullptr)
        return scenario_.quality < 0 ? layer.settings.qualityLevels - 1
                                     : std::min<uint32_t>(static_cast<uint32_t>(scenario_.quality),
                                                          layer.settings.qualityLevels - 1);
      // Reached only below the target. If the target predicts from baseQ 1 of this layer, the
      // limit is 1 even when the layer has more levels.
      return above->baseQ;
    }
    above = l;
    l = l->baseD >= 0 ? layers_[static_cast<size_t>(l->baseD)].get() : nullptr;
  }
  return 0;
}

// Fills cuts_ from a text file, keyed by unit index. A line "17 120 128 last" keeps 120 bytes of
// unit 17, sets the last kept byte to 128 and marks the fragment as last. Text after # and blank
// lines are ignored. A malformed line stops the reading with an error, while the cuts before it
// stay in cuts_.
bool Synthesizer::readCuts(std::string& error) {
  if (options_.cutPath.empty()) return true;
  std::ifstream file(options_.cutPath);
  if (!file) {
    error = "cannot read " + options_.cutPath;
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(file, line)) {
    ++number;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string index, kept, word;
    if (!(words >> index)) continue;
    words >> kept;
    uint64_t i = 0, k = 0, b = 0;
    bool ok = !kept.empty() && parseUnsigned(index, i) && parseUnsigned(kept, k) && i <= 0xFFFFFFFFull &&
              k <= 0xFFFFFFFFull;
    std::string last;
    bool marked = false;
    while (ok && words >> word) {
      // The word last must close the line: once it is seen, neither a byte value nor a second last
      // is accepted.
      if (word == "last" && !marked) marked = true;
      else if (last.empty() && !marked && parseUnsigned(word, b) && b <= 0xFF) last = word;
      else ok = false;
    }
    if (!ok) {
      error = options_.cutPath + " line " + std::to_string(number) +
              ": lines are UNIT_INDEX KEPT_BYTES [LAST_BYTE] [last]";
      return false;
    }
    // A later line for the same unit replaces the earlier one, because all three fields are set
    // again.
    Cut& cut = cuts_[static_cast<uint32_t>(i)];
    cut.kept = static_cast<uint32_t>(k);
    cut.markedLast = marked;
    // -1 means that the last kept byte stays as written.
    cut.lastByte = last.empty() ? -1 : static_cast<int>(b);
  }
  return true;
}

// Reads the cuts, opens the bit log and refuses settings the refinement code does not support. It
// must pass before codeRefinement runs, which uses vector mode numbers as indices without testing
// them.
bool Synthesizer::prepareRefinement(std::string& error) {
  for (const auto& layer : layers_) refinementData_ = refinementData_ || layer->settings.refinementData;
  if (!readCuts(error)) return false;
  if (!options_.cutPath.empty() && !refinementData_) {
    error = "-C gives cuts of refinement units, and the stream has no layer with pr_data=1";
    return false;
  }
  if (!options_.bitLogPath.empty()) {
    if (!refinementData_) {
      error = "-L logs refinement units, and the stream has no layer with pr_data=1";
      return false;
    }
    bitLog_.open(options_.bitLogPath, std::ios::trunc);
    if (!bitLog_) {
      error = "cannot create " + options_.bitLogPath;
      return false;
    }
  }
  for (const auto& layer : layers_) {
    const LayerSettings& s = layer->settings;
    // This comes before the test for the layer's own refinement data, because a rewriting layer
    // without any can still sit on a base that has some.
    if (s.rewrite != RewriteRule::Off && layer->baseD >= 0 &&
        layers_[static_cast<size_t>(layer->baseD)]->settings.refinementData) {
      error = "layer " + std::to_string(layer->d) + ": a rewriting layer does not predict from a base with refinement slices";
      return false;
    }
    if (!s.refinementData) continue;
    const std::string name = "layer " + std::to_string(layer->d);
    if (layer->fromAvcBase) {
      error = name + ": pr_data needs the layer's own macroblocks (not avc_base)";
      return false;
    }
    if (layer->interlaced) {
      error = name + ": pr_data needs frame pictures";
      return false;
    }
    if (s.rewrite != RewriteRule::Off) {
      error = name + ": a rewriting layer has no refinement slices with real data";
      return false;
    }
    if (s.data != MbDataKind::PcmSkip && (s.useBasePrediction || s.transform8x8Mode)) {
      error = name + ": key pictures and pr_8x8 are written over data=pcm layers";
      return false;
    }
    // Runs over the same levels and the same byQuality lookup as codeRefinement, so each mode
    // number used there has been checked here. A short list is tested with its repeated last value
    // as well.
    auto check = [&](const PictureSettings& p) -> bool {
      for (uint32_t q = 1; q < s.qualityLevels; ++q) {
        const uint32_t mode = byQuality(p.prVector, q);
        if (mode >= s.vectorModes.size()) {
          error = name + ": pr_vector names vector mode " + std::to_string(mode) + " of " +
                  std::to_string(s.vectorModes.size());
          return false;
        }
        if (s.fragmentMode && cycleCount(groupSizesOf(s.vectorModes[mode])) > 4) {
          error = name + ": fragment mode writes a fragment per cycle, at most 4 (vector mode " + std::to_string(mode) +
                  " has more cycles)";
          return false;
        }
      }
      return true;
    };
    // Both the layer's default picture and each picture with settings of its own are checked,
    // since either may be the one that is coded.
    if (!check(s.picture)) return false;
    for (const auto& [frame, picture] : layer->pictures)
      if (!check(picture)) return false;
  }
  return true;
}

// Does nothing when no log was asked for. The unit's log text already starts with its own heading
// fields and ends its lines, so only the index, offset and size go in front.
void Synthesizer::logUnit(const Unit& unit, uint32_t index, uint64_t offset) {
  if (!bitLog_.is_open()) return;
  bitLog_ << "unit " << index << " offset=" << offset << " size=" << unit.bytes.size() << " " << unit.log;
}

// Codes all refinement levels of a picture, level by level and slice by slice: choose and write
// the symbols, read them back, pack them into units, then decode what the cuts leave. The encoder
// model follows the complete slices and the decoder model the cut ones. The units always hold the
// complete bytes, while result comes from the decoder alone. On false, units may already have
// grown and result is not complete.
bool Synthesizer::codeRefinement(LayerState& layer, const PictureSettings& picture, const SliceFields& base,
                                 const std::vector<SlicePlan>& slices, uint32_t frame, const RefinementInput& input,
                                 std::vector<Unit>& units, RefinementResult& result, std::string& error) {
  const LayerSettings& s = layer.settings;
  const LayerSyntax& syntax = layer.refinementSyntax();
  const LayerSetup& setup = layer.refinement ? layer.refinementSetup : layer.setup;
  const uint32_t mbCount = input.widthInMbs * input.heightInMbs;
  const bool idr = base.slice_type == 2;
  const std::string where = "layer " + std::to_string(layer.d) + ", access unit " + std::to_string(frame);
  std::vector<uint8_t> groupOf(mbCount, 0);
  for (const SlicePlan& plan : slices)
    for (uint32_t mb : plan.mbs) groupOf[mb] = static_cast<uint8_t>(plan.sliceGroup);
  RefinementModel encoder, decoder;
  encoder.open(input.widthInMbs, input.heightInMbs, groupOf, input.cabac, input.mbs);
  // Both models start from the same opened state and part only when something is cut, dropped or
  // above the quality limit.
  decoder = encoder;
  result = RefinementResult();
  result.newMotion.assign(mbCount, false);
  result.motion.assign(mbCount, MbMotion());
  // These two decide at the end whether a macroblock still adds the residual of its base.
  std::vector<bool> restarted(mbCount, false), residualKept(mbCount, false);
  const uint32_t limit = qualityLimit(layer);
  const bool key = picture.key >= 0 ? picture.key != 0 : s.useBasePrediction;
  bool incomplete = false;  // a level the decoder read was cut or missing: nothing above it may follow

  for (uint32_t q = 1; q < s.qualityLevels; ++q) {
    // Gathered apart from incomplete, so that a cut in one slice does not block the other slices
    // of the same level. It takes effect from the next level on.
    bool levelIncomplete = false;
    for (uint32_t index = 0; index < slices.size(); ++index) {
      const SlicePlan& plan = slices[index];
      const uint32_t modeIndex = byQuality(picture.prVector, q);
      RefinementSliceSettings rs;
      rs.mbs = plan.mbs;
      rs.sliceQp = setup.qp + byQuality(picture.prQp, q);
      rs.fragmentMode = s.fragmentMode;
      rs.lumaChromaSep = byQuality(picture.prSep, q) != 0;
      rs.motionRefinement = byQuality(picture.prMotion, q) != 0 && input.motionRefinable;
      rs.groupSizes = groupSizesOf(s.vectorModes[modeIndex]);
      rs.avcPicture = s.avc;
      // The sum of the layer QP and the pr_qp offset can leave the H.264 range: 48 with an offset
      // of 6 gives 54 and is refused.
      if (rs.sliceQp < 0 || rs.sliceQp > 51) {
        error = where + ": the refinement slice QP " + std::to_string(rs.sliceQp) + " is outside 0 to 51 (pr_qp)";
        return false;
      }
      const uint32_t fragments = s.fragmentMode ? cycleCount(rs.groupSizes) : s.fragments;
      RefinementChoices choices;
      choices.seed = description_.stream.seed;
      choices.dependencyId = layer.d;
      choices.frame = frame;
      // Gives each slice and level a number of its own while q stays below 4: slice 2 at level 1
      // gives 9.
      choices.quality = q + 4 * index;
      choices.density = picture.prDensity;
      choices.change = picture.prChange;
      choices.large = picture.prLarge;
      choices.emptyMbs = picture.prEmpty;
      choices.transform8x8 = picture.prTransform8x8;
      choices.chroma = picture.prChroma;
      choices.qpDeltaRange = picture.prQpDeltas;
      choices.chromaStartCycle = picture.prChromaStart;
      choices.newMotion = picture.prNewMotion;
      choices.mvdRange = picture.prMvdRange;
      choices.residualPrediction = picture.prResidualPrediction;
      CoderSlice cs;
      cs.cabac = input.cabac;
      cs.fragmentMode = s.fragmentMode;
      // This counts bit strings, not units. Cycle mode has one even if it is split into several
      // fragments further down.
      cs.fragments = s.fragmentMode ? fragments : 1;
      cs.sliceQp = rs.sliceQp;
      cs.cabacInitIdc = input.cabacInitIdc;
      // Frame, layer, level and slice sit in separate bit ranges before mixing, so each slice gets
      // its own seed and a second run with the same settings gives the same bits.
      cs.seed = mixBits(description_.stream.seed * 0x9e3779b97f4a7c15ull + (uint64_t{frame} << 20) +
                        (uint64_t{layer.d} << 16) + (uint64_t{q} << 12) + index);

      SliceFields slice = base;
      h264::NalUnitHeader& nal = slice.nal;
      nal.nal_unit_type = idr ? h264::NalType::ScalableIdrSlice : h264::NalType::ScalableSlice;
      nal.quality_level = q;
      nal.layer_base_flag = false;
      nal.use_base_prediction_flag = key;
      // Quality level 0 is the first entry of this list and byQuality counts from 1, hence q + 1.
      // The temporal level below is shifted for the same reason.
      nal.discardable_flag = byQuality(s.discardable, q + 1) != 0;
      nal.priority_id = std::min<uint32_t>(
          63, byQuality(s.priority, q + 1) + byQuality(s.priorityByTemporal, nal.temporal_level + 1));
      nal.fgs_frag_flag = fragments > 1;
      nal.fgs_frag_order = 0;
      nal.fgs_last_frag_flag = false;
      nal.tl0_pic_idx_present_flag = s.tl0PicIdx;
      slice.slice_type = 3;
      slice.first_mb_in_slice = plan.firstMb();
      slice.num_mbs_in_slice = static_cast<uint32_t>(plan.mbs.size());
      // The same offset went into rs.sliceQp above. Header and coder must agree, or a reader would
      // start from another QP.
      slice.sliceQpDelta = byQuality(picture.prQp, q);
      slice.lumaChromaSep = rs.lumaChromaSep;
      slice.vectorModeIndex = modeIndex;
      slice.adaptivePrediction = rs.motionRefinement;
      slice.storeBaseRep = picture.prStoreBase;
      slice.refinementWeights[0] = picture.prWeights[0];
      slice.refinementWeights[1] = picture.prWeights[1];
      slice.fgsOrder = picture.prOrder;
      // The base representation setting and the weights from the picture settings are used only in
      // key pictures.
      if (!key) {
        slice.storeBaseRep = -1;
        slice.refinementWeights[0] = slice.refinementWeights[1] = -1;
      }
      // The header is written once and copied for each attempt, so bits of a rejected attempt
      // never end up behind it.
      h264::BitWriteBuffer header;
      if (!writeSliceHeader(syntax, slice, header, error)) return false;

      // The first run learns the sequences the codes need ahead; the second writes. A CAVLC
      // luma part of luma_chroma_sep_flag must end on a byte boundary (the reader reads no
      // alignment bits there): other choices are tried until it does.
      std::unique_ptr<RefinementCoder> coder = input.cabac ? makeCabacRefinementCoder() : makeCavlcRefinementCoder();
      // Both each new attempt and the read-back below must start from the state before this slice.
      const RefinementModel before = encoder;
      SliceRecords records;
      for (uint32_t attempt = 0;; ++attempt) {
        choices.attempt = attempt;
        encoder = before;
        {
          // The first run changes the model it works on, so it gets a copy. The writing run then
          // meets the same state and makes the same choices.
          RefinementModel collecting = encoder;
          coder->begin(RefinementCoder::Mode::Collect, cs, nullptr, nullptr);
          if (!collecting.decodeSlice(rs, *coder, &choices, error)) {
            error = where + ": " + error;
            return false;
          }
        }
        records = SliceRecords();
        h264::BitWriteBuffer headerCopy = header;
        coder->begin(RefinementCoder::Mode::Encode, cs, &headerCopy, &records);
        if (!encoder.decodeSlice(rs, *coder, &choices, error)) {
          error = where + ": " + error;
          return false;
        }
        // A LumaPartEnd record whose first value is not zero means that the luma part ended off a
        // byte boundary. The loop then tries again with the next attempt number, up to 256
        // attempts in all.
        bool aligned = true;
        for (const SymbolRecord& r : records.fragments[0])
          if (r.kind == SymbolKind::LumaPartEnd && r.value[0] != 0) aligned = false;
        if (aligned) break;
        if (attempt == 255) {
          error = where + ": no choice of levels ends the luma part of a refinement slice on a byte boundary";
          return false;
        }
      }
      std::vector<h264::BitWriteBuffer> buffers;
      coder->finish(buffers);
      // Every slice is read back from its bits before it is written out.
      {
        // The reading gets no choices, so everything must come from the bits. It has to succeed,
        // leave the same macroblock state as the encoder, and use up its bits, except that CAVLC
        // may leave one over for each fragment.
        RefinementModel reading = before;
        coder->beginRead(cs, buffers, header.bitCount());
        std::string mismatch;
        if (!reading.decodeSlice(rs, *coder, nullptr, mismatch) || coder->readFailed())
          mismatch = mismatch.empty() ? "a code the reading refuses" : mismatch;
        else if (!sameSlice(reading, encoder, plan.mbs, mismatch) && mismatch.empty())
          mismatch = "another result";
        for (uint32_t j = 0; j < buffers.size() && mismatch.empty(); ++j)
          if (coder->unreadBits(j) > (input.cabac ? 0u : 1u))
            mismatch = "fragment " + std::to_string(j) + " has " + std::to_string(coder->unreadBits(j)) + " bits not read";
        if (!mismatch.empty()) {
          error = where + ": internal error: refinement slice " + std::to_string(index) + " of quality " +
                  std::to_string(q) + " does not read back (" + mismatch + ")";
          return false;
        }
      }
      // What the slice gives every macroblock, for the log.
      std::ostringstream summary;
      for (uint32_t mb : plan.mbs) {
        const RefinementMb& r = encoder.refinement(mb);
        const MbRefinementState& e = encoder.state(mb);
        summary << "mb " << mb << " qp=" << r.qp << " t8=" << (encoder.accumulated(mb).transform8x8 ? 1 : 0)
                << " levels=";
        bool any = false;
        for (int entry = 0; entry < kMbEntries; ++entry) {
          // A level that is set but not marked as decided is left out, unless the model adds all
          // levels.
          if (r.level[entry] == 0 || (!encoder.addAll() && !(e.coefficient[entry] & kDecided))) continue;
          summary << (any ? "," : "") << entry << ":" << r.level[entry];
          any = true;
        }
        if (!any) summary << "-";
        if (r.motionReplaced) summary << " mv=" << r.motion.mv[0][0].x << ":" << r.motion.mv[0][0].y;
        summary << "\n";
      }
      // This waits until the comparison and the log are done, as both look at the slice before it
      // is accumulated. It must come before the next slice or level copies the encoder.
      encoder.accumulate(rs);

      // The NAL units: cycle mode splits its one bit string into byte-aligned fragments, fragment
      // mode writes one bit string per fragment.
      std::vector<FragmentUnit> fus(fragments);
      std::vector<std::vector<uint8_t>> rbsp(fragments);
      std::vector<uint64_t> splitBits(fragments + 1, 0);  // cycle mode: where each fragment's share begins
      const uint32_t headerBits = static_cast<uint32_t>(header.bitCount());
      // Writes the slice header again for fragment j and fills it up with 1 bits to a whole byte,
      // so the fragment's data can start on a byte. A header of 21 bits gets five ones and takes 3
      // bytes.
      auto laterHeader = [&](uint32_t j, std::vector<uint8_t>& out) {
        SliceFields later = slice;
        later.nal.fgs_frag_order = j;
        h264::BitWriteBuffer bits;
        if (!writeSliceHeader(syntax, later, bits, error)) return false;
        const uint32_t pad = bits.isByteAligned() ? 0 : 8 - static_cast<uint32_t>(bits.bitCount() & 7);
        if (pad != 0) bits.writeCode((1u << pad) - 1, pad);
        out = bits.bytes();
        return true;
      };
      if (!s.fragmentMode) {
        const std::vector<uint8_t>& whole = buffers[0].bytes();
        const size_t size = whole.size(), headerEnd = (headerBits + 7) / 8;
        std::vector<size_t> splits = {0};
        for (uint32_t j = 1; j < fragments; ++j) {
          // Aims at equal shares of the bytes behind the header: size 103, headerEnd 3 and 4
          // fragments give 28, 53 and 78. The split then moves on past the previous one and past
          // any zero byte before it. A zero there could join with the next fragment's bytes so
          // that a data byte 0x03 would be taken for an inserted one.
          size_t at = headerEnd + (size - headerEnd) * j / fragments;
          while (at < size && (at <= splits.back() || whole[at - 1] == 0)) ++at;
          // The last fragment would have no data.
          if (at >= size) {
            error = where + ": a refinement slice of " + std::to_string(size) + " bytes is too short for " +
                    std::to_string(fragments) + " fragments";
            return false;
          }
          splits.push_back(at);
        }
        splits.push_back(size);
        for (uint32_t j = 0; j < fragments; ++j) {
          std::vector<uint8_t>& out = rbsp[j];
          if (j > 0 && !laterHeader(j, out)) return false;
          // Taken before the data is added, so it measures the repeated header alone. For fragment
          // 0 it is 0, because its header is part of the slice's bit string.
          fus[j].headerBytes = static_cast<uint32_t>(out.size());
          out.insert(out.end(), whole.begin() + static_cast<std::ptrdiff_t>(splits[j]),
                     whole.begin() + static_cast<std::ptrdiff_t>(splits[j + 1]));
          if (j + 1 < fragments) out.push_back(0x80);  // the byte the front end drops before a further fragment
          splitBits[j] = 8 * uint64_t{splits[j]};
        }
        splitBits[fragments] = 8 * uint64_t{size};
      } else {
        for (uint32_t j = 0; j < fragments; ++j) {
          std::vector<uint8_t>& out = rbsp[j];
          if (j > 0 && !laterHeader(j, out)) return false;
          // The coder continued behind the slice header in the first buffer, so fragment 0 has no
          // separate header bytes. The later buffers hold data only and need the repeated header
          // in front.
          fus[j].headerBytes = j == 0 ? 0 : static_cast<uint32_t>(out.size());
          out.insert(out.end(), buffers[j].bytes().begin(), buffers[j].bytes().end());
        }
      }
      for (uint32_t j = 0; j < fragments; ++j) {
        FragmentUnit& fu = fus[j];
        SliceFields unitFields = slice;
        unitFields.nal.fgs_frag_order = j;
        unitFields.nal.fgs_last_frag_flag = fragments > 1 && j + 1 == fragments;
        fu.fragmented = fragments > 1;
        fu.lastFlag = unitFields.nal.fgs_last_frag_flag;
        fu.headerBits = j == 0 ? headerBits : 8 * uint64_t{fu.headerBytes};
        h264::appendNalUnitHeader(unitFields.nal, fu.nal);
        appendRbsp(rbsp[j], fu.nal, fu.nalOfRbsp);
        // fragmentLimits finds the data at 4 + headerBytes in the raw unit. An 0x03 inserted
        // inside the repeated header would shift it, so such a header is refused.
        if (j > 0 && fu.nalOfRbsp[fu.headerBytes] != 4 + fu.headerBytes) {
          error = where + ": the header of refinement fragment " + std::to_string(j) + " needs emulation prevention";
          return false;
        }
        fu.key = refinementKeyOf(layer.d, frame, q, index, j);
      }
      // Cycle mode: the front end must join the fragments into the slice's bit string.
      if (!s.fragmentMode && fragments > 1) {
        std::vector<uint32_t> whole(fragments);
        for (uint32_t j = 0; j < fragments; ++j) whole[j] = static_cast<uint32_t>(fus[j].nal.size());
        SliceRecords check;
        // fragmentLimits sizes its result arrays by records.fragments, so one entry is needed for
        // the single bit string that is checked here.
        check.fragments.resize(1);
        bool present = false;
        std::string ignored;
        const uint64_t expected = payloadBits(buffers[0].bytes());
        if (!fragmentLimits(fus, true, whole, std::vector<int>(fragments, -1), std::vector<bool>(fragments, false),
                            check, present, ignored) ||
            check.limits[0] != expected) {
          error = where + ": the fragments of a refinement slice do not join into its bit string";
          return false;
        }
      }

      // The bit log: every symbol with the unit and position of its last bit.
      std::vector<std::string> logs(fragments);
      for (uint32_t f = 0; f < records.fragments.size(); ++f)
        for (const SymbolRecord& r : records.fragments[f]) {
          uint64_t end = r.end;
          uint32_t j = f;
          int64_t offset = 0;  // from the fragment's bit string to the unit's payload
          if (!s.fragmentMode) {
            // Finds the unit that holds the symbol's last bit. With shares starting at 0 and 800,
            // an end of 800 still belongs to unit 0 and 801 to unit 1.
            j = 0;
            while (j + 1 < fragments && end > splitBits[j + 1]) ++j;
            // Takes off the bits in earlier units and adds the repeated header. With 3 header
            // bytes and a share from bit 800 the offset is -776, so an end of 801 becomes 25 and
            // its last bit is bit 0 of payload byte 3, the first data byte.
            offset = 8 * int64_t{fus[j].headerBytes} - static_cast<int64_t>(splitBits[j]);
          } else if (j > 0) {
            offset = 8 * int64_t{fus[j].headerBytes};
          }
          end = static_cast<uint64_t>(static_cast<int64_t>(end) + offset);
          // A symbol may end at 0, and subtracting 1 from an unsigned 0 would wrap around.
          const uint64_t lastBit = end == 0 ? 0 : end - 1;
          const size_t byte = std::min<size_t>(lastBit / 8, fus[j].nalOfRbsp.size() - 1);
          logs[j] += formatSymbol(r, end, offset, fus[j].nalOfRbsp[byte], static_cast<uint32_t>(lastBit % 8));
        }
      for (uint32_t j = 0; j < fragments; ++j) {
        std::ostringstream head;
        head << "d=" << layer.d << " frame=" << frame << " q=" << q << " slice=" << index << " fragment=" << j << "/"
             << fragments << " mode=" << (s.fragmentMode ? "fragment" : "cycle") << " entropy="
             << (input.cabac ? "cabac" : "cavlc") << " data=" << 4 + fus[j].headerBytes << "\n";
        Unit unit;
        unit.bytes = fus[j].nal;
        unit.type = slice.nal.nal_unit_type;
        unit.dependencyId = nalDependencyId(layer);  // as its NAL unit header says
        unit.temporalLevel = slice.nal.temporal_level;
        unit.qualityLevel = q;
        unit.layerData = true;
        unit.refinementKey = fus[j].key;
        // The macroblock summary describes the slice as a whole, so only the last fragment carries
        // it.
        unit.log = head.str() + logs[j] + (j + 1 == fragments ? summary.str() : std::string());
        units.push_back(std::move(unit));
      }

      // What this pass's decoder reads of the slice.
      if (q > limit) {
        // The units are in the stream all the same. The decoder model stays at the lower levels,
        // so result shows the picture without this one.
        levelIncomplete = true;
        continue;
      }
      std::vector<uint32_t> kept(fragments);
      std::vector<int> lastBytes(fragments, -1);
      std::vector<bool> markedLast(fragments, false);
      bool whole = true;
      for (uint32_t j = 0; j < fragments; ++j) {
        kept[j] = static_cast<uint32_t>(fus[j].nal.size());
        if (!scenario_.cuts) continue;
        // The cut file names units by their index in the stream, so the key is first turned into
        // that index. A unit without an index or without a cut stays whole.
        const auto indexed = unitIndex_.find(fus[j].key);
        if (indexed == unitIndex_.end()) continue;
        const auto cut = cuts_.find(indexed->second);
        if (cut != cuts_.end()) {
          kept[j] = std::min(kept[j], cut->second.kept);
          // A replacement equal to the byte already there is no change, and the slice then still
          // counts as whole or merely shortened.
          if (kept[j] > 0 && cut->second.lastByte >= 0 && fus[j].nal[kept[j] - 1] != cut->second.lastByte)
            lastBytes[j] = cut->second.lastByte;
          // The mark matters only for a fragment whose own last flag is clear. On an unfragmented
          // unit or the true last fragment it has no effect.
          markedLast[j] = kept[j] > 0 && cut->second.markedLast && fus[j].fragmented && !fus[j].lastFlag;
        }
        whole = whole && kept[j] == fus[j].nal.size() && lastBytes[j] < 0 && !markedLast[j];
      }
      if (incomplete) {
        // Above an incomplete level each unit must be dropped entirely. Its symbols were coded
        // from complete lower levels, and over other levels the same bits would mean something
        // else.
        for (uint32_t j = 0; j < fragments; ++j)
          if (kept[j] > 0) {
            error = where + ": a refinement unit of quality " + std::to_string(q) +
                    " is kept over a lower quality level that was cut or dropped (its symbols would not be those "
                    "written)";
            return false;
          }
        continue;
      }
      bool present = false;
      if (!fragmentLimits(fus, !s.fragmentMode, kept, lastBytes, markedLast, records, present, error)) {
        error = where + ": " + error;
        return false;
      }
      if (!whole) levelIncomplete = true;
      // With every fragment of the slice dropped, the decoder keeps what the lower levels gave it.
      if (!present) continue;
      // Kept so that the cut slice can be decoded a second time from the same starting state.
      const RefinementModel uncut = decoder;
      std::vector<uint64_t> limits = records.limits;
      // The joined bit string has only one limit, whatever the number of units.
      if (!s.fragmentMode) limits.resize(1);
      bool rewritten = false;
      for (const std::vector<uint64_t>& changed : records.changedBits) rewritten = rewritten || !changed.empty();
      if (rewritten) {
        // A rewritten last byte (LayerSieve's stop bit) gives the decoder other bits than were
        // written: the symbols are those the literal reading of these bits gives.
        coder->beginRead(cs, buffers, header.bitCount(), &limits, records.fragmentsPresent, &records.changedBits);
        std::string ignored;
        // A read that fails ends the slice there, as running out of bits does.
        static_cast<void>(decoder.decodeSlice(rs, *coder, nullptr, ignored));
      } else {
        // With no bit rewritten, the recorded symbols can be replayed up to the limits. This is
        // then checked below against a real reading of the shortened bits.
        coder->begin(RefinementCoder::Mode::Replay, cs, nullptr, &records);
        if (!decoder.decodeSlice(rs, *coder, nullptr, error)) {
          error = where + ": the cut refinement slice cannot be predicted: " + error;
          return false;
        }
      }
      if (!whole && !rewritten) {
        // The literal reading of the bits that are left must come to the same.
        RefinementModel reading = uncut;
        coder->beginRead(cs, buffers, header.bitCount(), &limits, records.fragmentsPresent);
        std::string mismatch;
        if (!reading.decodeSlice(rs, *coder, nullptr, mismatch) && mismatch.empty()) mismatch = "a failed slice";
        if (mismatch.empty() && !sameSlice(reading, decoder, plan.mbs, mismatch) && mismatch.empty())
          mismatch = "another result";
        if (!mismatch.empty()) {
          error = where + ": internal error: the replay of a cut refinement slice differs from its reading (" +
                  mismatch + ")";
          return false;
        }
      }
      // Comes after the comparison above, which needs the decoder and the second reading at the
      // same stage.
      decoder.accumulate(rs);
      result.decoded = true;
      for (uint32_t mb : plan.mbs) {
        if (decoder.refinement(mb).motionReplaced) {
          result.newMotion[mb] = true;
          // Set each time motion is replaced, so the latest refinement that did so decides.
          residualKept[mb] = decoder.refinement(mb).residualPrediction;
        }
        if (decoder.restarted(mb)) restarted[mb] = true;
      }
      if (key && input.pPicture && base.nal.temporal_level == 0) {
        // A weight below 2 counts as 0, and then the reference difference in refinePcmPicture adds
        // nothing.
        for (int i = 0; i < 2; ++i) result.weights[i] = slice.refinementWeights[i] >= 2 ? slice.refinementWeights[i] : 0;
      }
    }
    if (levelIncomplete) incomplete = true;
  }
  result.residual.resize(mbCount);
  for (uint32_t mb = 0; mb < mbCount; ++mb) {
    // The decoder's refinement residual is added to the starting residual of the base. The latter
    // is left out if the macroblock was restarted or took new motion without residual prediction:
    // 5 over a base of 3 gives 8, or 5 when cleared.
    int16_t residual[384];
    decoder.residual(mb, residual);
    // A macroblock whose motion was replaced without residual prediction starts from a zero residual.
    const bool cleared = restarted[mb] || (result.newMotion[mb] && !residualKept[mb]);
    for (int i = 0; i < 384; ++i)
      result.residual[mb][static_cast<size_t>(i)] =
          static_cast<int16_t>(residual[i] + (cleared ? 0 : input.residualStart[mb][static_cast<size_t>(i)]));
    result.motion[mb] = decoder.accumulated(mb).motion;
  }
  return true;
}

// A data=pcm picture of an AVC layer with refinement slices: I_PCM macroblocks predict from
// their samples, P_Skip macroblocks from the reference picture (the refined one).
bool Synthesizer::refinePcmPicture(LayerState& layer, const PictureSettings& picture, const SliceFields& base,
                                   const std::vector<SlicePlan>& slices, uint32_t frame, const std::vector<bool>& pcm,
                                   std::vector<Unit>& units, std::string& error) {
  // The picture in layer.current must already be reconstructed. It serves as the prediction,
  // codeRefinement supplies the units and residuals, and the sum replaces it. The picture is
  // written out and the references are updated even if no refinement was decoded.
  const LayerSettings& s = layer.settings;
  const uint32_t width = layer.widthInMbs, mbCount = width * layer.heightInMbs;
  RefinementInput input;
  input.widthInMbs = width;
  input.heightInMbs = layer.heightInMbs;
  input.cabac = s.cabac;
  const bool idr = base.slice_type == 2;
  input.cabacInitIdc = idr ? -1 : static_cast<int>(s.cabacInitIdc);
  input.pPicture = input.motionRefinable = !idr;
  input.reference = &layer.reference;
  input.mbs.resize(mbCount);
  input.prediction.resize(mbCount);
  // The samples read from layer.current are already complete, so there is no base residual to add.
  input.residualStart.assign(mbCount, std::array<int16_t, 384>{});
  for (uint32_t mb = 0; mb < mbCount; ++mb) {
    BaseMb& m = input.mbs[mb];
    m.mode = pcm[mb] ? ModePcm : ModeSkip;
    m.qp = s.qp;
    m.transformAllowed = s.transform8x8Mode && !pcm[mb];  // P_Skip with direct_8x8_inference_flag
    if (!pcm[mb])
      for (int k = 0; k < 4; ++k) m.motion.refIdx[0][k] = 0;
    uint8_t samples[384];
    layer.current.readMacroblock(mb, width, samples);
    for (int i = 0; i < 384; ++i) input.prediction[mb][static_cast<size_t>(i)] = samples[i];
  }
  RefinementResult result;
  if (!codeRefinement(layer, picture, base, slices, frame, input, units, result, error)) return false;
  const bool key = base.nal.use_base_prediction_flag;
  if (key && (base.nal.nal_ref_idc == 0 || byQuality(picture.prMotion, 1) != 0)) {
    error = "layer " + std::to_string(layer.d) + ", access unit " + std::to_string(frame) +
            ": a key picture is a reference picture without motion refinement";
    return false;
  }
  // The picture before refinement is kept, because a later key picture needs it beside the refined
  // one.
  const Picture baseRepresentation = layer.current;
  // -1 stands for a macroblock in no slice. Neighbours count only within the same slice.
  std::vector<int32_t> sliceOf(mbCount, -1);
  for (size_t i = 0; i < slices.size(); ++i)
    for (uint32_t mb : slices[i].mbs) sliceOf[mb] = static_cast<int32_t>(i);
  if (result.decoded) {
    Picture refined = layer.current;
    for (uint32_t mb = 0; mb < mbCount; ++mb) {
      int prediction[384];
      for (int i = 0; i < 384; ++i) prediction[i] = input.prediction[mb][static_cast<size_t>(i)];
      if (key && !idr && !pcm[mb]) {
        // Adaptive-reference prediction: the refined reference's difference to its base
        // representation, attenuated by the sample rule, added to the base prediction. A luma
        // block next to a coded one (the I_PCM macroblocks of the slice) takes a weight lowered by 4.
        uint8_t enhanced[384], previous[384];
        layer.reference.readMacroblock(mb, width, enhanced);
        layer.referenceBase.readMacroblock(mb, width, previous);
        const uint32_t x = mb % width, y = mb / width;
        auto codedNeighbour = [&](int other) { return other >= 0 && sliceOf[static_cast<size_t>(other)] == sliceOf[mb] && pcm[static_cast<size_t>(other)]; };
        for (int i = 0; i < 384; ++i) {
          int weight = result.weights[0];
          // Only luma blocks are tested for coded neighbours, chroma keeps the full weight. Sample
          // 20 is column 4 of row 1, so it lies in block column 1 and only the macroblock above
          // can lower its weight.
          if (i < 256) {
            const int bx = (i % 16) / 4, by = (i / 16) / 4;
            const bool leftCoded = bx == 0 && x > 0 && codedNeighbour(static_cast<int>(mb) - 1);
            const bool aboveCoded = by == 0 && y > 0 && codedNeighbour(static_cast<int>(mb - width));
            // Lowered once, even if both the left and the upper neighbour are coded, and never
            // below 0.
            if (leftCoded || aboveCoded) weight = std::max(weight - 4, 0);
          }
          // The difference is scaled by weight / 32 and rounded alike for both signs: with weight
          // 16, a difference of 5 adds (80 + 16) >> 5 = 3 and one of -5 subtracts 3. Weight 32
          // would carry the full difference over.
          const int d = enhanced[i] - previous[i];
          prediction[i] += d >= 0 ? (weight * d + 16) >> 5 : -((16 - weight * d) >> 5);
        }
      }
      if (result.newMotion[mb]) {
        // One vector serves the whole 16x16 macroblock, and the two 8x8 chroma blocks start at
        // half its position. Macroblock 13 in a picture 11 wide starts at luma 32, 16 and chroma
        // 16, 8.
        const Mv mv = result.motion[mb].mv[0][0];
        const int x0 = static_cast<int>(mb % width) * 16, y0 = static_cast<int>(mb / width) * 16;
        predictLuma(layer.reference, x0, y0, 16, 16, mv, LumaFilter::SixTap, prediction);
        for (int c = 0; c < 2; ++c) predictChroma(layer.reference, 1 + c, x0 / 2, y0 / 2, 8, 8, mv, false, 0, prediction + 256 + 64 * c);
      }
      uint8_t samples[384];
      for (int i = 0; i < 384; ++i) samples[i] = clip1(prediction[i] + result.residual[mb][static_cast<size_t>(i)]);
      refined.writeMacroblock(mb, width, samples);
    }
    layer.current = refined;
  }
  writeDecodedPicture(layer, layer.current);
  layer.model = layer.current;
  layer.modelIntra = pcm;
  layer.modelFrame = frame;
  // Both references change together, so the difference taken in a key picture is always between
  // two versions of the same frame. If nothing was decoded they are equal and the difference is 0.
  if (base.nal.nal_ref_idc != 0) {
    layer.reference = layer.current;
    layer.referenceBase = baseRepresentation;
  }
  return true;
}

}  // namespace synth
