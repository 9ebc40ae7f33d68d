#!/usr/bin/python3
"""Times the whole cmyg2psd process against the plain copy floor.

    /usr/bin/python3 bench/whole.py BUILD_DIR [--runs N] [--compare NAME=CMYG2PSD ...]
                                    [--scenarios a,b,...] [--formats] [--compress] [--metadata]
                                    [--check]

BUILD_DIR must hold cmyg2psd and bench/copy_floor (configure it with
-DCMYG_BENCH=ON); this script builds nothing. Frames are written into a
temporary directory inside BUILD_DIR, so input and output share one disk.

Scenarios (builtin, x4, x16 and cpu2 by default):
  builtin   the 5865472-byte frame (2288 x 1708) of random bytes
  chart     the same geometry holding `cmyg-simulate -g:1 chart`
  gradient  the same geometry holding `cmyg-simulate -g:1 gradient`
  noisy     the chart with sensor noise (bench/noisy_raw.py)
  x4        4 x its area, 4576 x 3416, a custom geometry given by switches
  x16       16 x its area, 9152 x 6832
  cpu2      the 5865472-byte frame with converter and floor both under
            `taskset -c 0,1` (two processors)
Each scenario runs -i:0, -i:1, -i:2, --interpolation=fine, the same with --threads=1, and the
floor (read the input once, write 40 + 6 x w x h bytes once, no huge pages)
in interleaved rounds whose order rotates. It prints each case's median
and least wall time, its ratio to the floor's median, its target, and the peak resident
memory of its runs. --compare NAME=PATH times another cmyg2psd binary (say,
one built from an earlier commit) in the same rounds, for before and after
figures from one run. --formats adds --format=tiff and --format=png, a
display-rendered PNG and a JPEG (of the
other builds too). --compress adds TIFF and FITS, plain and with
--compress=deflate, of -i:1 and of --mosaic (of the other builds too), with
each output's size beside its time. --metadata adds every format with its
provenance and without it (--no-metadata; a PSD with --metadata and
without). The chart, gradient and noisy frames need cmyg-simulate in
BUILD_DIR, and noisy numpy. --check
exits 1 when a target is missed.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BUILTIN = (2288, 1708, 5865472)
MODES = ("-i:0", "-i:1", "-i:2", "--interpolation=fine")
# The fine mode's bound, a multiple of the floor as the others'.
FINE_TARGET = 1.0
MIB = 2**20


def geometry(width, height):
    """A frame of two equal fields, field 1 right after field 0."""
    rows = height // 2
    field = rows * width * 3 // 2
    switches = [f"-w:{width}", f"-h:{height}", "-c:GMYC", "-b0:0", f"-n0:{rows}", f"-b1:{field}", f"-n1:{rows}"]
    return width, height, 2 * field, switches


SCENARIOS = {
    # name: (width, height, file size, geometry switches, command prefix, targets)
    "builtin": BUILTIN + ([], [], {"mode": 0.6, "rss": 16 * MIB, "cases": {"--format=fits -i:1": 0.5}}),
    "x4": geometry(4576, 3416) + ([], {"mode": 0.6}),
    "x16": geometry(9152, 6832) + ([], {}),
    "cpu2": BUILTIN + ([], ["taskset", "-c", "0,1"], {"mode": 0.9}),
    "chart": BUILTIN + ([], [], {}),
    "gradient": BUILTIN + ([], [], {}),
    "noisy": BUILTIN + ([], [], {"cases": {"--format=tiff --compress=deflate -i:1": 2.0}}),
}


def make_frame(scenario, build, path, size):
    """The scenario's frame at path: a simulated scene, or random bytes."""
    simulate = os.path.join(build, "cmyg-simulate")
    if scenario in ("chart", "gradient"):
        subprocess.run([simulate, "-g:1", scenario, path], check=True, stdout=subprocess.DEVNULL)
    elif scenario == "noisy":
        chart = path + ".chart"
        subprocess.run([simulate, "-g:1", "chart", chart], check=True, stdout=subprocess.DEVNULL)
        noisy = os.path.join(os.path.dirname(os.path.abspath(__file__)), "noisy_raw.py")
        subprocess.run([sys.executable, noisy, chart, path], check=True)
        os.unlink(chart)
    else:
        with open(path, "wb") as f:
            f.write(random.Random(20240601).randbytes(size))


