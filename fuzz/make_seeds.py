#!/usr/bin/env python3
"""Builds the seed corpus of one fuzz target from its seed list (fuzz/seeds/TARGET.txt).

    make_seeds.py TARGET OUTPUT_DIR --synth BIN/stream_synth --sieve BIN/LayerSieve

Each line of a seed list is a kind, a path pattern relative to the project root, and key=value
options:

    stream PATTERN [max=BYTES]       the files as they are (byte streams)
    synth PATTERN [frames=N] [exclude=NAME,...]
                                     streams written by stream_synth from descriptions
    units KIND PATTERN [max=BYTES]   the NAL units of streams (KIND: stream, synth or
                                     extract:stream, extract:synth with options=), one file each
    extract KIND PATTERN options=O;O...
                                     LayerSieve's outputs of streams, one per option list (an
                                     option list's words joined by '_', e.g. -f_1.5); the
                                     outputs LayerSieve refuses to write are left out
    modes KIND PATTERN               streams behind each of the sieve harness's mode bytes
    ec KIND PATTERN [drops=L;L...]   streams behind each mode byte of the concealment harness
                                     (KIND dyadic: stream_synth's dyadic descriptions, written
                                     whole and with each list of pictures left out)
    trace PATTERN                    packet traces of streams written by LayerSieve -pt, with edits

Seeds are named by the hash of their contents, so the same seed is kept once.
"""
import argparse
import glob
import hashlib
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SIEVE_MODE_COUNT = 14  # SieveModeCount of fuzz/harness/fuzz_harness.h
SIEVE_PARAMETERS = (0x00, 0x09, 0x25, 0x52, 0xFF)
CONCEALMENT_MODE_COUNT = 3  # -ec 1 to 3 of runConcealment


def parse_options(words):
    options = {}
    for word in words:
        key, _, value = word.partition("=")
        options[key] = value
    return options


def files_of(pattern):
    found = sorted(glob.glob(os.path.join(ROOT, pattern)))
    if not found:
        sys.exit(f"make_seeds: no file matches {pattern}")
    return found


def synthesized(pattern, options, tools, scratch):
    frames = options.get("frames", "3")
    excluded = set(filter(None, options.get("exclude", "").split(",")))
    streams = []
    for description in files_of(pattern):
        if os.path.basename(description) in excluded:
            continue
        name = os.path.splitext(os.path.basename(description))[0]
        output = os.path.join(scratch, f"{name}-{frames}.264")
        subprocess.run([tools.synth, "-q", "-n", frames, description, output], check=True)
        streams.append(output)
    return streams


def dyadic_streams(pattern, options, tools, scratch):
    streams = []
    for description in files_of(pattern):
        name = os.path.splitext(os.path.basename(description))[0]
        for k, drops in enumerate([""] + list(filter(None, options.get("drops", "").split(";")))):
            output = os.path.join(scratch, f"{name}-{k}.264")
            command = [tools.synth, "-q"] + (["-D", drops] if drops else []) + [description, output]
            if subprocess.run(command, stderr=subprocess.DEVNULL).returncode == 0:
                streams.append(output)
    return streams


def streams_of(kind, pattern, options, tools, scratch):
    if kind.startswith("extract:"):
        return extractions(kind[len("extract:"):], pattern, options, tools, scratch)
    if kind == "synth":
        return synthesized(pattern, options, tools, scratch)
    if kind == "dyadic":
        return dyadic_streams(pattern, options, tools, scratch)
    limit = int(options.get("max", "0"))
    return [path for path in files_of(pattern) if limit == 0 or os.path.getsize(path) <= limit]


def extractions(kind, pattern, options, tools, scratch):
    """The outputs of LayerSieve for every option list: cut and dropped refinement units."""
    outputs = []
    for k, stream in enumerate(streams_of(kind, pattern, options, tools, scratch)):
        for j, option in enumerate(filter(None, options.get("options", "").split(";"))):
            output = os.path.join(scratch, f"extract-{k}-{j}.264")
            command = [tools.sieve, stream, output] + option.split("_")
            if subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
                outputs.append(output)
    return outputs


