#!/usr/bin/env python3
"""Writes the committed seed corpora of the fuzz targets (run from anywhere).

fuzz_convert seeds: a 26-byte frame description (see fuzz_convert.cpp)
followed by the raw bytes; fuzz_cli seeds: argument texts joined by NUL.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def pack12(samples):
    out = bytearray()
    for a, b in zip(samples[0::2], samples[1::2]):
        out += bytes([a >> 4, ((a & 0xF) << 4) | (b >> 8), b & 0xFF])
    return bytes(out)


def frame(width, height, pattern, off0, rows0, off1, rows1, mode, flags, size=None, cut=None):
    header = struct.pack('<hbx4siiiiBB', width, height, pattern, off0, rows0, off1, rows1, mode, flags)
    raw = bytearray(size if size is not None else 0)
    for f, (off, rows) in enumerate(((off0, rows0), (off1, rows1))):
        samples = [((2 * k + f) * 37 + c * 11 + ((2 * k + f) ^ c)) & 0xFFF
                   for k in range(max(rows, 0)) for c in range(max(width, 0))]
        data = pack12(samples)
        if len(raw) < off + len(data):
            raw += bytes(off + len(data) - len(raw))
        raw[off:off + len(data)] = data
    if cut is not None:
        raw = raw[:cut]
    return header + bytes(raw)


CONVERT = {
    'mode0_6x5_cmyg': frame(6, 5, b'CMYG', 0, 3, 0x20, 2, 0, 0),
    'mode1_6x5_lsq': frame(6, 5, b'YCGM', 0, 3, 0x20, 2, 1, 1),
    'mode2_4x4_swapped_fields': frame(4, 4, b'GMYC', 12, 2, 0, 2, 2, 0),
    'mode1_16x12_computed': frame(16, 12, b'MYCG', 0, 6, 0x90, 6, 1, 0),
    'mode2_2x3_thin': frame(2, 3, b'CYMG', 0, 2, 6, 1, 2, 1),
    'empty_frame': frame(0, 6, b'GMYC', 0, 0, 0, 0, 0, 0),
    'truncated_field': frame(4, 4, b'YCGM', 0, 2, 12, 2, 1, 0, cut=23),
    'bad_pattern': frame(4, 2, b'ycgm', 0, 1, 6, 1, 2, 0),
    'four_threads_profile': frame(6, 5, b'GMYC', 0, 3, 0x20, 2, 1, 6 | 8),
    'widest_psd_row': frame(30000, 1, b'GMYC', 0, 1, 0, 0, 0, 0),
    'wider_than_psd': frame(30001, 2, b'GMYC', 0, 0, 0, 0, 1, 0),
    'taller_than_wide': frame(2, 127, b'MCYG', 0, 64, 192, 63, 2, 0),
    'wide_empty_fields': frame(4000, 3, b'YCGM', 0, 0, 0, 0, 2, 2),
    'mosaic_6x5_unreached_row': frame(6, 5, b'CMYG', 0, 2, 0x20, 2, 0, 16),
    'mosaic_deflate_16x12': frame(16, 12, b'MYCG', 0, 6, 0x90, 6, 1, 2 | 16 | 32),
}

CLI = {
    'custom_geometry': [b'-v', b'-i:1', b'-w:6', b'-h:5', b'-c:CMYG', b'-b0:0', b'-n0:3',
                        b'-b1:0x20', b'-n1:2', b'in.raw'],
    'help': [b'-?', b'in.raw'],
    'matrix_and_names': [b'-m:0', b'-i:2', b'frame.raw', b'out.psd'],
    'odd_switches': [b'-b2:5', b'-x', b'-c:YC', b'-h:0x80000000', b'-w:017', b'dir/name.ext.raw'],
    'override_builtin': [b'-v', b'-m:1', b'-n1:601', b'-b1:0x167000', b'a\\b.c'],
    'missing_input': [b'-v', b'-i:9'],
    'mosaic_compress_fits': [b'--mosaic', b'--compress=deflate', b'--format=fits', b'in.raw', b'out.fit'],
}


def write(directory, name, data):
    path = os.path.join(HERE, 'corpus', directory, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)


for name, data in CONVERT.items():
    write('convert', name, data)
for name, args in CLI.items():
    write('cli', name, b'\0'.join(args))
