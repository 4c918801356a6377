# SPDX-License-Identifier: MIT
"""How often --detect is right, on the documents the letter-pair model was
not built from, cut into windows of each length and whole; and the same
for the general detectors people reach for, on a sample of the same
windows. Run by bench/detection_accuracy.sh, which fetches the text,
builds the programs and installs the peers.

    python3 bench/detection_accuracy.py ROOT BUILD [--apart APART] [--peers N] [--windows N] [--raw FILE]

ROOT is the folder tools/russian_text/fetch.sh unpacked the packages into,
BUILD the build folder (detect_windows and the programs), and APART the
folder tools/russian_text/fetch_apart.sh unpacked its packages into: help
and handbooks of another kind than the model's sources, all measured, in
the categories named "apart". Windows are of two kinds, side by side: dense
ones, of which at least half the bytes are past ASCII, and ones as files
come, any window with a byte past ASCII; each taken at a random place (the
same places on every run). In KOI8-U and CP1125, a window counts only
where it holds one of their own Ukrainian letters, where the bytes tell
them from KOI8-R and CP866. Whole files are every document with a byte
past ASCII. Then the share of files called
mixed, by the size of one block in the other code page (in letters, bytes
past ASCII) put at a random line start of a file of running text in one
code page, at each file size; and of the same files without the block.
Last, the share of MacCyrillic windows taken for CP866 or KOI8-R among
those that read differently in the two, as windows of capitals alone do
not."""

import argparse
import os
import random
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools",
                                "russian_text"))
import corpus  # noqa: E402

LENGTHS = [8, 16, 32, 64, 128, 256, 1024]
VERDICTS = ["CP866", "KOI8-R", "ASCII", "mixed", "unsure", "other"]


def project_table(build):
    """This project's CP866 to KOI8-R table, as the program applies it."""
    every = bytes(range(256))
    out = subprocess.run([os.path.join(build, "cp866-to-koi8r")], input=every,
                         stdout=subprocess.PIPE, check=True).stdout
    return bytes.maketrans(every, out)


def box_table(words, rng):
    """A CP866 table drawn with box characters, a few words in each cell, as
    DOS programs printed them."""
    columns = rng.randint(2, 4)
    width = rng.randint(8, 16)
    rows = rng.randint(2, 6)
    lines = ["╔" + "╦".join("═" * width for _ in range(columns)) + "╗"]
    for r in range(rows):
        cells = []
        for _ in range(columns):
            cell = ""
            while True:
                w = rng.choice(words)
                if len(cell) + len(w) + 1 > width:
                    break
                cell += " " + w
            cells.append(cell.ljust(width)[:width])
        lines.append("║" + "║".join(cells) + "║")
        if r + 1 < rows:
            lines.append("╟" + "╫".join("─" * width for _ in range(columns)) + "╢")
    lines.append("╚" + "╩".join("═" * width for _ in range(columns)) + "╝")
    return "\r\n".join(lines) + "\r\n"


def with_dos_ends(data):
    """CRLF line ends and a final ^Z, as DOS editors saved files."""
    return data.replace(b"\n", b"\r\n") + b"\x1a"


# The bytes of KOI8-U's and CP1125's own Ukrainian letters (і ї є ґ and
# their capitals), which KOI8-R has as box drawing and CP866 as Ў ў ° ∙.
OWN_LETTERS = {"KOI8-U": set(b"\xa4\xa6\xa7\xad\xb4\xb6\xb7\xbd"),
               "CP1125": set(range(0xF6, 0xFA))}


def as_written(texts, encoding):
    """Each text in `encoding` with every letter it has, and '?' for any it
    lacks."""
    return [t.encode(encoding, errors="replace") for t in texts]


def other_code_pages(ru, uk):
    """Yields (category, truth, named, documents) for the other Cyrillic code
    pages: Russian in those Russian is written in, Ukrainian in KOI8-U and
    CP1125."""
    yield "Windows-1251", "other", "WINDOWS-1251", [corpus.encode(t, "cp1251") for t in ru]
    yield "ISO-8859-5", "other", "ISO-8859-5", [corpus.encode(t, "iso8859_5") for t in ru]
    yield "MacCyrillic", "other", "MACCYRILLIC", [corpus.encode(t, "mac_cyrillic") for t in ru]
    yield "CP855", "other", "CP855", [corpus.encode(t, "cp855") for t in ru]
    yield "KOI8-U Ukrainian", "other", "KOI8-U", as_written(uk, "koi8_u")
    yield "CP1125 Ukrainian", "other", "CP1125", as_written(uk, "cp1125")


