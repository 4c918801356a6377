# SPDX-License-Identifier: MIT
"""The trees bench/tree.sh takes, written by this one process, file after
file, with no process started for any of them, so that the full sizes are
made in seconds to minutes. The content is the same on every run, given
the same TEXT and RANDOM files (common.sh keeps them).

    python3 bench/make_tree.py archive TREE FILES FOLDERS TEXT RANDOM KOI8R
    python3 bench/make_tree.py empty TREE FILES
    python3 bench/make_tree.py one-folder TREE ENTRIES

archive: FILES files in FOLDERS folders (TREE/dK/dN/fI, a hundred folders
to each dK), the nth file of n * 7919 % 64 + 1 KiB, and by n % 4 the start
of TEXT (CP866), of KOI8R (the same text in KOI8-R), of RANDOM (binary),
or that many `a`s (ASCII). empty: FILES empty files in folders of a
thousand (TREE/dK/fI, I from 1). one-folder: ENTRIES empty files in TREE
itself (TREE/fI, I from 1). TREE is made anew; the caller syncs."""

import os
import shutil
import sys

KIB = 1024
LARGEST = 64 * KIB  # the largest file of an archive
EMPTY_PER_FOLDER = 1000
FOLDERS_PER_GROUP = 100


def fresh(tree):
    shutil.rmtree(tree, ignore_errors=True)
    os.makedirs(tree)


def write(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)


def start_of(path):
    with open(path, "rb") as f:
        data = f.read(LARGEST)
    if len(data) < LARGEST:
        sys.exit(f"make_tree: {path} holds less than {LARGEST} bytes")
    return data


def archive(tree, files, folders, text, random_bytes, koi8r):
    kinds = [start_of(text), start_of(koi8r), start_of(random_bytes), b"a" * LARGEST]
    fresh(tree)
    per_folder = files // folders
    n = 0
    for folder in range(folders):
        place = os.path.join(tree, f"d{folder // FOLDERS_PER_GROUP}", f"d{folder}")
        os.makedirs(place)
        for i in range(per_folder):
            size = ((n * 7919) % 64 + 1) * KIB
            write(os.path.join(place, f"f{i}"), kinds[n % 4][:size])
            n += 1


def empty(tree, files):
    fresh(tree)
    for folder in range((files + EMPTY_PER_FOLDER - 1) // EMPTY_PER_FOLDER):
        place = os.path.join(tree, f"d{folder}")
        os.mkdir(place)
        for i in range(1, EMPTY_PER_FOLDER + 1):
            os.close(os.open(os.path.join(place, f"f{i}"), os.O_WRONLY | os.O_CREAT, 0o644))


def one_folder(tree, entries):
    fresh(tree)
    for i in range(1, entries + 1):
        os.close(os.open(os.path.join(tree, f"f{i}"), os.O_WRONLY | os.O_CREAT, 0o644))


def main():
    mode, tree, *rest = sys.argv[1:]
    if mode == "archive":
        files, folders, text, random_bytes, koi8r = rest
        archive(tree, int(files), int(folders), text, random_bytes, koi8r)
    elif mode == "empty":
        empty(tree, int(rest[0]))
    elif mode == "one-folder":
        one_folder(tree, int(rest[0]))
    else:
        sys.exit(f"make_tree: no such tree as {mode}")


main()
