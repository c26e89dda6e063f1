#!/usr/bin/env python3
"""Makes one small H.264 test stream and describes it.

  avc_stream.py make --name N --size WxH --frames F --source GRAPH --out DIR --work DIR
                     --strip-vui PATH [--keep-vui] [--keep-original DIR] [--feature NAME ...] -- X264 OPTIONS...
  avc_stream.py manifest --work DIR --out FILE [--title TEXT]

`make` renders GRAPH (an ffmpeg lavfi graph; "{size}" and "{rate}" are filled in) to raw
yuv420p frames, encodes them with x264 (one thread, reconstruction dumped), removes the VUI with
strip_vui (unless --keep-vui keeps the stream as x264 wrote it: VUI, and frame cropping where the
size is not a whole number of macroblocks) and decodes the result with ffmpeg. The stream is
admitted only when ffmpeg decodes the original and the rewritten stream to the same frames and
those equal x264's own reconstruction frame by frame. It writes DIR/N.264 and DIR/N.md5 (one lowercase hex MD5 per frame, output
order) and a description of the stream (its features read back from the headers) to the work
folder. `manifest` gathers the descriptions into one JSON file.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys

RATE = 25
NOT_ADMITTED = 3  # exit code of `make` for a stream whose decoded frames do not match

PROFILE_NAMES = {66: "Baseline", 77: "Main", 88: "Extended", 100: "High"}


def run(command, **kwargs):
    result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    if result.returncode != 0:
        sys.stderr.write(result.stderr.decode(errors="replace"))
        raise SystemExit("command failed: " + " ".join(command))
    return result


def render_source(graph, width, height, frames, path):
    graph = graph.format(size=f"{width}x{height}", rate=RATE)
    run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", graph, "-frames:v", str(frames),
         "-pix_fmt", "yuv420p", "-f", "rawvideo", path])
    expected = width * height * 3 // 2 * frames
    if os.path.getsize(path) != expected:
        raise SystemExit(f"source {graph} gave {os.path.getsize(path)} bytes, expected {expected}")


def encode(source, width, height, frames, options, stream, recon, folder):
    """x264 runs in `folder`, where option files such as --cqmfile are found."""
    run(["x264", "--quiet", "--no-progress", "--threads", "1", "--input-res", f"{width}x{height}",
         "--fps", str(RATE), "--frames", str(frames), "--dump-yuv", recon, "-o", stream]
        + options + [source], cwd=folder)


def decode(stream):
    """ffmpeg's decoded frames as one byte string (yuv420p, output order)."""
    return run(["ffmpeg", "-v", "error", "-strict", "strict", "-flags", "unaligned", "-i", stream,
                "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"]).stdout


def split_frames(data, frame_size):
    return [data[i:i + frame_size] for i in range(0, len(data), frame_size)]


def frame_md5s(frames):
    return [hashlib.md5(frame).hexdigest() for frame in frames]


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


# ---- header trace -------------------------------------------------------------------------

TRACE_LINE = re.compile(r"^\[trace_headers @ [0-9a-fx]+\] (?:(\d+)\s+(\S+)\s+[01]+ = (-?\d+)|(.+?))\s*$")