def categories(root, build, rng, apart):
    """Yields (category, truth, named, documents as bytes) for every
    category; `named` is the name an other text is to be named by, or
    None."""
    table = project_table(build)
    held = {"ru": [], "uk": [], "de": [], "fr": []}
    for name, language, text in corpus.documents(root):
        if corpus.held_out(name):
            held[language].append(text)
    ru = held["ru"]
    cp866 = [corpus.encode(t, "cp866") for t in ru]
    yield "CP866", "CP866", None, cp866
    yield "CP866, CRLF and ^Z", "CP866", None, [with_dos_ends(d) for d in cp866]
    yield "KOI8-R by position", "KOI8-R", None, [d.translate(table) for d in cp866]
    yield "KOI8-R by glyph", "KOI8-R", None, [corpus.encode(t, "koi8_r") for t in ru]
    yield "CP866 ALL-CAPS", "CP866", None, [corpus.encode(t.upper(), "cp866") for t in ru]
    yield "KOI8-R ALL-CAPS", "KOI8-R", None, [corpus.encode(t.upper(), "koi8_r") for t in ru]
    yield "CP866 Ukrainian", "CP866", None, [corpus.encode(t, "cp866") for t in held["uk"]]
    words = [w for t in ru[:200] for w in t.split() if w.isalpha() and not w.isascii()]
    boxes = ["".join(box_table(words, rng) for _ in range(rng.randint(1, 3))) for _ in range(400)]
    yield "CP866 box tables", "CP866", None, [corpus.encode(b, "cp866") for b in boxes]
    yield "KOI8-R box tables", "KOI8-R", None, [corpus.encode(b, "cp866").translate(table)
                                                for b in boxes]
    yield from other_code_pages(ru, held["uk"])
    yield "UTF-8", "other", "UTF-8", [t.encode("utf-8") for t in ru]
    latin = held["de"] + held["fr"]
    yield "Latin-1", "other", "ISO-8859-1", [corpus.encode(t, "latin-1") for t in latin]
    yield "CP850", "other", "CP850", [corpus.encode(t, "cp850") for t in latin]
    if apart is None:
        return
    far = {"ru": [], "uk": []}
    for _, language, text in corpus.apart_documents(apart):
        far[language].append(text)
    yield "apart: CP866", "CP866", None, [corpus.encode(t, "cp866") for t in far["ru"]]
    yield "apart: KOI8-R", "KOI8-R", None, [corpus.encode(t, "koi8_r") for t in far["ru"]]
    yield "apart: CP866 Ukrainian", "CP866", None, [corpus.encode(t, "cp866") for t in far["uk"]]
    for name, truth, named, documents in other_code_pages(far["ru"], far["uk"]):
        yield "apart: " + name, truth, named, documents


def binaries(build):
    """Files that are not text: the programs, and compressed manual pages."""
    found = [os.path.join(build, p) for p in ("cp866-to-koi8r", "koi8r-to-cp866", "detect_windows")]
    for top, _, files in os.walk("/usr/share/man/man1"):
        found += [os.path.join(top, f) for f in sorted(files) if f.endswith(".gz")][:300]
    out = []
    for path in found:
        with open(path, "rb") as f:
            out.append(f.read())
    return out


def running_windows(documents, length, count, rng, dense=True, own=None):
    """`count` windows of `length` bytes: dense ones, of which at least half
    are past ASCII, or, where not `dense`, any with a byte past ASCII; with
    `own`, only those holding one of its bytes."""
    usable = [d for d in documents if len(d) >= length]
    out = []
    tries = 0
    while usable and len(out) < count and tries < count * 200:
        tries += 1
        d = rng.choice(usable)
        at = rng.randrange(len(d) - length + 1)
        w = d[at:at + length]
        if own is not None and not any(b in own for b in w):
            continue
        upper = sum(b >= 0x80 for b in w)
        if (2 * upper >= length) if dense else upper > 0:
            out.append(w)
    return out


def mixed_files(cp866_docs, table, rng, count):
    """CP866 documents with one paragraph of 10-30 % of them turned into
    KOI8-R, and the same documents left pure."""
    mixed, pure = [], []
    usable = [d for d in cp866_docs if len(d) >= 2048 and sum(b >= 0x80 for b in d) * 4 >= len(d)]
    for d in rng.sample(usable, min(count, len(usable))):
        share = rng.uniform(0.10, 0.30)
        length = int(len(d) * share)
        at = rng.randrange(len(d) - length + 1)
        # The paragraph starts and ends at line ends, as a pasted one does.
        start = d.rfind(b"\n", 0, at) + 1
        end = d.find(b"\n", at + length)
        end = len(d) if end < 0 else end + 1
        mixed.append(d[:start] + d[start:end].translate(table) + d[end:])
        pure.append(d)
    return mixed, pure


