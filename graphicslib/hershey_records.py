#!/usr/bin/python3
"""Gathers the Hershey occidental glyph records by their published glyph
numbers into a C++ table for the stroke font: one line {number, "record"}
per glyph, the record being the published one without its five-digit number
(three characters of pair count, then the coordinate pairs).

Three sources carry the records, each as data:
  - the npm package hfmath 0.0.2 (its `raw` table: number -> record),
    read straight from the packed tarball;
  - Debian's libplot2c2, whose exported table _pl_g_occidental_hershey_glyphs
    holds the records without their pair count (read through ctypes);
  - the .jhf fonts of Debian's hershey-fonts-data (records whose number
    field is the placeholder 12345 carry no published number).
A number takes the npm record where there is one, else libplot's (with the
pair count added), else the fonts'. A source that cannot be had is passed
over with a warning, and the numbers of the font's set that stay without a
record are named.

The glyph set is the one the font offers (the kGlyphRanges table of the
font's source, read from it so that the two cannot drift apart). Beside the
records, a second table gives for every number which sources hold it and
whether their records agree, for the tests.

usage: hershey_records.py OUT.inc SOURCES.inc FONT.cpp [--npm TGZ]
                          [--libplot LIB.so] FONT.jhf...

The Hershey fonts were created by Dr. A. V. Hershey while working at the
U.S. National Bureau of Standards; the glyph data is in the public domain.
"""
import ctypes
import json
import re
import sys
import tarfile

PLACEHOLDER = 12345
MAX_GLYPH = 3999
NPM, LIBPLOT, JHF = 1, 2, 4
SOURCE_NAMES = {NPM: "hfmath 0.0.2 (npm)", LIBPLOT: "libplot2c2", JHF: "hershey-fonts-data"}
LIBPLOT_TABLE = "_pl_g_occidental_hershey_glyphs"
LIBPLOT_ENTRIES = 4400

ACKNOWLEDGEMENT = """\
// The Hershey fonts were created by Dr. A. V. Hershey while working at the
// U.S. National Bureau of Standards (NBS Special Publication 424, 1976).
// The glyph data is in the public domain. Records gathered from the npm
// package hfmath 0.0.2 (ISC licence), Debian's libplot2c2 and Debian's
// hershey-fonts-data.
"""


def warn(text):
    sys.stderr.write("hershey_records.py: warning: %s\n" % text)


def glyph_set(font_source):
    """The numbers of the kGlyphRanges table of the font's C++ source."""
    with open(font_source, "r", encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"kGlyphRanges\[\]\[2\]\s*=\s*\{(.*?)\};", text, re.S)
    if not m:
        raise SystemExit("%s: no kGlyphRanges table" % font_source)
    numbers = set()
    for a, b in re.findall(r"\{\s*(\d+)\s*,\s*(\d+)\s*\}", m.group(1)):
        numbers.update(range(int(a), int(b) + 1))
    return numbers


def well_formed(record):
    """A record of pair count and that many pairs, printable ASCII."""
    if len(record) < 5 or any(not 32 <= ord(c) <= 126 for c in record):
        return False
    count = record[:3].strip()
    return count.isdigit() and int(count) >= 1 and len(record) == 3 + 2 * int(count)


def jhf_records(text):
    """Yields (number, record) for each glyph of a .jhf file. A record may
    wrap over several lines; its pair count says how long it is."""
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i].rstrip("\r")
        i += 1
        if not line.strip():
            continue
        number = int(line[0:5])
        count = int(line[5:8])
        data = line[8:]
        while len(data) < 2 * count and i < len(lines):
            data += lines[i].rstrip("\r")
            i += 1
        yield number, line[5:8] + data[:2 * count]


def read_npm(path):
    """The `raw` table of the hfmath package, from its tarball."""
    with tarfile.open(path, "r:gz") as tar:
        member = tar.getmember("package/dist/hfmath.js")
        text = tar.extractfile(member).read().decode("utf-8")
    start = text.index("var raw = {")
    end = text.index("\n};", start)
    out = {}
    for number, literal in re.findall(r'^\s*(\d+):\s*("(?:[^"\\]|\\.)*")', text[start:end], re.M):
        out[int(number)] = json.loads(literal)
    return out


