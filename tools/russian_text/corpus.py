# SPDX-License-Identifier: MIT
"""The documents of Russian (and Ukrainian) text that the detection model is
built from and measured on, read from the Debian packages that fetch.sh
unpacks, with the split into the half the model learns from and the half it
is measured on, and the encodings the benchmark makes of them.

A document is one file as a user would have it: a manual page's source, a
fortune file, a page of the FAQ or a guide with its markup taken out."""

import codecs
import gzip
import html
import os
import re
import zlib

# Characters that neither CP866 nor KOI8-R has, replaced as a person writing
# in either would have typed them. Anything else they lack becomes '?'.
_FALLBACK = {
    "«": '"', "»": '"', "„": '"', "“": '"', "”": '"', "‘": "'", "’": "'",
    "—": "-", "–": "-", "‑": "-", "−": "-", "…": "...", "•": "*",
    "і": "i", "І": "I", "ґ": "г", "Ґ": "Г", "\u00ad": "", "\ufeff": "",
}


def _typed(c, encoding):
    typed = _FALLBACK.get(c, "?")
    try:
        typed.encode(encoding)
    except UnicodeEncodeError:
        return "?"
    return typed


def _fallback(error):
    bad = error.object[error.start:error.end]
    return "".join(_typed(c, error.encoding) for c in bad), error.end


codecs.register_error("dos_typist", _fallback)


def encode(text, encoding):
    """The text in `encoding`, with what it lacks typed as a person would."""
    return text.encode(encoding, errors="dos_typist")


def held_out(name):
    """Whether the document named `name` is kept out of the model, so that
    the benchmark measures it on text it has not seen: one in two, by a
    hash of the name that does not change from run to run."""
    return zlib.crc32(name.encode()) % 2 == 1


def _strip_markup(page):
    page = re.sub(r"(?is)<(script|style)\b.*?</\1>", " ", page)
    page = re.sub(r"(?s)<[^>]*>", " ", page)
    page = html.unescape(page)
    return re.sub(r"[ \t]*\n[ \t\n]*\n", "\n\n", page)


def documents(root):
    """Yields (name, language, text) for every document under `root`, the
    folder fetch.sh unpacked the packages into, in a stable order; the
    language is "ru", "uk", "de" or "fr"."""
    found = []
    for top, _, files in os.walk(root):
        for f in files:
            found.append(os.path.join(top, f))
    for path in sorted(found):
        name = os.path.relpath(path, root)
        if os.path.islink(path):
            continue
        # Told by the name within `root` alone, so that the folder `root`
        # lies in (one named russian-text, say) changes nothing.
        language = next((lang for lang in ("ru", "uk", "de", "fr") if f"/man/{lang}/" in "/" + name),
                        None)
        if language is not None:
            if not path.endswith(".gz"):
                continue
            with gzip.open(path, "rb") as f:
                text = f.read().decode("utf-8", errors="replace")
            yield name, language, text
        elif "/fortunes/ru/" in "/" + name:
            if path.endswith((".dat", ".u8")):
                continue
            with open(path, "rb") as f:
                yield name, "ru", f.read().decode("utf-8", errors="replace")
        elif path.endswith((".html", ".html.gz")) and "/ru/" in "/" + name:
            opener = gzip.open if path.endswith(".gz") else open
            with opener(path, "rb") as f:
                page = f.read().decode("utf-8", errors="replace")
            yield name, "ru", _strip_markup(page)


def apart_documents(root):
    """Yields (name, language, text) for every page of help under `root`,
    the folder fetch_apart.sh unpacked its packages into, in a stable
    order: text the model is never built from, all of it measured; the
    language is "uk" where the page lies in a folder named uk, else "ru"."""
    found = []
    for top, _, files in os.walk(root):
        for f in files:
            found.append(os.path.join(top, f))
    for path in sorted(found):
        name = os.path.relpath(path, root)
        if os.path.islink(path) or not path.endswith((".html", ".htm")):
            continue
        with open(path, "rb") as f:
            page = f.read().decode("utf-8", errors="replace")
        yield name, "uk" if "/uk/" in "/" + name else "ru", _strip_markup(page)