# MacCyrillic has CP866's capitals at CP866's bytes, so that a window of
# capitals alone is the same text in both and converts alike; the bytes
# they read differently are those from 0xA0 on.
MAC_CYRILLIC_OWN = set(range(0xA0, 0x100))


def mac_cyrillic_read_differently(build, documents, count, rng):
    """Rows of the share of MacCyrillic windows taken for CP866 or KOI8-R,
    dense and as files come, of the windows that read differently in
    MacCyrillic and in CP866 (a byte from 0xA0 on), for each category."""
    rows = []
    for name, docs in documents:
        for length in LENGTHS:
            cells = []
            for dense in (True, False):
                texts = running_windows(docs, length, count, rng, dense=dense,
                                        own=MAC_CYRILLIC_OWN)
                verdicts = [r[0] for r in judge(build, texts)]
                taken = sum(v in ("CP866", "KOI8-R") for v in verdicts)
                cells.append("%d | %s" % (len(texts), percent(taken, len(texts))))
            rows.append("| %s | %d | %s |" % (name, length, " | ".join(cells)))
    return rows


BLOCK_LETTERS = [10, 20, 40, 100, 400]
ASCII = bytes(range(0x80))
FILE_SIZES = [1024, 16 * 1024, 1024 * 1024]


def foreign_block(documents, letters, rng):
    """`letters` bytes past ASCII and what lies between them, from a line
    start of one of `documents`."""
    while True:
        d = rng.choice(documents)
        at = d.rfind(b"\n", 0, rng.randrange(len(d))) + 1
        count, end = 0, at
        while end < len(d) and count < letters:
            count += d[end] >= 0x80
            end += 1
        if count == letters:
            return d[at:end]


def host_file(whole, size, rng):
    """`size` bytes of running text cut from `whole`, the held-out documents
    one after another, with at least one byte in eight past ASCII, so that
    the file has letters of its own code page to tell it by."""
    while True:
        at = rng.randrange(len(whole) - size)
        h = whole[at:at + size]
        if len(h.translate(None, ASCII)) * 8 >= size:
            return h