def nal_units(data):
    """The NAL units of a byte stream, without start codes and trailing zero bytes."""
    units = []
    starts = []
    i = 0
    while True:
        i = data.find(b"\x00\x00\x01", i)
        if i < 0:
            break
        starts.append(i + 3)
        i += 3
    for k, start in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else len(data)
        unit = data[start:end].rstrip(b"\x00")
        if unit:
            units.append(unit)
    return units


def trace_variants(trace):
    """The trace as written, and edits a user makes: rows dropped, lengths cut, no rows."""
    lines = trace.splitlines(keepends=True)
    header, rows = lines[:2], lines[2:]
    variants = [trace, "".join(header)]
    variants.append("".join(header + rows[::2]))
    variants.append("".join(header + [row for row in rows if row.split()[2] == "0"]))
    cut = []
    for row in rows:
        fields = row.split()
        if len(fields) > 4 and fields[4] != "0":
            row = f"{fields[0]}{int(fields[1]) - 7:8d}" + row[18:]
        cut.append(row)
    variants.append("".join(header + cut))
    return [variant.encode() for variant in variants]


def traces_of(pattern, tools, scratch):
    seeds = []
    for stream in files_of(pattern):
        trace = os.path.join(scratch, os.path.basename(stream) + ".trace")
        subprocess.run([tools.sieve, "-pt", trace, stream], check=True, stdout=subprocess.DEVNULL)
        with open(trace, encoding="ascii") as f:
            seeds.extend(trace_variants(f.read()))
    return seeds


def read(path):
    with open(path, "rb") as f:
        return f.read()


def seeds_of_line(words, tools, scratch):
    kind, rest = words[0], words[1:]
    if kind in ("stream", "synth"):
        options = parse_options(rest[1:])
        return [read(path) for path in streams_of(kind, rest[0], options, tools, scratch)]
    if kind == "units":
        options = parse_options(rest[2:])
        seeds = []
        for path in streams_of(rest[0], rest[1], options, tools, scratch):
            seeds.extend(nal_units(read(path)))
        return seeds
    if kind == "extract":
        options = parse_options(rest[2:])
        return [read(path) for path in extractions(rest[0], rest[1], options, tools, scratch)]
    if kind == "modes":
        options = parse_options(rest[2:])
        seeds = []
        for path in streams_of(rest[0], rest[1], options, tools, scratch):
            data = read(path)
            for mode in range(SIEVE_MODE_COUNT):
                for parameter in SIEVE_PARAMETERS:
                    seeds.append(bytes([mode, parameter]) + data)
        return seeds
    if kind == "ec":
        options = parse_options(rest[2:])
        seeds = []
        for path in streams_of(rest[0], rest[1], options, tools, scratch):
            data = read(path)
            seeds.extend(bytes([mode]) + data for mode in range(CONCEALMENT_MODE_COUNT))
        return seeds
    if kind == "trace":
        return traces_of(rest[0], tools, scratch)
    sys.exit(f"make_seeds: unknown kind {kind}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("target")
    parser.add_argument("output")
    parser.add_argument("--synth", required=True)
    parser.add_argument("--sieve", required=True)
    tools = parser.parse_args()
    os.makedirs(tools.output, exist_ok=True)
    count = 0
    seed_list = os.path.join(ROOT, "fuzz", "seeds", tools.target + ".txt")
    with tempfile.TemporaryDirectory() as scratch, open(seed_list) as f:
        for line in f:
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            for seed in seeds_of_line(words, tools, scratch):
                name = hashlib.sha1(seed).hexdigest()
                with open(os.path.join(tools.output, name), "wb") as out:
                    out.write(seed)
                count += 1
    print(f"{tools.target}: {count} seeds in {tools.output}")


if __name__ == "__main__":
    main()
