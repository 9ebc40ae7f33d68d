#!/usr/bin/python3
"""cmyg-master's peak memory and time on many full frames.

    /usr/bin/python3 bench/master.py BUILD_DIR [--frames N] [--rounds N] [--check]

BUILD_DIR must hold cmyg-master and cmyg-simulate; this script builds
nothing. N simulated flat frames (32 by default) of 2288 x 1708 are written
into a temporary directory inside BUILD_DIR; each round combines them once
by every method as a bias and once by the median as a flat, in an order that
alternates between rounds. It prints each case's median and least wall time
and its largest peak resident memory (ru_maxrss of the child); the target is
32 MiB. --check exits 1 when a case passes it.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TARGET_KIB = 32 * 1024


def run(argv):
    """Wall time and peak resident KiB of one child, started from this small
    process so the figure is the child's own."""
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{' '.join(argv[:4])} ... failed")
    return elapsed, usage.ru_maxrss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--frames", type=int, default=32)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    master = os.path.join(args.build, "cmyg-master")
    simulate = os.path.join(args.build, "cmyg-simulate")
    folder = tempfile.mkdtemp(dir=args.build, prefix="bench-master-")
    try:
        frames = [os.path.join(folder, f"flat{n}.raw") for n in range(args.frames)]
        for n, frame in enumerate(frames):
            subprocess.run([simulate, "-g:1", "--frame=flat", "--bias=100", "--read-noise=3", "--prnu=0.01",
                            f"--seed={n}", frame], check=True, capture_output=True)
        output = os.path.join(folder, "master.fits")
        cases = {f"bias {c}": ["--kind=bias", f"--combine={c}"] for c in ("median", "mean", "sigma-clip")}
        cases["flat median"] = ["--kind=flat", "--combine=median"]
        times = {name: [] for name in cases}
        peaks = {name: 0 for name in cases}
        names = list(cases)
        for r in range(args.rounds):
            for name in names if r % 2 == 0 else reversed(names):
                elapsed, peak = run([master, *cases[name], f"--output={output}", *frames])
                times[name].append(elapsed)
                peaks[name] = max(peaks[name], peak)
        missed = False
        print(f"{args.frames} frames of 2288 x 1708, {args.rounds} rounds")
        for name in names:
            ok = peaks[name] <= TARGET_KIB
            missed = missed or not ok
            print(f"{name:18} median {statistics.median(times[name]):6.2f} s  least {min(times[name]):6.2f} s"
                  f"  peak {peaks[name] / 1024:5.1f} MiB{'' if ok else '  above 32 MiB'}")
        return 1 if args.check and missed else 0
    finally:
        shutil.rmtree(folder)


if __name__ == "__main__":
    sys.exit(main())
