#!/usr/bin/python3
"""Writes small valid inputs into the seed folders of the fuzz targets
whose inputs are not image files (request blocks, image transfers, the
base library's files, job files) and of tkx flow fields, whose layouts
random bytes seldom hit (a byte count that agrees with the sizes, a TIFF
directory, a list file's lengths), so that each run starts past the first
checks. The build runs it beside fuzz_seed_writer, which writes the image
files. Usage: fuzz_seeds.py SEED_ROOT"""

import os
import struct
import sys

U8, U16, U32, FLOAT = 0, 1, 2, 3
SAMPLE = {U8: 1, U16: 2, U32: 4, FLOAT: 4}


def put(root, target, name, data):
    folder = os.path.join(root, target)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "seed-" + name)
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(data)


def pattern(n, salt=0):
    return bytes((i * 37 + salt * 11 + (i >> 5)) & 0xFF for i in range(n))


# --- the flow request block --------------------------------------------------

# (format, default) of each field in order; the two byte switches carry
# their three padding bytes.
BLOCK = [
    ("i", 1), ("i", 4), ("f", 10.0), ("f", 10.0), ("f", 1.0), ("f", 0.05), ("f", 50.0),
    ("f", 35.0), ("f", 3.0), ("i", 0), ("B3x", 0), ("i", 0), ("i", 3), ("i", 15),
    ("i", 1), ("f", 15.0), ("B3x", 0), ("i", 8), ("i", 12), ("f", 2.0), ("i", 2),
    ("f", 4.0), ("i", 2), ("i", 1), ("i", 3), ("f", 0.0), ("f", 0.0), ("f", 0.0),
    ("f", 0.0), ("i", 10), ("i", 0), ("i", 0), ("f", 0.0), ("f", 0.0), ("f", 0.0),
    ("f", 0.0), ("f", 0.0), ("i", 0), ("i", 0),
]
NAMES = ["byte_order", "command", "sigma1_first", "sigma1_last", "sigma2_first",
         "sigma2_last", "smoothness", "data_weight", "smooth_weight", "level_interpolator",
         "fix_brightness", "flow_direction", "gnc_stages", "sor_iterations", "finest_level",
         "max_flow", "block_match", "block_size", "block_range", "outlier_threshold",
         "block_lowest_level", "flow_smoothing", "pyramid_filter", "flow_channels",
         "warp_mode", "warp_threshold1", "warp_threshold2", "warp_blur1", "warp_blur2",
         "inbetween_count", "spare120", "spare124", "inbetween_scale", "inbetween_mix",
         "field2_scale", "field2_mix", "blur_slope", "field_mode", "spare152"]


def block(order="<", **changes):
    out = b""
    for (fmt, value), name in zip(BLOCK, NAMES):
        value = changes.get(name, value)
        out += struct.pack(order + fmt, value)
    assert len(out) == 156
    return out


def ofc_seeds(root):
    t = "fuzz_ofc_block"
    put(root, t, "default", block())
    put(root, t, "default-swapped", block(">"))
    put(root, t, "analyze", block() + bytes([1, 40, 30]))
    put(root, t, "analyze-swapped-colour",
        block(">", flow_channels=3, flow_direction=1) + bytes([1 | 2 | (2 << 2), 33, 47]))
    put(root, t, "block-match", block(block_match=1, block_size=2, block_range=5,
                                      block_lowest_level=0, finest_level=0) + bytes([1, 47, 47]))
    put(root, t, "filters", block(pyramid_filter=3, level_interpolator=2, fix_brightness=1,
                                  flow_smoothing=0.5, max_flow=200.0, flow_direction=-1)
        + bytes([1 | (3 << 2), 20, 9]))
    put(root, t, "limits", block(gnc_stages=1000, sor_iterations=10000, block_size=32,
                                 block_range=64, flow_smoothing=256.0, inbetween_count=10000))


# --- image transfer ----------------------------------------------------------

def net_image(w, h, c, typ, order="<", salt=0):
    n = w * h * c * SAMPLE[typ]
    words = [w, h, c, typ, n, 0, 1]
    head = struct.pack(order + "7i", *words)
    return head + pattern(n, salt)


def net_seeds(root):
    t = "fuzz_net_image"
    for mode in (0, 1, 3):
        for typ in (U8, U16, U32, FLOAT):
            for order in "<>":
                w, h, c = (4, 3, 1) if typ == U8 else (2, 2, 4)
                name = "m%d-t%d-%s" % (mode, typ, "le" if order == "<" else "be")
                put(root, t, name, bytes([mode]) + net_image(w, h, c, typ, order, typ))
    put(root, t, "held-4x4", bytes([0]) + net_image(4, 4, 1, U8))
    put(root, t, "short-payload", bytes([1]) + net_image(8, 8, 3, U8)[:-5])


# --- tkx files ---------------------------------------------------------------

