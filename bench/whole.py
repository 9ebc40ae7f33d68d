#!/usr/bin/python3
"""Times the whole cmyg2psd process against the copy floor.

    /usr/bin/python3 bench/whole.py BUILD_DIR [--runs N] [--compare NAME=CMYG2PSD ...]

BUILD_DIR must hold cmyg2psd and bench/copy_floor (configure it with
-DCMYG_BENCH=ON); this script builds nothing. It writes a 5865472-byte frame
(2288 x 1708) into a temporary directory inside BUILD_DIR, so input and output
share one disk, then runs -i:0, -i:1, -i:2 and the copy floor in interleaved
rounds (the order rotates every round). It prints the median wall time of
each, each mode's median divided by the floor's, and the peak resident memory
of every run next to the bound 8 x width x height + 4 MiB.

--compare NAME=PATH times another cmyg2psd binary (say, one built from the
previous commit) in the same rounds, for before and after figures from one
run; it may be given more than once. The floor is also timed with its
buffers on huge pages ("floor-huge"), which is what a plain allocation gets
where the system hands out huge pages unasked, so the ratios can be read
against either. --check exits 1 when a target is missed.
"""

import argparse
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

WIDTH, HEIGHT = 2288, 1708
FRAME_BYTES = 5865472
BOUND = 8 * WIDTH * HEIGHT + 4 * 1024 * 1024
TARGETS = {"-i:0": 1.25, "-i:1": 1.5, "-i:2": 1.4}


def run(argv):
    """Wall seconds and peak resident bytes of one child; fails on a bad exit."""
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ)
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    return elapsed, usage.ru_maxrss * 1024, code


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build_dir")
    parser.add_argument("--runs", type=int, default=9, help="rounds, at least 7 (default 9)")
    parser.add_argument("--compare", action="append", default=[], metavar="NAME=PATH",
                        help="another cmyg2psd to time in the same rounds")
    parser.add_argument("--check", action="store_true", help="exit 1 when a target is missed")
    args = parser.parse_args()
    if args.runs < 7:
        parser.error("--runs must be at least 7")

    build = os.path.abspath(args.build_dir)
    program = os.path.join(build, "cmyg2psd")
    floor = os.path.join(build, "bench", "copy_floor")
    others = []
    for item in args.compare:
        name, sep, path = item.partition("=")
        if not sep or not name:
            parser.error(f"--compare wants NAME=PATH, not {item}")
        others.append((name, os.path.abspath(path)))
    for path in [program, floor] + [path for _, path in others]:
        if not os.access(path, os.X_OK):
            sys.exit(f"missing {path}: configure with -DCMYG_BENCH=ON and build first")

    work = tempfile.mkdtemp(prefix="whole-", dir=build)
    try:
        frame = os.path.join(work, "frame.raw")
        with open(frame, "wb") as f:
            f.write(random.Random(20240601).randbytes(FRAME_BYTES))
        out = os.path.join(work, "out.psd")

        cases = [("floor", [floor, frame, out]), ("floor-huge", [floor, "--huge", frame, out])]
        for mode in ("-i:0", "-i:1", "-i:2"):
            cases.append((mode, [program, mode, frame, out]))
            for name, path in others:
                cases.append((f"{name} {mode}", [path, mode, frame, out]))

        # One warm-up round: the frame into the page cache, the binaries loaded.
        for _, argv in cases:
            run(argv)

        times = {name: [] for name, _ in cases}
        peaks = {name: [] for name, _ in cases}
        for r in range(args.runs):
            shift = r % len(cases)
            for name, argv in cases[shift:] + cases[:shift]:
                if os.path.exists(out):
                    os.unlink(out)
                elapsed, peak, code = run(argv)
                expected = 0 if name.startswith("floor") else 1
                if code != expected:
                    sys.exit(f"{name}: exit status {code}, expected {expected}")
                if os.path.getsize(out) != 40 + 6 * WIDTH * HEIGHT:
                    sys.exit(f"{name}: output of {os.path.getsize(out)} bytes")
                times[name].append(elapsed)
                peaks[name].append(peak)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    floor_median = statistics.median(times["floor"])
    print(f"frame {WIDTH} x {HEIGHT}, {FRAME_BYTES} bytes; {args.runs} interleaved runs each; "
          f"output on the disk of {build}")
    print(f"peak memory bound 8 x w x h + 4 MiB = {BOUND} bytes ({BOUND / 2**20:.2f} MiB)")
    print()
    width = max(len(name) for name, _ in cases)
    print(f"{'case':<{width}} {'median ms':>9} {'min ms':>8} {'÷ floor':>8} {'target':>7}  "
          f"peak resident MiB per run (max, within bound?)")
    missed = False
    for name, _ in cases:
        median = statistics.median(times[name])
        ratio = median / floor_median
        target = TARGETS.get(name)
        mark = ""
        if target is not None:
            ok = ratio <= target
            missed |= not ok
            mark = f"{target:.2f}{'' if ok else '!'}"
        peak_list = " ".join(f"{p / 2**20:.1f}" for p in peaks[name])
        top = max(peaks[name])
        within = "yes" if top <= BOUND else "NO"
        if name in TARGETS and top > BOUND:
            missed = True
        print(f"{name:<{width}} {median * 1e3:9.2f} {min(times[name]) * 1e3:8.2f} {ratio:8.3f} {mark:>7}  "
              f"{peak_list} (max {top / 2**20:.2f}, {within})")
    if args.check and missed:
        sys.exit(1)


if __name__ == "__main__":
    main()
