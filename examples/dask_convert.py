#!/usr/bin/python3
"""Converts every raw frame of a folder on a Dask cluster.

    dask_convert.py FOLDER [--scheduler ADDRESS] [--workers N] [--output-dir DIR]
                           [--format psd|tiff|png|jpeg] [--mode 0|1|2] [--glob '*.raw']

Each frame is one task: cmyg2psd.convert_file, which releases the GIL, on
one thread (the cluster fills the cores). Without --scheduler a LocalCluster
of N worker processes (the processors by default) is started here and
closed at the end; with it the tasks go to that cluster, whose workers must
be able to import cmyg2psd and read and write the folder. The failures are
gathered and printed one a line, "frame.raw: error: message", then
"converted N of M"; the exit status is 0 when every frame was written, 1
otherwise.
"""

import argparse
import glob
import os
import sys

EXTENSIONS = {"psd": ".PSD", "tiff": ".TIF", "png": ".PNG", "jpeg": ".JPG"}


def output_name(frame, output_dir, fmt):
    """The name the cmyg2psd program derives, in output_dir when given."""
    if output_dir is None:
        return None
    stem = os.path.splitext(os.path.basename(frame))[0]
    return os.path.join(output_dir, stem + EXTENSIONS[fmt])


def convert_one(frame, output, fmt, mode):
    """(frame, None) when the picture was written, else (frame, the message)."""
    import cmyg2psd  # on the worker

    try:
        cmyg2psd.convert_file(frame, output, mode=mode, format=fmt, threads=1)
    except (OSError, ValueError, MemoryError) as error:
        return frame, str(error)
    return frame, None


def convert_folder(client, folder, output_dir=None, fmt="psd", mode=0, pattern="*.raw"):
    """Converts the folder's frames on the client's cluster: (the frames, the failures as (frame, message))."""
    frames = sorted(glob.glob(os.path.join(folder, pattern)))
    futures = client.map(convert_one, frames, [output_name(f, output_dir, fmt) for f in frames],
                         fmt=fmt, mode=mode, pure=False)
    results = client.gather(futures)
    return frames, [(frame, message) for frame, message in results if message is not None]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder")
    parser.add_argument("--scheduler", help="a running cluster's scheduler, e.g. tcp://host:8786")
    parser.add_argument("--workers", type=int, default=os.cpu_count(), help="of the LocalCluster")
    parser.add_argument("--output-dir")
    parser.add_argument("--format", default="psd", choices=sorted(EXTENSIONS))
    parser.add_argument("--mode", type=int, default=0, choices=(0, 1, 2))
    parser.add_argument("--glob", default="*.raw")
    args = parser.parse_args(argv)

    from dask.distributed import Client, LocalCluster

    if args.scheduler:
        client, cluster = Client(args.scheduler), None
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, dashboard_address=None)
        client = Client(cluster)
    try:
        frames, failures = convert_folder(client, args.folder, args.output_dir, args.format, args.mode, args.glob)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    for frame, message in failures:
        print(f"{frame}: error: {message}")
    print(f"converted {len(frames) - len(failures)} of {len(frames)}")
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