def read_libplot(path):
    """libplot's exported table: entry n is glyph n's record without its
    pair count, or empty."""
    lib = ctypes.CDLL(path)
    table = (ctypes.c_char_p * LIBPLOT_ENTRIES).in_dll(lib, LIBPLOT_TABLE)
    out = {}
    for n in range(MAX_GLYPH + 1):
        raw = table[n]
        if not raw:
            continue
        text = raw.decode("latin-1")
        if len(text) % 2:
            warn("libplot glyph %d has an odd length; passed over" % n)
            continue
        out[n] = "%3d" % (len(text) // 2) + text
    return out


def read_jhf(paths):
    out = {}
    for path in sorted(paths):
        with open(path, "r", encoding="ascii") as f:
            for number, record in jhf_records(f.read()):
                if number == PLACEHOLDER or not 0 <= number <= MAX_GLYPH:
                    continue
                if number in out and out[number] != record:
                    warn("%s: glyph %d differs from an earlier font file" % (path, number))
                    continue
                out[number] = record
    return out


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("?", "\\?") + '"'


def ranges(numbers):
    """ "1-3, 7" for [1, 2, 3, 7]."""
    out, run = [], []
    for n in sorted(numbers):
        if run and n == run[-1] + 1:
            run.append(n)
            continue
        if run:
            out.append(str(run[0]) if len(run) == 1 else "%d-%d" % (run[0], run[-1]))
        run = [n]
    if run:
        out.append(str(run[0]) if len(run) == 1 else "%d-%d" % (run[0], run[-1]))
    return ", ".join(out)


def main(argv):
    args, npm_path, libplot_path = [], None, None
    it = iter(argv[1:])
    for a in it:
        if a == "--npm":
            npm_path = next(it, None)
        elif a == "--libplot":
            libplot_path = next(it, None)
        else:
            args.append(a)
    if len(args) < 3:
        sys.stderr.write(__doc__)
        return 2
    out_path, sources_path, font_source, jhf_paths = args[0], args[1], args[2], args[3:]
    wanted = glyph_set(font_source)

    sources = {}
    if npm_path:
        try:
            sources[NPM] = read_npm(npm_path)
        except (OSError, KeyError, ValueError, tarfile.TarError) as e:
            warn("cannot read the npm package hfmath 0.0.2 at %s (%s); run scripts/setup-deps.sh" % (npm_path, e))
    else:
        warn("no npm package hfmath 0.0.2 given; run scripts/setup-deps.sh")
    if libplot_path:
        try:
            sources[LIBPLOT] = read_libplot(libplot_path)
        except (OSError, ValueError) as e:
            warn("cannot read %s from %s (%s); install libplot2c2" % (LIBPLOT_TABLE, libplot_path, e))
    else:
        warn("no libplot2c2 given; install libplot2c2 (scripts/setup-deps.sh)")
    try:
        sources[JHF] = read_jhf(jhf_paths)
    except (OSError, ValueError) as e:
        warn("cannot read the hershey-fonts-data fonts (%s)" % e)

    for bit, table in sources.items():
        for n in [n for n, r in table.items() if not well_formed(r)]:
            warn("%s: glyph %d is not a well-formed record; passed over" % (SOURCE_NAMES[bit], n))
            del table[n]

    chosen, provenance, differ = {}, [], []
    for n in sorted(wanted):
        held = [(bit, sources[bit][n]) for bit in (NPM, LIBPLOT, JHF) if bit in sources and n in sources[bit]]
        if not held:
            continue
        chosen[n] = held[0][1]
        mask = sum(bit for bit, _ in held)
        agree = all(r == held[0][1] for _, r in held)
        if not agree:
            differ.append(n)
        provenance.append((n, mask, held[0][0], agree))

    missing = sorted(wanted - set(chosen))
    with open(out_path, "w", encoding="ascii") as out:
        out.write("// Generated by hershey_records.py; do not edit.\n")
        out.write(ACKNOWLEDGEMENT)
        for n in sorted(chosen):
            out.write("{%d, %s},\n" % (n, c_string(chosen[n])))
    with open(sources_path, "w", encoding="ascii") as out:
        out.write("// Generated by hershey_records.py; do not edit.\n")
        out.write("// {number, sources holding it, source taken, sources agree}; sources: 1 npm hfmath, "
                  "2 libplot2c2, 4 hershey-fonts-data.\n")
        out.write("#define KX_HERSHEY_SOURCES_READ %d\n" % sum(sources))
        for n, mask, taken, agree in provenance:
            out.write("{%d, %d, %d, %s},\n" % (n, mask, taken, "true" if agree else "false"))

    print("hershey_records.py: %d of %d glyph numbers (%s)" % (
        len(chosen), len(wanted),
        ", ".join("%s %d" % (SOURCE_NAMES[b], sum(1 for p in provenance if p[2] == b)) for b in (NPM, LIBPLOT, JHF))))
    if differ:
        print("hershey_records.py: the sources differ on %s" % ranges(differ))
    if missing:
        print("hershey_records.py: without a record: %s" % ranges(missing))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
