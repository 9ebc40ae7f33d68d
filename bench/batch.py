#!/usr/bin/python3
"""Times --batch over many frames in one process against one run a frame.

    /usr/bin/python3 bench/batch.py BUILD_DIR [--frames N] [--rounds N]
                                    [--modes -i:0,-i:1] [--compare NAME=CMYG2PSD ...]
                                    [--check]

BUILD_DIR must hold cmyg2psd and bench/copy_floor (configure it with
-DCMYG_BENCH=ON); this script builds nothing. N frames (200 by default) of
the 5865472-byte size (2288 x 1708, random bytes) are written into a
temporary directory inside BUILD_DIR, so input and output share one disk.
For each mode, each round converts all of them once as N single runs
(started one after another with posix_spawn, the cheapest way to start a
process from here) and once as one `cmyg2psd --batch` run, and copies each
frame once with the plain copy floor (N runs of bench/copy_floor: read the
frame, write a picture's worth of bytes), in an order that rotates between
rounds; every run writes the pictures beside the frames, replacing those of
the round before. --compare NAME=PATH times another cmyg2psd (say, one built
from an earlier commit) the same two ways in the same rounds. It prints each
case's median and minimum wall time over the rounds, and the batch's ratio
to the single runs of the same build, median and best; the target is 0.6 of
the medians. --check exits 1 when a target is missed.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

SIZE = 5865472
WIDTH, HEIGHT = 2288, 1708
TARGET = 0.6


def spawn(argv):
    """The exit code of one child, its output thrown away."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 1)])
    finally:
        os.close(devnull)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def singles(program, mode, frames):
    start = time.perf_counter()
    for frame in frames:
        code = spawn([program, mode, frame])
        if code != 1:
            sys.exit(f"{program} {mode} {frame} ended with {code}, not 1")
    return time.perf_counter() - start


def batch(program, mode, frames):
    start = time.perf_counter()
    code = spawn([program, "--batch", "--quiet", mode] + frames)
    if code != 1:
        sys.exit(f"{program} --batch {mode} ended with {code}, not 1")
    return time.perf_counter() - start


def floor(copy_floor, frames):
    start = time.perf_counter()
    for frame in frames:
        code = spawn([copy_floor, frame, frame[:-4] + ".copy", str(WIDTH), str(HEIGHT)])
        if code != 0:
            sys.exit(f"{copy_floor} {frame} ended with {code}")
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--frames", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--modes", default="-i:0,-i:1")
    parser.add_argument("--compare", action="append", default=[], metavar="NAME=PATH",
                        help="another cmyg2psd to time in the same rounds")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    programs = [("", os.path.join(build, "cmyg2psd"))]
    for item in args.compare:
        name, sep, path = item.partition("=")
        if not sep or not name:
            parser.error(f"--compare wants NAME=PATH, not {item}")
        programs.append((name + " ", os.path.abspath(path)))
    copy_floor = os.path.join(build, "bench", "copy_floor")
    for path in [copy_floor] + [path for _, path in programs]:
        if not os.access(path, os.X_OK):
            sys.exit(f"missing {path}: configure with -DCMYG_BENCH=ON and build first")
    work = tempfile.mkdtemp(prefix="batch-", dir=build)
    missed = False
    try:
        frame = os.urandom(SIZE)
        frames = []
        for i in range(args.frames):
            path = os.path.join(work, f"{i:04d}.raw")
            with open(path, "wb") as f:
                f.write(frame)
            frames.append(path)
        print(f"{args.frames} frames of {SIZE} bytes, {args.rounds} interleaved rounds, cmyg2psd {programs[0][1]}")
        for mode in args.modes.split(","):
            cases = [("floor", lambda: floor(copy_floor, frames))]
            for name, program in programs:
                cases.append((name + "single runs", lambda p=program: singles(p, mode, frames)))
                cases.append((name + "--batch", lambda p=program: batch(p, mode, frames)))
            # One untimed pass, so every case finds the pictures there to replace.
            for _, run in cases:
                run()
            times = {name: [] for name, _ in cases}
            for r in range(args.rounds):
                shift = r % len(cases)
                for name, run in cases[shift:] + cases[:shift]:
                    times[name].append(run())
            wide = max(len(name) for name, _ in cases)
            print(f"{mode}:")
            print(f"  {'case':<{wide}} {'median s':>9} {'min s':>7} {'÷ floor':>8} {'÷ single':>9} {'best':>5}")
            floor_median = statistics.median(times["floor"])
            for name, _ in cases:
                median, least = statistics.median(times[name]), min(times[name])
                line = f"  {name:<{wide}} {median:9.3f} {least:7.3f} {median / floor_median:8.3f}"
                if name.endswith("--batch"):
                    single = times[name[:-len("--batch")] + "single runs"]
                    ratio = median / statistics.median(single)
                    line += f" {ratio:9.2f} {least / min(single):5.2f}"
                    if not name[:-len("--batch")]:
                        ok = ratio <= TARGET
                        missed |= not ok
                        line += f"  target <= {TARGET}{'' if ok else ' missed'}"
                print(line)
    finally:
        shutil.rmtree(work)
    return 1 if args.check and missed else 0


if __name__ == "__main__":
    sys.exit(main())
