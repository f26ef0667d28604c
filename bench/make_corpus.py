#!/usr/bin/env python3
"""Writes a deterministic benchmark corpus: many small files of mixed kinds
(text, random bytes, already-compressed data) plus two large files (a text
log and an incompressible blob).

    bench/make_corpus.py OUT_DIR [--size-mb 300] [--seed 1]

The default is about 300 MB: 5,000 small files of 1-20 KiB in 50 folders
(about 52 MB) and two large files sharing the rest. A smaller --size-mb
scales the number of small files down with it. The same arguments always
give the same bytes, so runs on different days compare like with like.
"""
import argparse
import os
import random
import zlib

WORDS = (
    "the of and to in is that for it as was with be by on not he this are or his from at which but have an "
    "they you were her she there been one all we their has would when if so no will more about can out up "
    "archive cipher block chain record folder file passphrase token stream buffer length offset trailer "
    "request settings upload split piece merger stub working copy progress cancel message caption error "
    "2024-03-01 12:00:01 INFO WARN DEBUG user=alice id=4711 status=200 bytes=1532 latency_ms=12 path=/api/v1"
).split()


def text_bytes(rng, size):
    """Word salad with line breaks: compresses roughly like prose or logs."""
    out = bytearray()
    while len(out) < size:
        line = " ".join(rng.choices(WORDS, k=rng.randint(6, 18)))
        out += line.encode() + b"\n"
    return bytes(out[:size])


def random_bytes(rng, size):
    return rng.randbytes(size)


def compressed_bytes(rng, size):
    """Deflate output of text: the kind of data that no longer shrinks."""
    out = bytearray()
    while len(out) < size:
        out += zlib.compress(text_bytes(rng, 64 * 1024), 6)
    return bytes(out[:size])


KINDS = [(".txt", text_bytes), (".bin", random_bytes), (".gz", compressed_bytes)]


def write_large(path, rng, size, maker, chunk=4 * 1024 * 1024):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(chunk, left)
            f.write(maker(rng, n))
            left -= n


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("out")
    ap.add_argument("--size-mb", type=float, default=300.0, help="total size in MB (10^6 bytes)")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()

    total = int(args.size_mb * 1_000_000)
    # 5,000 small files at 300 MB, proportionally fewer below.
    small_count = max(10, round(5000 * min(1.0, total / 300_000_000)))
    rng = random.Random(args.seed)
    small_bytes = 0
    for i in range(small_count):
        folder = os.path.join(args.out, "small", "d%02d" % (i // 100))
        os.makedirs(folder, exist_ok=True)
        ext, maker = KINDS[i % len(KINDS)]
        size = rng.randint(1024, 20 * 1024)
        with open(os.path.join(folder, "f%05d%s" % (i, ext)), "wb") as f:
            f.write(maker(rng, size))
        small_bytes += size

    large_total = max(2, total - small_bytes)
    os.makedirs(os.path.join(args.out, "large"), exist_ok=True)
    write_large(os.path.join(args.out, "large", "server.log"), rng, large_total // 2, text_bytes)
    write_large(os.path.join(args.out, "large", "video.bin"), rng, large_total - large_total // 2, random_bytes)
    print("%s: %d small files (%.1f MB) + 2 large files (%.1f MB)"
          % (args.out, small_count, small_bytes / 1e6, large_total / 1e6))


if __name__ == "__main__":
    main()
