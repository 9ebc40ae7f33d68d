#!/usr/bin/python3
"""Times --batch over many frames in one process against one run a frame.

    /usr/bin/python3 bench/batch.py BUILD_DIR [--frames N] [--rounds N]
                                    [--modes -i:0,-i:1] [--check]

BUILD_DIR must hold cmyg2psd; this script builds nothing. N frames (200 by
default) of the 5865472-byte size (2288 x 1708, random bytes) are written
into a temporary directory inside BUILD_DIR, so input and output share one
disk. For each mode, each round converts all of them once as N single runs
(started one after another with posix_spawn, the cheapest way to start a
process from here) and once as one `cmyg2psd --batch` run, in an order that
alternates between rounds; every run writes the pictures beside the frames,
replacing those of the round before. It prints each case's median wall time
over the rounds and the batch's ratio to the single runs; the target is 0.6.
--check exits 1 when a target is missed.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

SIZE = 5865472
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--frames", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--modes", default="-i:0,-i:1")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    program = os.path.abspath(os.path.join(args.build, "cmyg2psd"))
    work = tempfile.mkdtemp(prefix="batch-", dir=args.build)
    missed = False
    try:
        frame = os.urandom(SIZE)
        frames = []
        for i in range(args.frames):
            path = os.path.join(work, f"{i:04d}.raw")
            with open(path, "wb") as f:
                f.write(frame)
            frames.append(path)
        print(f"{args.frames} frames of {SIZE} bytes, {args.rounds} rounds, cmyg2psd {program}")
        print(f"  {'mode':<6} {'single runs s':>14} {'--batch s':>10} {'ratio':>6} {'target':>7}")
        for mode in args.modes.split(","):
            # One untimed pass, so both cases find the pictures there to replace.
            batch(program, mode, frames)
            times = {"single": [], "batch": []}
            for r in range(args.rounds):
                order = ("single", "batch") if r % 2 == 0 else ("batch", "single")
                for case in order:
                    run = singles if case == "single" else batch
                    times[case].append(run(program, mode, frames))
            single = statistics.median(times["single"])
            together = statistics.median(times["batch"])
            ratio = together / single
            ok = ratio <= TARGET
            missed |= not ok
            print(f"  {mode:<6} {single:>14.3f} {together:>10.3f} {ratio:>6.2f} {'<= ' + str(TARGET):>7}"
                  f"{'' if ok else '  missed'}")
    finally:
        shutil.rmtree(work)
    return 1 if args.check and missed else 0


if __name__ == "__main__":
    sys.exit(main())