PEAK = None  # bench/peak, which runs each case so its peak memory is its own


def run(argv):
    """Wall seconds, peak resident bytes and exit code of one child."""
    read_end, write_end = os.pipe()
    start = time.perf_counter()
    pid = os.posix_spawn(PEAK, [PEAK] + argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, write_end, 2)])
    os.close(write_end)
    report = b""
    while chunk := os.read(read_end, 4096):
        report += chunk
    _, status, _ = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    os.close(read_end)
    peak = 0
    for line in report.decode(errors="replace").splitlines():
        if line.startswith("peak-rss-kib "):
            peak = int(line.split()[1]) * 1024
    return elapsed, peak, os.waitstatus_to_exitcode(status)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=15, help="rounds, at least 7 (default 15)")
    parser.add_argument("--compare", action="append", default=[], metavar="NAME=PATH",
                        help="another cmyg2psd to time in the same rounds")
    parser.add_argument("--scenarios", default="builtin,x4,x16,cpu2", help="comma-separated, of " + ", ".join(SCENARIOS))
    parser.add_argument("--formats", action="store_true", help="time --format=tiff and --format=png too")
    parser.add_argument("--compress", action="store_true",
                        help="time TIFF and FITS, plain and --compress=deflate, RGB and --mosaic")
    parser.add_argument("--metadata", action="store_true",
                        help="time each format -i:1 with its provenance and without (--no-metadata; a PSD's with --metadata)")
    parser.add_argument("--compare-threads", action="store_true",
                        help="time the other builds with --threads=1 too (they must know the option)")
    parser.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    args = parser.parse_args()
    if args.runs < 7:
        parser.error("--runs must be at least 7")
    scenarios = [s for s in args.scenarios.split(",") if s]
    for s in scenarios:
        if s not in SCENARIOS:
            parser.error(f"unknown scenario {s}")

    build = os.path.abspath(args.build_dir)
    program = os.path.join(build, "cmyg2psd")
    floor = os.path.join(build, "bench", "copy_floor")
    global PEAK
    PEAK = os.path.join(build, "bench", "peak")
    others = []
    for item in args.compare:
        name, sep, path = item.partition("=")
        if not sep or not name:
            parser.error(f"--compare wants NAME=PATH, not {item}")
        others.append((name, os.path.abspath(path)))
    for path in [program, floor, PEAK] + [path for _, path in others]:
        if not os.access(path, os.X_OK):
            sys.exit(f"missing {path}: configure with -DCMYG_BENCH=ON and build first")

    missed = False
    work = tempfile.mkdtemp(prefix="whole-", dir=build)
    try:
        for scenario in scenarios:
            width, height, size, switches, prefix, targets = SCENARIOS[scenario]
            frame = os.path.join(work, f"{scenario}.raw")
            make_frame(scenario, build, frame, size)
            out = os.path.join(work, "out")
            picture = 40 + 6 * width * height

            cases = [("floor", prefix + [floor, frame, out, str(width), str(height)], 0, None)]
            for mode in MODES:
                for extra, label in (([], ""), (["--threads=1"], " --threads=1")):
                    cases.append((mode + label, prefix + [program] + extra + switches + [mode, frame, out], 1,
                                  picture))
                # Another build is run as given: it may know no long option,
                # unless asked to take --threads=1 too (--compare-threads).
                for name, path in others:
                    cases.append((f"{name} {mode}", prefix + [path] + switches + [mode, frame, out], 1, picture))
                    if args.compare_threads:
                        cases.append((f"{name} {mode} --threads=1",
                                      prefix + [path, "--threads=1"] + switches + [mode, frame, out], 1, picture))
            if args.formats:
                for fmt in ("tiff", "png"):
                    cases.append((f"--format={fmt} -i:1", prefix + [program, f"--format={fmt}"] + switches +
                                  ["-i:1", frame, out], 1, None))
                    for name, path in others:
                        cases.append((f"{name} --format={fmt} -i:1", prefix + [path, f"--format={fmt}"] + switches +
                                      ["-i:1", frame, out], 1, None))
                # The display rendering: a 16-bit PNG against the linear one,
                # and a JPEG against the floor.
                for label, extra in (("--format=png --render=display -i:1", ["--format=png", "--render=display"]),
                                     ("--format=jpeg -i:1", ["--format=jpeg"])):
                    cases.append((label, prefix + [program] + extra + switches + ["-i:1", frame, out], 1, None))
                    for name, path in others:
                        cases.append((f"{name} {label}", prefix + [path] + extra + switches + ["-i:1", frame, out], 1,
                                      None))

            if args.compress:
                for form in (["-i:1"], ["--mosaic"]):
                    for fmt in ("tiff", "fits"):
                        for packed in ([], ["--compress=deflate"]):
                            label = " ".join([f"--format={fmt}"] + packed + form)
                            extra = [f"--format={fmt}"] + packed + switches + form
                            cases.append((label, prefix + [program] + extra + [frame, out], 1, None))
                            for name, path in others:
                                cases.append((f"{name} {label}", prefix + [path] + extra + [frame, out], 1, None))
            if args.metadata:
                # The provenance's cost, its SHA-256 of the input above all:
                # each format with it and without, in the same rounds.
                for fmt, on, off in (("psd", ["--metadata"], []), ("tiff", [], ["--no-metadata"]),
                                     ("png", [], ["--no-metadata"]), ("jpeg", [], ["--no-metadata"]),
                                     ("fits", [], ["--no-metadata"])):
                    for extra in (on, off):
                        label = " ".join([f"--format={fmt}", "-i:1"] + extra)
                        cases.append((label, prefix + [program, f"--format={fmt}"] + extra + switches +
                                      ["-i:1", frame, out], 1, None))
                        for name, path in others:
                            cases.append((f"{name} {label}", prefix + [path, f"--format={fmt}"] + extra + switches +
                                          ["-i:1", frame, out], 1, None))

            # One warm-up round: the frame into the page cache, the binaries loaded.
            for _, argv, _, _ in cases:
                if os.path.exists(out):
                    os.unlink(out)
                run(argv)
            times = {name: [] for name, _, _, _ in cases}
            peaks = {name: [] for name, _, _, _ in cases}
            sizes = {}
            for r in range(args.runs):
                shift = r % len(cases)
                for name, argv, expected, length in cases[shift:] + cases[:shift]:
                    if os.path.exists(out):
                        os.unlink(out)
                    elapsed, peak, code = run(argv)
                    if code != expected:
                        sys.exit(f"{scenario} {name}: exit status {code}, expected {expected}")
                    if length is not None and os.path.getsize(out) != length:
                        sys.exit(f"{scenario} {name}: output of {os.path.getsize(out)} bytes, expected {length}")
                    times[name].append(elapsed)
                    peaks[name].append(peak)
                    if os.path.exists(out):
                        sizes[name] = os.path.getsize(out)
            os.unlink(frame)

            floor_median = statistics.median(times["floor"])
            print(f"{scenario}: {width} x {height}, {size} bytes{' under ' + ' '.join(prefix) if prefix else ''}; "
                  f"{args.runs} interleaved rounds")
            wide = max(len(name) for name, _, _, _ in cases)
            print(f"  {'case':<{wide}} {'median ms':>10} {'min ms':>8} {'÷ floor':>8} {'target':>7} {'peak MiB':>9} "
                  f"{'size MB':>8}")
            for name, _, _, _ in cases:
                median = statistics.median(times[name])
                ratio = median / floor_median
                peak = max(peaks[name])
                mark = ""
                ours = name in MODES
                if ours and "mode" in targets:
                    # The fine mode does far more a pixel: its own bound.
                    target = FINE_TARGET if name == "--interpolation=fine" else targets["mode"]
                    ok = ratio <= target
                    missed |= not ok
                    mark = f"{target:.2f}{'' if ok else '!'}"
                if ours and "rss" in targets and peak > targets["rss"]:
                    missed = True
                    mark += " rss!"
                if name in targets.get("cases", {}):
                    target = targets["cases"][name]
                    ok = ratio <= target
                    missed |= not ok
                    mark = f"{target:.2f}{'' if ok else '!'}"
                print(f"  {name:<{wide}} {median * 1e3:10.2f} {min(times[name]) * 1e3:8.2f} {ratio:8.3f} {mark:>7} "
                      f"{peak / MIB:9.1f} {sizes.get(name, 0) / 1e6:8.2f}")
            print()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if args.check and missed:
        sys.exit(1)


if __name__ == "__main__":
    main()