def tkx(w, h, c, typ, order="<"):
    bits = SAMPLE[typ] * 8
    bits_offset = 194
    pixel = bits_offset + 2 * c + 16
    n = w * h * c * SAMPLE[typ]
    entries = [
        (256, 3, 1, w), (257, 3, 1, h), (258, 3, c, bits if c == 1 else bits_offset),
        (259, 3, 1, 1), (262, 3, 1, 1 if c == 1 else 2), (273, 4, 1, pixel),
        (274, 3, 1, 4), (277, 3, 1, c), (278, 3, 1, h), (279, 4, 1, n),
        (282, 5, 1, bits_offset + 2 * c), (283, 5, 1, bits_offset + 2 * c + 8),
        (284, 3, 1, 1), (296, 3, 1, 2), (44411, 3, 1, typ),
    ]
    out = (b"II" if order == "<" else b"MM") + struct.pack(order + "HI", 42, 8)
    out += struct.pack(order + "H", len(entries))
    for tag, typ_, count, value in entries:
        out += struct.pack(order + "HHI", tag, typ_, count)
        out += struct.pack(order + "HH", value, 0) if typ_ == 3 else struct.pack(order + "I", value)
    out += struct.pack(order + "I", 0)
    out += struct.pack(order + "%dH" % c, *([bits] * c))
    out += struct.pack(order + "4I", 300, 1, 300, 1)
    assert len(out) == pixel
    sample = {U8: "B", U16: "H", U32: "I", FLOAT: "f"}[typ]
    count = w * h * c
    if typ == FLOAT:
        values = [((i * 7) % 23 - 11) * 0.75 for i in range(count)]
    else:
        values = [(i * 2654435761) % (1 << bits) for i in range(count)]
    return out + struct.pack(order + "%d%s" % (count, sample), *values)


def tkx_seeds(root):
    t = "fuzz_tkx"
    put(root, t, "flow-4ch-float", b"\x00" + tkx(5, 3, 4, FLOAT))
    put(root, t, "flow-4ch-float-mm", b"\x01" + tkx(5, 3, 4, FLOAT, ">"))
    put(root, t, "grey-u8", b"\x02" + tkx(7, 2, 1, U8))
    put(root, t, "rgb-u16-mm", b"\x03" + tkx(3, 3, 3, U16, ">"))
    put(root, t, "u32", b"\x04" + tkx(2, 2, 2, U32))


# --- base library files ------------------------------------------------------

def star(items, record_len=0):
    out = struct.pack("<qii", 1700000000, record_len, len(items))
    for text in items:
        out += struct.pack("<i", len(text)) + text
    for i in range(len(items) if record_len else 0):
        out += pattern(record_len, i)
    return out


def base_seeds(root):
    put(root, "fuzz_kxstar", "empty", star([]))
    put(root, "fuzz_kxstar", "texts", star([b"alpha", b"Beta", b"alpha", b""]))
    put(root, "fuzz_kxstar", "records", star([b"one", b"two", b"three"], 12))
    value = b"/render/work/area\0"
    put(root, "fuzz_variables", "value", bytes([5]) + struct.pack("<i", len(value)) + value)
    put(root, "fuzz_variables", "empty-value", bytes([0]) + struct.pack("<i", 1) + b"\0")


# --- job files ---------------------------------------------------------------

def patch(offset, data):
    return struct.pack("<HB", offset, len(data)) + data


def job_seeds(root):
    t = "fuzz_job_files"
    put(root, t, "job", b"\x00")
    put(root, t, "batch", b"\x01")
    put(root, t, "control", b"\x02")
    # Records from a writer of the other byte order.
    put(root, t, "job-swapped", b"\x00" + patch(0, b"\x00\x00\x00\x01")
        + patch(4, struct.pack(">i", 1002)) + patch(8212, struct.pack(">i", 1)))
    put(root, t, "batch-processing", b"\x01" + patch(8212, struct.pack("<i", 4))
        + patch(8256, struct.pack("<i", 7)) + patch(8220, struct.pack("<i", 31)))
    put(root, t, "batch-completed", b"\x01" + patch(8212, struct.pack("<i", 5))
        + patch(8248, struct.pack("<q", 1110186301)))
    put(root, t, "job-batch-index", b"\x00" + patch(8260, struct.pack("<i", 9999)))
    put(root, t, "control-count", b"\x02" + patch(88, struct.pack("<i", 9999)))
    put(root, t, "control-swapped", b"\x02" + patch(0, b"\x00\x00\x00\x01")
        + patch(88, struct.pack(">i", 20)))
    put(root, t, "long-name", b"\x00" + struct.pack("<HB", 8, 0) + b"A")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: fuzz_seeds.py SEED_ROOT")
    root = sys.argv[1]
    ofc_seeds(root)
    net_seeds(root)
    tkx_seeds(root)
    base_seeds(root)
    job_seeds(root)


if __name__ == "__main__":
    main()
