#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_piece_table: a few valid piece tables
(bare and after program bytes) and damaged ones, one per kind of damage.
Run from anywhere; the files go to corpus/fuzz_piece_table/ beside this script."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus", "fuzz_piece_table")
os.makedirs(out, exist_ok=True)


def le(v):
    return struct.pack("<I", v)


def entries(names):
    return b"".join(le(len(n)) + n for n in names)


def table(names, t=None, n=None, c=1, raw=None):
    body = entries(names) if raw is None else raw
    return body + le(len(body) if t is None else t) + le(len(names) if n is None else n) + le(c)


program = b"\x7fELF" + bytes(range(60))
three = [b"1_part.exe", b"2_part.exe", b"3_part.exe"]

cases = {
    "valid_one_piece": table([b"1_a.exe"]),
    "valid_three_after_program": program + table(three),
    "valid_empty_base": program + table([b"1_.exe", b"2_.exe"]),
    "valid_long_name": table([b"1_" + b"n" * 249 + b".exe"]),
    "no_table_constant_0": program + table(three, c=0),
    "no_table_short": b"\x01\x00\x00\x00" * 2,
    "damaged_count_zero": program + table(three, n=0),
    "damaged_count_high": program + table(three, n=4),
    "damaged_count_low": program + table(three, n=2),
    "damaged_length_huge": program + table(three, t=0xFFFFFFFF),
    "damaged_before_start": table(three, t=len(entries(three)) + 1),
    "damaged_entry_overrun": program + table([b"1_a.exe"], raw=le(200) + b"1_a.exe"),
    "damaged_slash": program + table([b"../1_a.exe"]),
    "damaged_dotdot": program + table([b".."]),
    "damaged_nul": program + table([b"1_a\x00.exe"]),
    "damaged_empty_name": program + table([b"", b"2_a.exe"]),
    "damaged_repeated": program + table([b"1_a.exe", b"1_a.exe"]),
}
for name, data in cases.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
print(f"{len(cases)} files in {out}")
