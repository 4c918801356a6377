# SPDX-License-Identifier: MIT
"""Builds src/detection/letter_pairs.inc, the letter-pair statistics that
--detect and --guard judge text by, from the half of the documents that
corpus.held_out() does not keep for the benchmark.

    python3 tools/russian_text/build_letter_pairs.py ROOT > src/detection/letter_pairs.inc

ROOT is the folder tools/russian_text/fetch.sh printed. The output is the
same for the same packages: nothing is random.

The model is a chain over classes of characters: the 33 Russian letters and
one class for the Ukrainian and Belarusian letters CP866 has (Є Ї Ў) and Ґ, each
without its case, a Latin letter, a digit, a gap (space, punctuation, line
ends), box drawing and other signs. It gives, in 1/16 of a natural
logarithm, how much likelier each class is after each other in Russian text
than a byte picked at random; the case of a letter is scored apart, by what
came before it."""

import math
import textwrap
import sys
import os
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402

RUSSIAN = "абвгдежзийклмнопрстуфхцчшщъыьэюяё"
EXTRA = "єїўґ"
# A letter the documents hold only as its fallback (corpus._FALLBACK), so
# that it has no pairs of its own, read as the Russian letter whose place
# it takes in Ukrainian and Belarusian words (ні, ві as ни, ви).
AS_RUSSIAN = {"і": "и"}
# The classes without case: each Russian letter, one for EXTRA, then these.
LETTERS = len(RUSSIAN) + 1
LATIN, DIGIT, GAP, BOX, SIGN = range(LETTERS, LETTERS + 5)
FOLDED = SIGN + 1
# The classes of bytes: a small letter's class is its folded one, a
# capital's that plus LETTERS, any other's its folded one plus LETTERS; then
# one for a control byte that text does not hold.
CONTROL = FOLDED + LETTERS
BYTE_CLASSES = CONTROL + 1
SCALE = 16  # scores in 1/16 of a natural logarithm


def folded_class(c):
    low = AS_RUSSIAN.get(c.lower(), c.lower())
    if low in RUSSIAN:
        return RUSSIAN.index(low)
    if low in EXTRA:
        return len(RUSSIAN)
    if c.isascii():
        if c.isalpha():
            return LATIN
        if c.isdigit():
            return DIGIT
        return GAP
    if "\u2500" <= c <= "\u259f":
        return BOX
    return SIGN


def letter_case(c):
    """0 for a lower-case letter, 1 for a capital, None for any other."""
    if folded_class(c) < LETTERS:
        return 1 if c != c.lower() else 0
    return None


def byte_classes(encoding):
    """The class of each byte read in `encoding` (see BYTE_CLASSES); TAB,
    LF, FF, CR, ^Z and ESC are gaps, the other control bytes CONTROL."""
    out = []
    for b in range(256):
        c = bytes([b]).decode(encoding, errors="replace")
        if b < 0x20 or b == 0x7F:
            out.append(GAP + LETTERS if c in "\t\n\f\r\x1a\x1b" else CONTROL)
            continue
        f = folded_class(c)
        if encoding in ("koi8_r", "koi8_u") and 0x80 <= b < 0xC0 and f >= LETTERS:
            # KOI8-R's pseudographics and signs, where a conversion by
            # position puts CP866's box drawing and signs.
            f = BOX
        if f < LETTERS:
            out.append(f + LETTERS * letter_case(c))
        else:
            out.append(f + LETTERS)
    return out


# The vowels among RUSSIAN, and the class of EXTRA, whose letters (є ї) are
# vowels too: Belarusian writes ў only after one of them.
VOWELS = "аеиоуыэюяё"


def vowel_classes():
    """1 for each folded letter class that is a vowel, else 0."""
    return [1 if i == len(RUSSIAN) or RUSSIAN[i] in VOWELS else 0 for i in range(LETTERS)]


# The sides a box-drawing glyph's lines leave it by, as bits.
LEFT_ARM, RIGHT_ARM = 1, 2


def box_arms(encoding):
    """For each byte read in `encoding` as a corner or junction of a frame,
    the sides a line of it goes on to, by the glyph's Unicode name:
    LEFT_ARM, RIGHT_ARM or both (HORIZONTAL); none for any other byte, a
    line alone (─ ═ │ ║) among them, which may end anywhere."""
    out = []
    for b in range(256):
        c = bytes([b]).decode(encoding, errors="replace")
        arms = 0
        name = unicodedata.name(c, "")
        if "\u2500" <= c <= "\u257f" and any(w in name for w in ("UP", "DOWN", "VERTICAL")):
            if "LEFT" in name or "HORIZONTAL" in name:
                arms |= LEFT_ARM
            if "RIGHT" in name or "HORIZONTAL" in name:
                arms |= RIGHT_ARM
        out.append(arms)
    return out


# The code pages read only over the look at a file's first letters, besides
# the three every byte is read in, by their names in C++ and in Python.
LOOK_CODE_PAGES = [("iso8859_5", "iso8859_5"), ("mac_cyrillic", "mac_cyrillic"),
                   ("cp855", "cp855"), ("koi8u", "koi8_u"), ("cp1125", "cp1125")]