def mixed_by_block(build, cp866_docs, table, rng, count, sizes):
    """Rows of the share of files called mixed, by block size and file size,
    both ways: KOI8-R blocks in CP866 files and CP866 blocks in KOI8-R."""
    dense = [d for d in cp866_docs if sum(b >= 0x80 for b in d) * 4 >= len(d)]
    ways = (("CP866 with a KOI8-R block", dense, lambda t: t, lambda t: t.translate(table)),
            ("KOI8-R with a CP866 block", dense, lambda t: t.translate(table), lambda t: t))
    rows = []
    for way, docs, host_code, block_code in ways:
        whole = host_code(b"".join(docs))
        # As many times over as the largest file needs, from anywhere in it.
        whole *= 1 + 2 * max(sizes) // len(whole)
        for size in sizes:
            # Fewer of the larger files, so that each size takes about as long.
            n = count if size <= 16 * 1024 else max(10, count * 192 * 1024 // size)
            hosts = [host_file(whole, size, rng) for _ in range(n)]
            pure = [r[0] for r in judge(build, hosts)]
            cells = ["%s" % percent(sum(v == "mixed" for v in pure), n)]
            for letters in BLOCK_LETTERS:
                texts = []
                for h in hosts:
                    block = block_code(foreign_block(docs, letters, rng))
                    at = h.rfind(b"\n", 0, rng.randrange(len(h))) + 1
                    texts.append(h[:at] + block + h[at:])
                verdicts = [r[0] for r in judge(build, texts)]
                cells.append(percent(sum(v == "mixed" for v in verdicts), n))
            rows.append("| %s | %s | %d | %s |" % (way, size_name(size), n, " | ".join(cells)))
    return rows


def size_name(size):
    return "%d MiB" % (size >> 20) if size >= 1 << 20 else "%d KiB" % (size >> 10)


def judge(build, texts):
    """The verdicts of detect_windows on `texts`, with the tally's figures."""
    records = b"".join(struct.pack("<I", len(t)) + t for t in texts)
    out = subprocess.run([os.path.join(build, "detect_windows")], input=records,
                         stdout=subprocess.PIPE, check=True).stdout.decode()
    return [line.split() for line in out.splitlines()]


# Each peer's answer as CP866, KOI8-R or something else. CP1125, the
# Ukrainian DOS code page, has CP866's Russian letters where CP866 has them,
# so a peer that names it is taken to mean CP866.
def peer_name(answer):
    a = answer.strip().lower().replace("_", "-")
    if a in ("cp866", "ibm866", "866", "ibm/ms code page 866", "cp-866", "cp1125"):
        return "CP866"
    if a in ("koi8-r", "koi8r"):
        return "KOI8-R"
    if a in ("", "none", "???", "unknown", "binary", "unknown-8bit"):
        return "unsure"
    return "other:" + a


def run_peer_batch(command, paths):
    out = subprocess.run(command + paths, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return out.stdout.decode(errors="replace").splitlines()


def peers(texts, workdir):
    """Each installed peer's answer for each text, by name."""
    paths = []
    for i, t in enumerate(texts):
        p = os.path.join(workdir, "w%06d" % i)
        with open(p, "wb") as f:
            f.write(t)
        paths.append(p)
    answers = {}
    if subprocess.run(["sh", "-c", "command -v enca"], stdout=subprocess.DEVNULL).returncode == 0:
        lines = run_peer_batch(["enca", "-L", "ru", "-i"], paths)
        answers["enca"] = [peer_name(line.split(": ", 1)[-1]) for line in lines]
    if subprocess.run(["sh", "-c", "command -v uchardet"], stdout=subprocess.DEVNULL).returncode == 0:
        lines = run_peer_batch(["uchardet"], paths)
        answers["uchardet"] = [peer_name(line.split(": ", 1)[-1]) for line in lines]
    lines = run_peer_batch(["file", "-b", "--mime-encoding"], paths)
    answers["file"] = [peer_name(line) for line in lines]
    try:
        import chardet
        answers["chardet"] = [peer_name(chardet.detect(t)["encoding"] or "") for t in texts]
    except ImportError:
        pass
    try:
        import charset_normalizer
        found = []
        for t in texts:
            best = charset_normalizer.from_bytes(t).best()
            found.append(peer_name(best.encoding if best is not None else ""))
        answers["charset_normalizer"] = found
    except ImportError:
        pass
    for p in paths:
        os.unlink(p)
    for name in list(answers):
        if len(answers[name]) != len(texts):
            answers[name] = None
    return answers


def shares(truth, verdicts, named=None, names=None):
    """n, right, swapped, unsure, taken and named: right where the verdict
    is the truth, and for other also named as `named` where it is given."""
    n = len(verdicts)
    if n == 0:
        return 0, 0, 0, 0, 0, 0
    right = sum(v == truth for v in verdicts)
    swapped = sum({"CP866": "KOI8-R", "KOI8-R": "CP866"}.get(truth) == v for v in verdicts)
    unsure = sum(v == "unsure" for v in verdicts)
    taken = sum(v in ("CP866", "KOI8-R") for v in verdicts)
    told = sum(1 for v, m in zip(verdicts, names or []) if v == "other" and m == named)
    return n, right, swapped, unsure, taken, told


def percent(part, whole):
    return "%.3f" % (100.0 * part / whole) if whole else "-"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("build")
    parser.add_argument("--windows", type=int, default=20000)
    parser.add_argument("--peers", type=int, default=300)
    parser.add_argument("--raw")
    parser.add_argument("--apart", help="the folder fetch_apart.sh unpacked its packages into")
    parser.add_argument("--mixed-files", type=int, default=1000,
                        help="files of each block and file size up to 16 KiB, fewer above")
    parser.add_argument("--largest-mib", type=int, default=1,
                        help="the largest file size of the mixed files, in MiB (1 or 64)")
    args = parser.parse_args()
    rng = random.Random(866)
    raw = open(args.raw, "w") if args.raw else None
    table = project_table(args.build)
    print("Windows per length, kind and category: %d for --detect, the first %d of the dense"
          " ones for the peers." % (args.windows, args.peers))
    print("Shares in %; 'taken' is the share called CP866 or KOI8-R, 'named' the share of an"
          " other code page's windows named by it. Dense: at least half the bytes past ASCII;"
          " as files come: any byte past ASCII.\n")
    print("| category | length | dense: n | right | swapped | unsure | taken | named |"
          " as files come: n | right | swapped | unsure | taken | named | peers (dense):"
          " right / swapped |")
    print("|---" * 15 + "|")
    cp866_docs = None
    apart_docs = None
    mac_cyrillic_docs = []
    workdir = tempfile.mkdtemp()
    for name, truth, named, documents in categories(args.root, args.build, rng, args.apart):
        if name == "CP866":
            cp866_docs = documents
        if name == "apart: CP866":
            apart_docs = documents
        if name in ("MacCyrillic", "apart: MacCyrillic"):
            mac_cyrillic_docs.append((name, documents))
        own = OWN_LETTERS.get(named)
        for length in LENGTHS + ["whole"]:
            cells = []
            sample = []
            for dense in (True, False):
                if length == "whole":
                    texts = [d for d in documents if any(b >= 0x80 for b in d)] if dense else []
                else:
                    texts = running_windows(documents, length, args.windows, rng,
                                            dense=dense, own=own)
                if dense:
                    sample = texts[:args.peers]
                results = judge(args.build, texts)
                verdicts = [r[0] for r in results]
                if raw:
                    for r in results:
                        raw.write("%s\t%s\t%s\t%s\t%s\n" % (
                            name, truth, length, "dense" if dense else "as files come",
                            " ".join(r)))
                n, right, swapped, unsure, taken, told = shares(
                    truth, verdicts, named, [r[-1] for r in results])
                cells.append("%d | %s | %s | %s | %s | %s" % (
                    n, percent(right, n) if truth != "other" else "-", percent(swapped, n),
                    percent(unsure, n), percent(taken, n),
                    percent(told, n) if named else "-"))
            peer_text = ""
            if args.peers and sample:
                for peer, found in sorted(peers(sample, workdir).items()):
                    if found is None:
                        continue
                    s = shares(truth, found)
                    shown = (percent(s[4], s[0]) if truth == "other"
                             else percent(s[1], s[0]) + " / " + percent(s[2], s[0]))
                    peer_text += "%s %s; " % (peer, shown)
            print("| %s | %s | %s | %s | %s |" % (name, length, cells[0], cells[1],
                                                 peer_text.rstrip("; ")))
            sys.stdout.flush()
    mixed, pure = mixed_files(cp866_docs, table, rng, 1000)
    for name, texts, truth in (("mixed, 10-30 % KOI8-R", mixed, "mixed"),
                               ("the same files, pure", pure, "CP866")):
        verdicts = [r[0] for r in judge(args.build, texts)]
        n = len(verdicts)
        print("| %s | whole | %d | %s | - | %s | called mixed: %s | - | | | | | | | |" % (
            name, n, percent(sum(v == truth for v in verdicts), n),
            percent(sum(v == "unsure" for v in verdicts), n),
            percent(sum(v == "mixed" for v in verdicts), n)))
    sizes = FILE_SIZES + ([args.largest_mib << 20] if args.largest_mib > 1 else [])
    print("\nFiles called mixed, by the letters of one block in the other code page put at a"
          " random line start (in %), and of the same files without it:\n")
    print("| files | size | n | pure, called mixed | " +
          " | ".join("%d letters" % n for n in BLOCK_LETTERS) + " |")
    print("|---" * (4 + len(BLOCK_LETTERS)) + "|")
    for row in mixed_by_block(args.build, cp866_docs, table, rng, args.mixed_files, sizes):
        print(row)
        sys.stdout.flush()
    if apart_docs:
        for row in mixed_by_block(args.build, apart_docs, table, rng, args.mixed_files, sizes):
            print(row.replace("| CP866 with", "| apart: CP866 with").replace(
                "| KOI8-R with", "| apart: KOI8-R with"))
            sys.stdout.flush()
    print()
    bins = binaries(args.build)
    for length in [8, 64, 1024, "whole"]:
        texts = bins if length == "whole" else running_windows(bins, length, args.windows, rng, False)
        verdicts = [r[0] for r in judge(args.build, texts)]
        n, _, _, unsure, taken, _ = shares("other", verdicts)
        print("| binaries | %s | %d | - | - | %s | %s | - | | | | | | | |" % (
            length, n, percent(unsure, n), percent(taken, n)))
    print("\nMacCyrillic windows that read differently from CP866 (a byte from 0xA0 on),"
          " taken for CP866 or KOI8-R (in %):\n")
    print("| category | length | dense: n | taken | as files come: n | taken |")
    print("|---" * 6 + "|")
    # A generator of its own, so that the windows above stay as they were.
    for row in mac_cyrillic_read_differently(args.build, mac_cyrillic_docs, args.windows,
                                             random.Random(8660)):
        print(row)


if __name__ == "__main__":
    main()