def trace_units(stream):
    """The header trace of every NAL unit: a list of (unit title, [(element, value), ...])."""
    result = subprocess.run(["ffmpeg", "-hide_banner", "-i", stream, "-c:v", "copy", "-bsf:v",
                             "trace_headers", "-f", "null", "-"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    units = []
    seen_packet = False
    for line in result.stderr.decode(errors="replace").splitlines():
        match = TRACE_LINE.match(line)
        if not match:
            continue
        if match.group(4) is not None:
            title = match.group(4)
            if title.startswith("Packet:"):
                seen_packet = True  # what comes before the first packet repeats the extradata
            elif seen_packet and not title.startswith("Extradata"):
                units.append((title, []))
            continue
        if seen_packet and units:
            element = match.group(2).split("[", 1)[0]  # "luma_weight_l0_flag[1]" counts as luma_weight_l0_flag
            units[-1][1].append((element, int(match.group(3))))
    return units


def first_value(elements, name, default=None):
    for element, value in elements:
        if element == name:
            return value
    return default


def all_values(elements, name):
    return [value for element, value in elements if element == name]


def describe(units):
    """Properties and features read back from the stream's headers."""
    sps = [e for t, e in units if t.startswith("Sequence Parameter Set")]
    pps = [e for t, e in units if t.startswith("Picture Parameter Set")]
    slices = [e for t, e in units if "Slice" in t]
    if not sps or not pps or not slices:
        raise SystemExit("the header trace lacks parameter sets or slices")
    s, p = sps[0], pps[0]
    info = {
        "profile_idc": first_value(s, "profile_idc"),
        "level_idc": first_value(s, "level_idc"),
        "width": 16 * (first_value(s, "pic_width_in_mbs_minus1") + 1),
        "num_ref_frames": first_value(s, "max_num_ref_frames"),
        "pic_order_cnt_type": first_value(s, "pic_order_cnt_type"),
    }
    frame_mbs_only = first_value(s, "frame_mbs_only_flag") == 1
    mbaff = first_value(s, "mb_adaptive_frame_field_flag", 0) == 1
    map_units = first_value(s, "pic_height_in_map_units_minus1") + 1
    info["height"] = 16 * map_units * (1 if frame_mbs_only else 2)
    vui = first_value(s, "vui_parameters_present_flag", 0) == 1
    cropping = first_value(s, "frame_cropping_flag", 0) == 1
    if cropping:
        # The output size: CropUnitX 2, CropUnitY 2 or 4 (4:2:0).
        offsets = [first_value(s, "frame_crop_" + side + "_offset", 0) for side in ("left", "right", "top", "bottom")]
        info["coded_size"] = [info["width"], info["height"]]
        info["frame_crop_offsets_lrtb"] = offsets
        info["width"] -= 2 * (offsets[0] + offsets[1])
        info["height"] -= (2 if frame_mbs_only else 4) * (offsets[2] + offsets[3])
    # Streams the decoder reads only in its standard-streams mode (PictureMill -std).
    info["standard_streams"] = vui or cropping
    cabac = first_value(p, "entropy_coding_mode_flag") == 1
    info["entropy"] = "CABAC" if cabac else "CAVLC"
    info["interlaced"] = not frame_mbs_only
    info["profile"] = PROFILE_NAMES.get(info["profile_idc"], str(info["profile_idc"]))

    slice_types = [first_value(e, "slice_type") % 5 for e in slices]
    pic_init_qp = 26 + first_value(p, "pic_init_qp_minus26")
    qps = [pic_init_qp + first_value(e, "slice_qp_delta", 0) for e in slices]
    info["qp_range"] = [min(qps), max(qps)]
    info["slices"] = len(slices)

    features = set()
    if 1 in slice_types:
        features.add("b-frames")
        if any(first_value(e, "nal_ref_idc") != 0 for e, t in zip(slices, slice_types) if t == 1):
            features.add("b-pyramid")
        directs = set(first_value(e, "direct_spatial_mv_pred_flag") for e, t in zip(slices, slice_types) if t == 1)
        if 1 in directs:
            features.add("direct-spatial")
        if 0 in directs:
            features.add("direct-temporal")
        if first_value(p, "weighted_bipred_idc") == 2:
            features.add("weighted-implicit")
        if first_value(p, "weighted_bipred_idc") == 1:
            features.add("weighted-explicit-b")
    if all(t in (2, 4) for t in slice_types):
        features.add("intra-only")
    if first_value(p, "weighted_pred_flag") == 1 and any(
            1 in all_values(e, "luma_weight_l0_flag") + all_values(e, "chroma_weight_l0_flag") for e in slices):
        features.add("weighted-explicit")
    if any(first_value(e, "first_mb_in_slice") != 0 for e in slices):
        features.add("multi-slice")
    if info["num_ref_frames"] > 1:
        features.add("multi-ref")
    if info["num_ref_frames"] == 0:
        features.add("num-ref-frames-0")
    if any(1 in all_values(e, "ref_pic_list_modification_flag_l0") + all_values(e, "ref_pic_list_modification_flag_l1")
           for e in slices):
        features.add("ref-reordering")
    if any(first_value(e, "adaptive_ref_pic_marking_mode_flag") == 1 for e in slices):
        features.add("mmco")
    if any(1 in all_values(e, "num_ref_idx_active_override_flag") for e in slices):
        features.add("ref-idx-override")
    if any(first_value(q, "transform_8x8_mode_flag", 0) == 1 for q in pps):
        features.add("8x8")
    if first_value(s, "seq_scaling_matrix_present_flag", 0) == 1 or any(
            first_value(q, "pic_scaling_matrix_present_flag", 0) == 1 for q in pps):
        features.add("cqm")
    if first_value(p, "constrained_intra_pred_flag") == 1:
        features.add("constrained-intra")
    deblock_idcs = [first_value(e, "disable_deblocking_filter_idc", 0) for e in slices]
    if 1 in deblock_idcs:
        features.add("deblock-off")
    if any(first_value(e, "slice_alpha_c0_offset_div2", 0) != 0 or first_value(e, "slice_beta_offset_div2", 0) != 0
           for e in slices):
        features.add("deblock-offsets")
    if first_value(p, "chroma_qp_index_offset") != 0 or first_value(p, "second_chroma_qp_index_offset", 0) != \
            first_value(p, "chroma_qp_index_offset"):
        features.add("chroma-qp-offset")
    nal_types = [first_value(e, "nal_unit_type") for e in slices]
    if sum(1 for e, n in zip(slices, nal_types) if n == 5 and first_value(e, "first_mb_in_slice") == 0) > 1:
        features.add("multi-idr")
    if any(n == 1 and t == 2 for n, t in zip(nal_types, slice_types)):
        features.add("i-non-idr")
    if any(t.startswith("Recovery Point") for t, e in units):
        features.add("sei-recovery-point")
    if vui:
        features.add("vui")
        if first_value(s, "nal_hrd_parameters_present_flag", 0) == 1 or \
                first_value(s, "vcl_hrd_parameters_present_flag", 0) == 1:
            features.add("hrd")
    if cropping:
        features.add("frame-cropping")
    if mbaff:
        features.add("mbaff")
    elif not frame_mbs_only:
        features.add("frame-mbs-only-0")
    if min(qps) <= 5:
        features.add("low-qp")
    if max(qps) >= 48:
        features.add("high-qp")
    features.add(f"poc-type-{info['pic_order_cnt_type']}")
    info["features"] = sorted(features)
    return info


MB_ROW = re.compile(r"^\[h264 @ [0-9a-fx]+\] ((?:[PAiIdDgGS<>X][ +\-|][ =])+)\s*$")


def macroblock_counts(stream):
    """Counts of I_PCM and field-coded macroblocks, from ffmpeg's macroblock type dump."""
    result = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-threads", "1", "-debug", "mb_type", "-i", stream,
                             "-f", "null", "-"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    counts = {"macroblocks": 0, "pcm": 0, "field": 0}
    for line in result.stderr.decode(errors="replace").splitlines():
        match = MB_ROW.match(line)
        if not match:
            continue
        row = match.group(1)
        for i in range(0, len(row), 3):
            counts["macroblocks"] += 1
            counts["pcm"] += row[i] == "P"
            counts["field"] += row[i + 2] == "="
    return counts


# ---- commands -----------------------------------------------------------------------------

def make_stream(args):
    width, height = (int(v) for v in args.size.split("x"))
    frame_size = width * height * 3 // 2
    work = os.path.join(args.work, args.name)
    os.makedirs(work, exist_ok=True)
    work = os.path.abspath(work)
    source = os.path.join(work, "source.yuv")
    original = os.path.join(work, "original.264")
    recon = os.path.join(work, "recon.yuv")
    stripped = os.path.join(work, "stripped.264")

    render_source(args.source, width, height, args.frames, source)
    os.makedirs(args.out, exist_ok=True)
    encode(source, width, height, args.frames, args.x264, original, recon, args.out)
    if args.keep_vui:
        shutil.copyfile(original, stripped)
    else:
        run([args.strip_vui, original, stripped])

    reference = split_frames(open(recon, "rb").read(), frame_size)
    decoded_original = split_frames(decode(original), frame_size)
    decoded = split_frames(decode(stripped), frame_size)
    problem = None
    if decoded != decoded_original:
        problem = (f"ffmpeg decodes the rewritten stream differently from the original "
                   f"({len(decoded)} and {len(decoded_original)} frames, first difference at frame "
                   f"{first_difference(decoded, decoded_original)})")
    elif len(decoded) != len(reference) or len(reference) != args.frames:
        problem = f"ffmpeg gives {len(decoded)} frames, x264's reconstruction {len(reference)}, expected {args.frames}"
    elif decoded != reference:
        problem = f"ffmpeg's frame {first_difference(decoded, reference)} differs from x264's reconstruction"
    if problem:
        print(f"NOT ADMITTED {args.name}: {problem}")
        with open(os.path.join(args.work, args.name + ".refused"), "w") as out:
            out.write(problem + "\n")
        return NOT_ADMITTED

    os.makedirs(args.out, exist_ok=True)
    shutil.copyfile(stripped, os.path.join(args.out, args.name + ".264"))
    with open(os.path.join(args.out, args.name + ".md5"), "w") as out:
        out.write("".join(md5 + "\n" for md5 in frame_md5s(decoded)))
    if args.keep_original:
        os.makedirs(args.keep_original, exist_ok=True)
        shutil.copyfile(original, os.path.join(args.keep_original, args.name + ".264"))

    info = describe(trace_units(stripped))
    if (info["width"], info["height"]) != (width, height):
        raise SystemExit(f"{args.name}: the headers say {info['width']}x{info['height']}")
    counts = macroblock_counts(stripped)
    derived = set(info.pop("features"))
    if counts["pcm"]:
        derived.add("i-pcm")
    if counts["field"]:
        derived.add("field-mbs")
    info["macroblock_counts"] = counts
    features = sorted(derived | set(args.feature or []))
    entry = {"name": args.name, "file": args.name + ".264", "md5_file": args.name + ".md5",
             "size_bytes": os.path.getsize(stripped), "frames": len(decoded)}
    entry.update(info)
    entry["features"] = features
    entry["source"] = args.source.format(size=f"{width}x{height}", rate=RATE)
    entry["x264_options"] = " ".join(args.x264)
    with open(os.path.join(args.work, args.name + ".json"), "w") as out:
        json.dump(entry, out)
    shutil.rmtree(work)
    print(f"{args.name}: {entry['size_bytes']} bytes, {entry['frames']} frames, {entry['profile']} "
          f"{entry['entropy']}, {' '.join(features)}")
    return 0


def make_manifest(args):
    entries = []
    refused = []
    for name in sorted(os.listdir(args.work)):
        path = os.path.join(args.work, name)
        if name.endswith(".json"):
            entries.append(json.load(open(path)))
        elif name.endswith(".refused"):
            refused.append({"name": name[:-len(".refused")], "reason": open(path).read().strip()})
    versions = {
        "x264": run(["x264", "--version"]).stdout.decode().splitlines()[0],
        "ffmpeg": run(["ffmpeg", "-version"]).stdout.decode().splitlines()[0],
    }
    manifest = {
        "about": args.title,
        "reference": "per-frame MD5 of the yuv420p frames (Y, U, V planes, no padding) in output order, "
                     "from ffmpeg -strict strict -i NAME.264 -fps_mode passthrough -f rawvideo -pix_fmt yuv420p; "
                     "every stream's frames equal x264's own reconstruction (--dump-yuv)",
        "tools": versions,
        "count": len(entries),
        "total_bytes": sum(e["size_bytes"] for e in entries),
        "streams": entries,
        "not_admitted": refused,
    }
    with open(args.out, "w") as out:
        json.dump(manifest, out, indent=1)
        out.write("\n")
    print(f"{args.out}: {len(entries)} streams, {manifest['total_bytes']} bytes, {len(refused)} not admitted")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    make = commands.add_parser("make")
    make.add_argument("--name", required=True)
    make.add_argument("--size", required=True)
    make.add_argument("--frames", type=int, required=True)
    make.add_argument("--source", required=True)
    make.add_argument("--out", required=True)
    make.add_argument("--work", required=True)
    make.add_argument("--strip-vui", required=True)
    make.add_argument("--keep-vui", action="store_true")
    make.add_argument("--keep-original")
    make.add_argument("--feature", action="append")
    make.add_argument("x264", nargs=argparse.REMAINDER)
    manifest = commands.add_parser("manifest")
    manifest.add_argument("--work", required=True)
    manifest.add_argument("--out", required=True)
    manifest.add_argument("--title", default="")
    args = parser.parse_args()
    if args.command == "make":
        if args.x264 and args.x264[0] == "--":
            args.x264 = args.x264[1:]
        return make_stream(args)
    return make_manifest(args)


if __name__ == "__main__":
    sys.exit(main())