# The Latin code pages, whose bytes past 0x7F are told by their kind alone.
LATIN_CODE_PAGES = [("latin1", "latin_1"), ("cp850", "cp850")]
OTHER_KIND, SMALL_KIND, CAPITAL_KIND, UPPER_SMALL_KIND, UPPER_CAPITAL_KIND, UPPER_SIGN_KIND = range(6)


def latin_kinds(encoding):
    """The kind of each byte read in a Latin code page: an ASCII small letter
    or capital, a small letter or capital past 0x7F, any other byte past
    0x7F (a sign, box drawing, a control), or anything else."""
    out = []
    for b in range(256):
        c = bytes([b]).decode(encoding, errors="replace")
        letter = c.isalpha() and c.lower() != c.upper()
        if b < 0x80:
            out.append(OTHER_KIND if not letter else SMALL_KIND if c.islower() else CAPITAL_KIND)
        elif letter:
            out.append(UPPER_SMALL_KIND if c.islower() else UPPER_CAPITAL_KIND)
        else:
            out.append(UPPER_SIGN_KIND)
    return out


def bytes_in_class():
    """How many byte values fall in each folded class, on average over CP866
    and KOI8-R: a letter in one case is one byte value."""
    n = [0.0] * FOLDED
    for enc in ("cp866", "koi8_r"):
        for c in byte_classes(enc):
            if c < 2 * LETTERS:
                n[c % LETTERS] += 0.5
            elif c != CONTROL:
                n[c - LETTERS] += 0.5
    return [v / 2 if i < LETTERS else v for i, v in enumerate(n)]


def count(root):
    pairs = [[0] * FOLDED for _ in range(FOLDED)]
    cases = [[0, 0] for _ in range(3)]  # after: not a letter, lower, capital
    documents = 0
    for name, language, text in corpus.documents(root):
        if language not in ("ru", "uk") or corpus.held_out(name):
            continue
        documents += 1
        text = corpus.encode(text, "cp866").decode("cp866")
        prev, prev_case = GAP, None
        for c in text:
            cur = folded_class(c)
            pairs[prev][cur] += 1
            case = letter_case(c)
            if case is not None:
                cases[0 if prev_case is None else 1 + prev_case][case] += 1
            prev, prev_case = cur, case
    return pairs, cases, documents


# Box drawing and signs hardly occur in the documents, but tables and menus
# drawn with them do in DOS files. Their chances are set here: a box
# character mostly follows one or a gap, and is hardly ever written between
# letters; a sign (° № ■) is rare anywhere.
BOX_AFTER = {GAP: 0.05, DIGIT: 0.005, LATIN: 0.002}
BOX_AFTER_LETTER = 0.0005
SIGN_AFTER = 0.002
AFTER_BOX = {BOX: 0.4, GAP: 0.5}


def chances(pairs):
    total = sum(map(sum, pairs))
    unigram = [sum(pairs[p][c] for p in range(FOLDED)) / total for c in range(FOLDED)]
    prior = 50.0  # Dirichlet smoothing towards the unigram
    rows = []
    for p in range(FOLDED):
        row_total = sum(pairs[p])
        row = [(pairs[p][c] + prior * unigram[c]) / (row_total + prior) for c in range(FOLDED)]
        if p == SIGN:
            row = list(rows[GAP]) if len(rows) > GAP else row
        rows.append(row)
    rows[SIGN] = list(rows[GAP])
    for p in range(FOLDED):
        row = rows[p]
        if p == BOX:
            rest = 1 - sum(AFTER_BOX.values())
            others = sum(row[c] for c in range(FOLDED) if c not in AFTER_BOX)
            row = [AFTER_BOX[c] if c in AFTER_BOX else row[c] * rest / others
                   for c in range(FOLDED)]
        else:
            fixed = {BOX: BOX_AFTER.get(p, BOX_AFTER_LETTER), SIGN: SIGN_AFTER}
            rest = 1 - sum(fixed.values())
            others = sum(row[c] for c in range(FOLDED) if c not in fixed)
            row = [fixed[c] if c in fixed else row[c] * rest / others for c in range(FOLDED)]
        rows[p] = row
    return rows


# The packages the model is built from, of those fetch.sh fetches.
MODEL_PACKAGES = ["manpages-ru", "manpages-ru-dev", "manpages-uk", "fortunes-ru", "debian-faq-ru"]


def package_versions(root):
    """MODEL_PACKAGES with the versions of the .deb files fetch.sh left in
    the folder beside `root`."""
    debs = os.path.join(os.path.dirname(os.path.abspath(root)), "debs")
    names = sorted(os.listdir(debs)) if os.path.isdir(debs) else []
    shown = []
    for p in MODEL_PACKAGES:
        version = next((n.split("_")[1] for n in names if n.split("_")[0] == p), "?")
        shown.append("%s %s" % (p, version))
    return ", ".join(shown)


def wrapped_comment(text):
    """`text` as lines of a C++ comment of at most 77 characters."""
    return "\n".join(textwrap.wrap(text, 77, initial_indent="// ", subsequent_indent="// "))


