/*
 * Rewrites the scalability SEI messages of a stream so that they match the layers an extraction
 * leaves. rewriteSei chooses the handling by message type. For the main message, rewriteScalable
 * selects the layers, numbers them afresh from 0 and adapts references, bit rates and
 * dependencies. It also notes the dropped ids in removedLayers_, by which the other two kinds of
 * message are filtered, so the main message has to be handled before them. Results go through
 * packSei, which turns a message back into a NAL unit.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "bitstream/bit_writer.h"
#include "sieve_engine.h"
#include "sieve_output.h"
#include "syntax/sei_message.h"
#include "syntax/sei_scalable.h"

namespace sieve {

namespace {

// Value of targetRateInt when no rate target applies; rewriteScalable then follows its other rules
// for selection and bit rates.
constexpr uint32_t NoRateTarget = 0xFFFFFFFFu;

// Copies every per-layer field of layer i of src into layer j of dst.
void copyLayer(h264::ScalableSEI& dst, uint32_t j, const h264::ScalableSEI& src, uint32_t i) {
  // The old id, references, bit rate and dependency deltas are copied along with the rest.
  // rewriteScalable corrects them afterwards, so this copy has to come before its corrections.
  dst.layer_id[j] = src.layer_id[i];
  dst.simple_priority_id[j] = src.simple_priority_id[i];
  dst.discardable_flag[j] = src.discardable_flag[i];
  dst.temporal_level[j] = src.temporal_level[i];
  dst.dependency_id[j] = src.dependency_id[i];
  dst.quality_level[j] = src.quality_level[i];
  dst.sub_pic_layer_flag[j] = src.sub_pic_layer_flag[i];
  dst.sub_region_layer_flag[j] = src.sub_region_layer_flag[i];
  dst.iroi_slice_division_info_present_flag[j] = src.iroi_slice_division_info_present_flag[i];
  dst.profile_level_info_present_flag[j] = src.profile_level_info_present_flag[i];
  dst.bitrate_info_present_flag[j] = src.bitrate_info_present_flag[i];
  dst.frm_rate_info_present_flag[j] = src.frm_rate_info_present_flag[i];
  dst.frm_size_info_present_flag[j] = src.frm_size_info_present_flag[i];
  dst.layer_dependency_info_present_flag[j] = src.layer_dependency_info_present_flag[i];
  dst.init_parameter_sets_info_present_flag[j] = src.init_parameter_sets_info_present_flag[i];
  dst.exact_interlayer_pred_flag[j] = src.exact_interlayer_pred_flag[i];
  dst.layer_profile_idc[j] = src.layer_profile_idc[i];
  dst.layer_constraint_set0_flag[j] = src.layer_constraint_set0_flag[i];
  dst.layer_constraint_set1_flag[j] = src.layer_constraint_set1_flag[i];
  dst.layer_constraint_set2_flag[j] = src.layer_constraint_set2_flag[i];
  dst.layer_constraint_set3_flag[j] = src.layer_constraint_set3_flag[i];
  dst.layer_level_idc[j] = src.layer_level_idc[i];
  dst.profile_level_info_src_layer_id_delta[j] = src.profile_level_info_src_layer_id_delta[i];
  dst.avg_bitrate[j] = src.avg_bitrate[i];
  dst.max_bitrate_layer[j] = src.max_bitrate_layer[i];
  dst.max_bitrate_decoded_picture[j] = src.max_bitrate_decoded_picture[i];
  dst.max_bitrate_calc_window[j] = src.max_bitrate_calc_window[i];
  dst.constant_frm_bitrate_idc[j] = src.constant_frm_bitrate_idc[i];
  dst.avg_frm_rate[j] = src.avg_frm_rate[i];
  dst.frm_rate_info_src_layer_id_delta[j] = src.frm_rate_info_src_layer_id_delta[i];
  dst.frm_width_in_mbs_minus1[j] = src.frm_width_in_mbs_minus1[i];
  dst.frm_height_in_mbs_minus1[j] = src.frm_height_in_mbs_minus1[i];
  dst.frm_size_info_src_layer_id_delta[j] = src.frm_size_info_src_layer_id_delta[i];
  dst.base_region_layer_id[j] = src.base_region_layer_id[i];
  dst.dynamic_rect_flag[j] = src.dynamic_rect_flag[i];
  dst.horizontal_offset[j] = src.horizontal_offset[i];
  dst.vertical_offset[j] = src.vertical_offset[i];
  dst.region_width[j] = src.region_width[i];
  dst.region_height[j] = src.region_height[i];
  dst.sub_region_info_src_layer_id_delta[j] = src.sub_region_info_src_layer_id_delta[i];
  dst.roi_id[j] = src.roi_id[i];
  dst.iroi_slice_division_type[j] = src.iroi_slice_division_type[i];
  dst.grid_slice_width_in_mbs_minus1[j] = src.grid_slice_width_in_mbs_minus1[i];
  dst.grid_slice_height_in_mbs_minus1[j] = src.grid_slice_height_in_mbs_minus1[i];
  dst.num_slice_minus1[j] = src.num_slice_minus1[i];
  dst.first_mb_in_slice[j] = src.first_mb_in_slice[i];
  dst.slice_width_in_mbs_minus1[j] = src.slice_width_in_mbs_minus1[i];
  dst.slice_height_in_mbs_minus1[j] = src.slice_height_in_mbs_minus1[i];
  dst.slice_id[j] = src.slice_id[i];
  dst.num_directly_dependent_layers[j] = src.num_directly_dependent_layers[i];
  // The whole row is copied, entries beyond the count included; sizeof gives the right length only
  // while the rows are arrays and not pointers.
  std::memcpy(dst.directly_dependent_layers_id_delta[j], src.directly_dependent_layers_id_delta[i],
              sizeof(src.directly_dependent_layers_id_delta[i]));
  dst.layer_dependency_info_src_layer_id_delta[j] = src.layer_dependency_info_src_layer_id_delta[i];
  dst.num_init_seq_parameter_set_minus1[j] = src.num_init_seq_parameter_set_minus1[i];
  std::memcpy(dst.init_seq_parameter_set_id_delta[j], src.init_seq_parameter_set_id_delta[i],
              sizeof(src.init_seq_parameter_set_id_delta[i]));
  dst.num_init_pic_parameter_set_minus1[j] = src.num_init_pic_parameter_set_minus1[i];
  std::memcpy(dst.init_pic_parameter_set_id_delta[j], src.init_pic_parameter_set_id_delta[i],
              sizeof(src.init_pic_parameter_set_id_delta[i]));
  dst.init_parameter_sets_info_src_layer_id_delta[j] = src.init_parameter_sets_info_src_layer_id_delta[i];
}

// Emulation prevention over a whole unit: the header byte and the first payload type byte are
// copied as they are; 0x03 goes before every byte 0 to 3 that follows two zero bytes.
std::vector<uint8_t> withEmulationPrevention(const std::vector<uint8_t>& rbsp) {
  std::vector<uint8_t> unit;
  // Room for the worst case of one inserted byte per two bytes of input, plus the closing one.
  unit.reserve(rbsp.size() + rbsp.size() / 2 + 2);
  int zeros = 0;
  for (size_t k = 0; k < rbsp.size(); ++k) {
    uint8_t byte = rbsp[k];
    // A reader would otherwise take such a sequence for a start code inside the unit: 00 00 01
    // becomes 00 00 03 01. The count starts again after an insertion, so it never passes 2.
    if (k >= 2 && zeros == 2 && byte <= 3) {
      unit.push_back(0x03);
      zeros = 0;
    }
    unit.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  // Two zero bytes at the end would run into the start code of the next unit.
  if (unit.size() >= 2 && unit[unit.size() - 1] == 0 && unit[unit.size() - 2] == 0) unit.push_back(0x03);
  return unit;
}

}  // namespace

// The header, the message and the trailing bits are written to one buffer, and emulation
// prevention follows last because it works on complete bytes. The result replaces the packet's
// content and has no start code. If writing the message fails, the packet stays as it was.
Status SieveEngine::packSei(const h264::SeiMessage& message, h264::PacketBuffer& packet) {
  h264::BitWriteBuffer rbsp;
  rbsp.writeCode(6, 8);  // forbidden_zero_bit 0, nal_ref_idc 0, nal_unit_type 6
  H264_RETURN_ON_ERROR(h264::writeSeiMessage(message, rbsp));
  rbsp.writeTrailingBits();
  packet.assign(withEmulationPrevention(rbsp.bytes()));
  return h264::Ok;
}

// Fills a new message and packs it over the packet. With L at -1, Dsel, Tsel and qFrac are limits
// for the layers that stay. Otherwise L names a layer: either all within its levels stays or, with
// Dsel set and no rate target, whatever lies within Dsel and Tsel and has a positive entry in
// seiBitRate_. The old message is only read, so lookups by old position stay valid throughout.
Status SieveEngine::rewriteScalable(h264::PacketBuffer& packet, const h264::ScalableSEI& sei, int L, int Dsel,
                                    int Tsel, double qFrac, uint32_t targetRateInt) {
  const uint32_t Qstar = ceilToUnsigned(qFrac);
  // qFrac can end part way through a quality level: 1.25 gives Qstar 2 and f 0.75, so a quarter of
  // level 2 is kept and its bit rate is multiplied by 1 - f = 0.25.
  const double f = Qstar - qFrac;
  const bool targetSet = targetRateInt != NoRateTarget;
  const bool limitMode = L == -1;
  const bool keepLower = options_->keepLowerQuality;
  // Bit rates change when a quality level is cut part way, or when L and Dsel are both set without
  // a rate target; in that second case they are taken from seiBitRate_.
  const bool scaleRate = (std::ceil(f) > 0 && (Qstar <= 3 || targetSet)) || (L != -1 && Dsel != -1 && !targetSet);
  const uint32_t layers = sei.num_layers_minus1 + 1;
  // Levels of the selected layer, from the message being rewritten.
  int DL = 0, TL = 0, QL = 0;
  if (!limitMode) {
    // The message may describe fewer layers than L assumes; the engine's own tables then supply
    // the levels.
    if (static_cast<uint32_t>(L) < layers) {
      DL = static_cast<int>(sei.dependency_id[L]);
      TL = static_cast<int>(sei.temporal_level[L]);
      QL = static_cast<int>(sei.quality_level[L]);
    } else {
      DL = layerD_[static_cast<size_t>(L)];
      TL = layerT_[static_cast<size_t>(L)];
      QL = layerQ_[static_cast<size_t>(L)];
    }
  }

  auto out = std::make_unique<h264::ScalableSEI>();
  out->temporal_level_nesting_flag = sei.temporal_level_nesting_flag;
  // newIndex leads from an old position to the new one, and map from D, T and Q to the new one. In
  // both, -1 means removed or not reached yet.
  std::vector<int> newIndex(layers, -1);
  int map[8][8][4];
  for (auto& byT : map)
    for (auto& byQ : byT)
      for (int& index : byQ) index = -1;
  bool fullQuality[8];
  std::fill(std::begin(fullQuality), std::end(fullQuality), true);

  uint32_t j = 0;
  for (uint32_t i = 0; i < layers; ++i) {
    const int D = static_cast<int>(sei.dependency_id[i]);
    const int T = static_cast<int>(sei.temporal_level[i]);
    const int Q = static_cast<int>(sei.quality_level[i]);
    // Once a quality level of the selected D is cut, layers of that D which follow in the message
    // lose exact_interlayer_pred_flag below. The test has to stand before the selection, because
    // the cut layer itself leaves the loop at the continue.
    if (limitMode ? (D == Dsel && static_cast<uint32_t>(Q) > Qstar) : (D == DL && Q > QL)) fullQuality[D] = false;

    // Where levels are compared as unsigned, a Dsel or Tsel of -1 becomes 4294967295, so that
    // limit lets every level pass.
    bool stays;
    if (limitMode && keepLower) {
      // -keepf keeps every quality level of the layers below the limit: so does the message.
      stays = static_cast<uint32_t>(T) <= static_cast<uint32_t>(Tsel) &&
              (static_cast<uint32_t>(D) < static_cast<uint32_t>(Dsel) ||
               (static_cast<uint32_t>(D) == static_cast<uint32_t>(Dsel) && static_cast<uint32_t>(Q) <= Qstar));
    } else if (limitMode) {
      stays = static_cast<uint32_t>(D) <= static_cast<uint32_t>(Dsel) && static_cast<uint32_t>(Q) <= Qstar &&
              static_cast<uint32_t>(T) <= static_cast<uint32_t>(Tsel);
    } else if (Dsel == -1 || targetSet) {
      // Quality is bounded only in the selected D. With L at D 1, T 2, Q 0, a layer at D 0, T 1, Q
      // 3 stays, while one at D 1, T 1, Q 1 goes.
      stays = D <= DL && T <= TL && (D != DL || Q <= QL);
    } else {
      // A combination without a positive bit rate is left out even when it lies within both
      // limits.
      stays = static_cast<uint32_t>(D) <= static_cast<uint32_t>(Dsel) &&
              static_cast<uint32_t>(T) <= static_cast<uint32_t>(Tsel) && seiBitRate_[D][T][Q] > 0;
    }
    if (!stays) continue;

    copyLayer(*out, j, sei, i);
    out->layer_id[j] = j;
    // Set before the references are remapped, so that a layer's reference to itself, with delta 0,
    // comes out as 0 again.
    newIndex[i] = static_cast<int>(j);
    map[D][T][Q] = static_cast<int>(j);
    if (!fullQuality[D]) out->exact_interlayer_pred_flag[j] = false;

    // A field given by reference names its source by position; the source moves with the
    // renumbering, or, when it was removed, the values that were copied from it are sent.
    auto remap = [&](bool& present, uint32_t& delta) {
      // Suppose layer 1 of layers 0 to 3 was removed, so that layer 3 is now j = 2. Its delta 3
      // leads to layer 0, still at index 0, and becomes 2. A delta of 2 would lead to the removed
      // layer, so the field is marked present instead. The source is computed in signed 64 bits so
      // that a delta reaching before layer 0 shows as negative and does not wrap.
      if (present) return;
      int64_t source = static_cast<int64_t>(sei.layer_id[i]) - delta;
      if (source >= 0 && source < static_cast<int64_t>(layers) && newIndex[static_cast<size_t>(source)] >= 0) {
        delta = j - static_cast<uint32_t>(newIndex[static_cast<size_t>(source)]);
      } else {
        present = true;
      }
    };
    remap(out->profile_level_info_present_flag[j], out->profile_level_info_src_layer_id_delta[j]);
    remap(out->frm_rate_info_present_flag[j], out->frm_rate_info_src_layer_id_delta[j]);
    remap(out->frm_size_info_present_flag[j], out->frm_size_info_src_layer_id_delta[j]);
    remap(out->sub_region_layer_flag[j], out->sub_region_info_src_layer_id_delta[j]);
    remap(out->init_parameter_sets_info_present_flag[j], out->init_parameter_sets_info_src_layer_id_delta[j]);

    if (sei.bitrate_info_present_flag[i] && scaleRate) {
      double rate = sei.avg_bitrate[i];
      bool scaled = false;
      // With limits the scaling goes by Q alone, whatever the D; with a rate target it also needs
      // the D of layer L. Other quality levels keep the rate that was copied.
      if (limitMode) {
        if (static_cast<uint32_t>(Q) == Qstar) {
          rate = (1 - f) * rate;
          scaled = true;
        }
      } else if (targetSet) {
        if (D == DL && Q == QL) {
          rate = (1 - f) * rate;
          scaled = true;
        }
      } else {
        // The 0.5 makes the cast below round to the nearest integer: 127.6 becomes 128.1 and is
        // stored as 128.
        rate = seiBitRate_[D][T][Q] + 0.5;
        scaled = true;
      }
      // Limited to what 16 bits can hold, and done before the cast, since casting a double outside
      // the range of uint32_t is undefined.
      if (scaled) out->avg_bitrate[j] = static_cast<uint32_t>(std::clamp(rate, 0.0, 65535.0));
    }

    // Dependencies: each listed layer is looked up in the new numbering.
    uint32_t count = sei.num_directly_dependent_layers[i];
    for (uint32_t k = 0; k < count; ++k) {
      // The old deltas count back from the old position i, not from j.
      int64_t P = static_cast<int64_t>(i) - sei.directly_dependent_layers_id_delta[i][k];
      int found = -1;
      if (P >= 0 && P < static_cast<int64_t>(layers)) {
        int Dp = static_cast<int>(sei.dependency_id[P]);
        int Tp = static_cast<int>(sei.temporal_level[P]);
        int Qp = static_cast<int>(sei.quality_level[P]);
        // The first entry of a layer at T 0, Q 0 and the second entry of any other layer step down
        // in quality; the remaining entries step down in temporal level. If P was D 0, T 0, Q 2
        // and quality now stops at 1, the search misses at Q 2 and takes Q 1.
        bool byQuality = (k == 0 && Q == 0 && T == 0) || (k == 1 && (Q > 0 || T > 0));
        // map holds only layers handled so far, the current one included, so found is at most j
        // and the unsigned difference below cannot wrap.
        if (byQuality) {
          for (int q = Qp; q >= 0 && found < 0; --q) found = map[Dp][Tp][q];
        } else {
          for (int t = Tp; t >= 0 && found < 0; --t) found = map[Dp][t][Qp];
        }
      }
      if (found < 0) {
        // The first two entries must find a layer, or the program ends with exit code 1. From the
        // third on, the list simply stops before the first entry without a match.
        if (k <= 1) {
          std::printf("No reasonable dependent layer exist!! Errror!!\n");
          return requestExit(1);
        }
        out->num_directly_dependent_layers[j] = k;
        break;
      }
      out->directly_dependent_layers_id_delta[j][k] = k <= 1 ? j - static_cast<uint32_t>(found) : 0;
    }
    if (!out->layer_dependency_info_present_flag[j]) {
      // The list is copied from the source layer: keep the reference only where the source's
      // rewritten list is the same.
      int64_t source = static_cast<int64_t>(sei.layer_id[i]) - sei.layer_dependency_info_src_layer_id_delta[i];
      bool same = false;
      // A new index of 0 or more means that the source has been handled already, or is this layer
      // itself, so its list is final and can be compared.
      if (source >= 0 && source < static_cast<int64_t>(layers) && newIndex[static_cast<size_t>(source)] >= 0) {
        uint32_t s = static_cast<uint32_t>(newIndex[static_cast<size_t>(source)]);
        same = out->num_directly_dependent_layers[s] == out->num_directly_dependent_layers[j] &&
               std::equal(out->directly_dependent_layers_id_delta[j],
                          out->directly_dependent_layers_id_delta[j] + out->num_directly_dependent_layers[j],
                          out->directly_dependent_layers_id_delta[s]);
        if (same) out->layer_dependency_info_src_layer_id_delta[j] = j - s;
      }
      if (!same) out->layer_dependency_info_present_flag[j] = true;
    }
    ++j;
  }
  // An empty message cannot be expressed: the count is stored minus 1, and 0 - 1 would wrap.
  if (j == 0) {
    std::fprintf(stderr, "extraction: no layer of the scalability information remains for this selection\n");
    return h264::Failed;
  }
  out->num_layers_minus1 = j - 1;
  // Holds the ids of the old numbering, which the later messages still use. Each rewritten main
  // message replaces the list.
  removedLayers_.clear();
  for (uint32_t i = 0; i < layers; ++i) {
    if (newIndex[i] < 0) removedLayers_.push_back(static_cast<int>(sei.layer_id[i]));
  }
  return packSei(*out, packet);
}

// The main message is rewritten in packet itself, while the other two kinds go to spare and set
// spareFilled. For those two, Ok with spareFilled false means that no listed layer remains.
// Messages of another type pass through here with both packets untouched.
Status SieveEngine::rewriteSei(h264::PacketBuffer& packet, h264::PacketBuffer& spare, h264::SeiMessage& message,
                               int, int& L, int& Dsel, int& Tsel, double qFrac, uint32_t targetRateInt,
                               bool& spareFilled) {
  spareFilled = false;
  auto removed = [&](uint32_t id) {
    return std::find(removedLayers_.begin(), removedLayers_.end(), static_cast<int>(id)) != removedLayers_.end();
  };
  if (auto* scalable = h264::seiCast<h264::ScalableSEI>(&message)) {
    return rewriteScalable(packet, *scalable, L, Dsel, Tsel, qFrac, targetRateInt);
  }
  if (auto* notPresent = h264::seiCast<h264::ScalableSEILayersNotPresent>(&message)) {
    // Layer ids that remain are numbered 0, 1, 2, ... in increasing id order.
    std::vector<uint32_t> listed;
    for (uint32_t k = 0; k < notPresent->num_layers && k < h264::ScalableSEILayersNotPresent::MaxLayers; ++k) {
      uint32_t id = notPresent->layer_id[k];
      if (!removed(id)) listed.push_back(id);
    }
    std::sort(listed.begin(), listed.end());
    if (listed.empty()) return h264::Ok;
    auto out = std::make_unique<h264::ScalableSEILayersNotPresent>();
    for (uint32_t id : listed) {
      uint32_t renumbered = 0;
      // The new id is the number of kept ids below the old one: with 1 and 3 removed, id 2 becomes
      // 1 and id 4 becomes 2.
      for (uint32_t lower = 0; lower < id; ++lower) {
        if (!removed(lower)) ++renumbered;
      }
      out->layer_id[out->num_layers++] = renumbered;
    }
    H264_RETURN_ON_ERROR(packSei(*out, spare));
    spareFilled = true;
    return h264::Ok;
  }
  if (auto* change = h264::seiCast<h264::ScalableSeiDependencyChange>(&message)) {
    auto out = std::make_unique<h264::ScalableSeiDependencyChange>();
    uint32_t kept = 0;
    // kept never runs ahead of i, so the remaining entries close up over the removed ones in their
    // old order.
    for (uint32_t i = 0; i < change->numLayers() && i < h264::ScalableSeiDependencyChange::MaxLayers; ++i) {
      if (removed(change->layer_id[i])) continue;
      out->layer_id[kept] = change->layer_id[i];
      out->layer_dependency_info_present_flag[kept] = change->layer_dependency_info_present_flag[i];
      out->num_directly_dependent_layers[kept] = change->num_directly_dependent_layers[i];
      std::memcpy(out->directly_dependent_layer_id_delta_minus1[kept], change->directly_dependent_layer_id_delta_minus1[i],
                  sizeof(change->directly_dependent_layer_id_delta_minus1[i]));
      out->layer_dependency_info_src_layer_id_delta_minus1[kept] =
          change->layer_dependency_info_src_layer_id_delta_minus1[i];
      ++kept;
    }
    // With no entry left spareFilled stays false, since a count stored minus 1 has no value for
    // zero.
    if (kept == 0) return h264::Ok;
    out->num_layers_minus1 = kept - 1;
    H264_RETURN_ON_ERROR(packSei(*out, spare));
    spareFilled = true;
    return h264::Ok;
  }
  return h264::Ok;
}

}  // namespace sieve
