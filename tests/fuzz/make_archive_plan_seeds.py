#!/usr/bin/env python3
"""Writes the seeds of fuzz_archive_reader that cost the extraction plan
time or memory: records with no data whose names hold thousands of one-byte
folders, and thousands of records of one name. Each stays within the 64 KB
input size the fuzzer runs with. The records carry no data, so no cipher is
needed to make them (the token is any 8 bytes; the plan never checks it).
Run from anywhere; the files go to corpus/fuzz_archive_reader/ beside this script."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus", "fuzz_archive_reader")
os.makedirs(out, exist_ok=True)

TOKEN = bytes(range(1, 9))


def le(v):
    return struct.pack("<I", v)


def record(name):
    # recordKind, tokenLength, token, padCount, no data, bodyLength, name, nameLength
    head = le(3) + le(len(TOKEN)) + TOKEN + le(0)
    return head + le(len(head)) + name + le(len(name))


def archive(names, mode=2):
    return b"".join(record(n) for n in names) + le(len(names)) + le(mode)


def deep(parts, letter):
    return b"\\".join([letter] * parts)


seeds = {
    # Every folder prefix kept as a string made this a quadratic quarter of
    # a gigabyte before the passphrase was asked for.
    "plan_deep_folders": archive([deep(16300, b"a"), deep(16300, b"b")]),
    # Each duplicate walked every number before its own.
    "plan_duplicate_names": archive([b"same.txt"] * 1700),
}
for name, data in seeds.items():
    assert len(data) <= 65536, name
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