def main():
    root = sys.argv[1]
    pairs, cases, documents = count(root)
    rows = chances(pairs)
    n = bytes_in_class()
    score = [[round(SCALE * (math.log(rows[p][c]) + math.log(256 / n[c])))
              for c in range(FOLDED)] for p in range(FOLDED)]
    # A capital after a small letter is rare in Russian, but common in a
    # text read in the wrong code page; it costs no more than a rare pair,
    # so that one odd word cannot outweigh a line.
    case_score = [[max(-4 * SCALE, round(SCALE * math.log((cases[p][c] + 1) / (sum(cases[p]) + 2))))
                   for c in range(2)] for p in range(3)]
    # Headings and whole texts in capitals are common in DOS files: a
    # capital after a capital costs no more than a small letter after a
    # small one.
    case_score[2][1] = case_score[1][0]
    out = sys.stdout
    out.write("// SPDX-License-Identifier: MIT\n")
    out.write("// Generated by tools/russian_text/build_letter_pairs.py from %d documents,\n"
              "// the half that corpus.py does not hold out, of Debian's packages\n"
              "%s.\n"
              "// Do not edit; run the script (tools/russian_text/check_model.sh checks\n"
              "// that it gives this file).\n" % (documents, wrapped_comment(package_versions(root))))
    out.write("// clang-format off\n")
    out.write("// The classes of the byte tables: a small letter's is its folded class (the\n"
              "// 33 Russian letters, then Є Ї Ў Ґ as one; І is read as И), a capital's\n"
              "// that plus letter_class_count, any other's its folded class plus\n"
              "// letter_class_count, and a control byte that text does not hold is\n"
              "// control_class, which has no folded class: it breaks words as a gap does.\n"
              "// Scores are in 1/score_per_nat of a natural logarithm.\n")
    for name, value in (("letter_class_count", LETTERS), ("latin_class", LATIN + LETTERS),
                        ("digit_class", DIGIT + LETTERS), ("gap_class", GAP + LETTERS),
                        ("box_drawing_class", BOX + LETTERS), ("sign_class", SIGN + LETTERS),
                        ("control_class", CONTROL), ("byte_class_count", BYTE_CLASSES),
                        ("folded_class_count", FOLDED), ("score_per_nat", SCALE)):
        out.write("inline constexpr int %s = %d;\n" % (name, value))
    for label, enc in [("cp866", "cp866"), ("koi8r", "koi8_r"), ("cp1251", "cp1251")] + LOOK_CODE_PAGES:
        out.write("inline constexpr unsigned char %s_byte_class[256] = {\n" % label)
        cls = byte_classes(enc)
        for i in range(0, 256, 16):
            out.write("    " + ", ".join("%2d" % v for v in cls[i:i + 16]) + ",\n")
        out.write("};\n")
    out.write("// The kinds of the Latin code pages' bytes: 0 none of these, 1 an ASCII small\n"
              "// letter, 2 an ASCII capital, 3 a small letter past 0x7F, 4 a capital past\n"
              "// 0x7F, 5 any other byte past 0x7F.\n")
    for label, enc in LATIN_CODE_PAGES:
        out.write("inline constexpr unsigned char %s_byte_kind[256] = {\n" % label)
        kinds = latin_kinds(enc)
        for i in range(0, 256, 32):
            out.write("    " + ", ".join("%d" % v for v in kinds[i:i + 32]) + ",\n")
        out.write("};\n")
    out.write("// For each folded letter class, 1 where it is a vowel (Belarusian writes\n"
              "// \u045e only after one).\n")
    out.write("inline constexpr unsigned char vowel_class[letter_class_count] = {\n")
    out.write("    " + ", ".join("%d" % v for v in vowel_classes()) + ",\n")
    out.write("};\n")
    out.write("// The sides the lines of a corner or junction of a frame go on to, as CP866\n"
              "// and KOI8-R draw the byte: left_arm, right_arm, both, or none.\n")
    out.write("inline constexpr unsigned char left_arm = %d;\n" % LEFT_ARM)
    out.write("inline constexpr unsigned char right_arm = %d;\n" % RIGHT_ARM)
    for label, enc in (("cp866", "cp866"), ("koi8r", "koi8_r")):
        out.write("inline constexpr unsigned char %s_box_arms[256] = {\n" % label)
        arms = box_arms(enc)
        for i in range(0, 256, 32):
            out.write("    " + ", ".join("%d" % v for v in arms[i:i + 32]) + ",\n")
        out.write("};\n")
    out.write("inline constexpr short folded_pair_score[folded_class_count][folded_class_count] = {\n")
    for row in score:
        out.write("    {" + ", ".join(str(v) for v in row) + "},\n")
    out.write("};\n")
    out.write("inline constexpr short letter_case_score[3][2] = {\n")
    for row in case_score:
        out.write("    {" + ", ".join(str(v) for v in row) + "},\n")
    out.write("};\n")
    out.write("// clang-format on\n")


if __name__ == "__main__":
    main()
