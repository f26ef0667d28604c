#!/usr/bin/env python3
"""Reads archives made by the real programs following docs/format.md alone.

Everything here is written from that document: the cipher (its tables are
computed from the digits of pi, as the document says they are), the token,
the record walk from the end, the end of the stub's ELF image, the piece
table, the marker note and, when the build writes it, format 2 (through
libsodium, loaded with ctypes). If the document and the programs disagree
on any field, this fails and names the field.

    check_format_doc.py BIN_DIR SOURCE_DIR

Exit 0 when every check passed, 1 on the first failure.
"""
import ctypes
import ctypes.util
import hashlib
import os
import struct
import subprocess
import sys
import tempfile

BIN, SRC = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
CLI = os.path.join(BIN, "lockvane-cli")
STUB = os.path.join(BIN, "Unsealer.exe")
MERGER = os.path.join(BIN, "Joiner.exe")
MASK = 0xFFFFFFFF


def fail(text):
    print("FAIL: " + text)
    sys.exit(1)


def check(cond, text):
    if not cond:
        fail(text)


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


def u64(b, o):
    return struct.unpack_from("<Q", b, o)[0]


# ---- A.4: the cipher ------------------------------------------------------

def pi_words(count):
    """The first `count` 32-bit words of pi's fractional hexadecimal digits."""
    bits = 32 * count + 64
    one = 1 << bits

    def arctan_inv(x):  # arctan(1/x) in fixed point
        total = term = one // x
        x2, n, sign = x * x, 3, -1
        while term:
            term //= x2
            total += sign * (term // n)
            n += 2
            sign = -sign
        return total

    pi = 16 * arctan_inv(5) - 4 * arctan_inv(239)
    frac = pi - 3 * one
    frac >>= 64
    return [(frac >> (32 * (count - 1 - i))) & MASK for i in range(count)]


WORDS = pi_words(18 + 1024)
INIT_P = WORDS[:18] + [0, 0, 0, 0]
INIT_S = WORDS[18:]
check(INIT_P[0] == 0x243F6A88 and INIT_P[17] == 0x8979FB1B, "pi words 0 and 17 are not the documented P words")
check(INIT_S[0] == 0xD1310BA6 and INIT_S[1023] == 0x3AC372E6, "pi words do not give the documented S-box ends")


class Cipher:
    def __init__(self, key):
        key = key[:88]
        self.P = list(INIT_P)
        self.S = list(INIT_S)
        cursor = 0
        for i in range(22):
            w = 0
            for _ in range(4):
                w = (w << 8) | key[cursor]
                cursor = (cursor + 1) % len(key)
            self.P[i] ^= w
        left = right = 0
        for i in range(0, 22, 2):
            left, right = self.encrypt(left, right)
            self.P[i], self.P[i + 1] = left, right
        for j in range(0, 1024, 2):
            left, right = self.encrypt(left, right)
            self.S[j], self.S[j + 1] = left, right

    def f(self, x):
        S = self.S
        return ((((S[x >> 24] + S[256 + ((x >> 16) & 0xFF)]) & MASK) ^ S[512 + ((x >> 8) & 0xFF)]) + S[768 + (x & 0xFF)]) & MASK

    def encrypt(self, left, right):
        P = self.P
        L, R = left ^ P[0], right
        for i in range(1, 21):
            if i % 2:
                R ^= P[i] ^ self.f(L)
            else:
                L ^= P[i] ^ self.f(R)
        return R ^ P[21], L

    def decrypt(self, left, right):
        P = self.P
        L, R = left ^ P[21], right
        for i in range(1, 21):
            if i % 2:
                R ^= P[21 - i] ^ self.f(L)
            else:
                L ^= P[21 - i] ^ self.f(R)
        return R ^ P[0], L


IV = bytes.fromhex("5E19C3A7028D74F1")


def make_token(passphrase):
    c = Cipher(passphrase)
    padded = passphrase + b"\0" * (-len(passphrase) % 8)
    out = b""
    for g in range(0, len(padded), 8):
        left, right = struct.unpack_from("<II", padded, g)
        out += struct.pack("<II", *c.encrypt(left, right))
    return out


def cbc_decrypt(cipher, data):
    out = bytearray()
    prev = struct.unpack(">II", IV)
    for o in range(0, len(data), 8):
        block = struct.unpack_from(">II", data, o)
        left, right = cipher.decrypt(*block)
        out += struct.pack(">II", left ^ prev[0], right ^ prev[1])
        prev = block
    return bytes(out)


# ---- A.9: the end of an ELF image -------------------------------------------

def elf_end(b):
    check(b[:4] == b"\x7fELF" and b[4] == 2 and b[5] == 1, "the program is not a 64-bit little-endian ELF file")
    phoff, shoff = u64(b, 32), u64(b, 40)
    ehsize, phentsize, phnum, shentsize, shnum = struct.unpack_from("<HHHHH", b, 52)
    if shoff and shnum == 0:
        shnum = u64(b, shoff + 32)
    end = ehsize
    if phnum:
        end = max(end, phoff + phnum * phentsize)
        for i in range(phnum):
            at = phoff + i * phentsize
            end = max(end, u64(b, at + 8) + u64(b, at + 32))
    if shoff and shnum:
        end = max(end, shoff + shnum * shentsize)
        for i in range(1, shnum):
            at = shoff + i * shentsize
            if u32(b, at + 4) != 8:  # SHT_NOBITS
                end = max(end, u64(b, at + 24) + u64(b, at + 32))
    return end


def elf_sections(b):
    shoff = u64(b, 40)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", b, 58)
    strtab = shoff + shstrndx * shentsize
    str_off = u64(b, strtab + 24)
    out = {}
    for i in range(1, shnum):
        at = shoff + i * shentsize
        name_at = str_off + u32(b, at)
        name = b[name_at:b.index(b"\0", name_at)].decode()
        out[name] = (u32(b, at + 4), u64(b, at + 24), u64(b, at + 32))
    return out


# ---- A.1 - A.8: a classic archive -------------------------------------------

def walk_classic(b, floor):
    """Returns (storageMode, [(name, token, padCount, ciphertext)], recordsStart) per A.8."""
    check(len(b) - floor >= 8, "no room for the trailer")
    count, mode = u32(b, len(b) - 8), u32(b, len(b) - 4)
    check(mode in (1, 2), "storageMode %d is neither 1 nor 2" % mode)
    records = []
    end = len(b) - 8
    for _ in range(count):
        n = u32(b, end - 4)
        check(1 <= n <= 65535, "nameLength %d out of range" % n)
        name = b[end - 4 - n:end - 4]
        body_at = end - 8 - n
        body = u32(b, body_at)
        start = body_at - body
        check(start >= floor, "a record reaches into the stub")
        check(u32(b, start) == 3, "recordKind is not 3")
        t = u32(b, start + 4)
        check(t % 8 == 0 and 8 <= t <= 56, "tokenLength %d" % t)
        token = b[start + 8:start + 8 + t]
        pad = u32(b, start + 8 + t)
        c = body - 12 - t
        check(c >= 0 and c % 8 == 0, "ciphertext length %d is not a multiple of 8" % c)
        check(pad <= 7 and (c > 0 or pad == 0), "padCount %d" % pad)
        records.append((name, token, pad, b[start + 12 + t:start + 12 + t + c]))
        end = start
    records.reverse()
    check(len({r[1] for r in records}) <= 1, "the records' tokens differ")
    return mode, records, end


def zstd_unpack(frame, need_checksum=True):
    check(frame[:4] == b"\x28\xb5\x2f\xfd", "compressed data does not start with the zstd magic")
    check(not need_checksum or frame[4] & 0x04, "the zstd frame has no content checksum")
    r = subprocess.run(["zstd", "-d", "-q", "-c"], input=frame, capture_output=True)
    check(r.returncode == 0, "zstd cannot unpack a record's frame: " + r.stderr.decode())
    return r.stdout


def open_classic(b, floor, passphrase):
    """The files of a classic archive: {name with '/': bytes}."""
    mode, records, start = walk_classic(b, floor)
    check(start == floor, "records begin at %d, not where the stub ends (%d)" % (start, floor))
    files = {}
    if not records:
        return mode, files
    check(records[0][1] == make_token(passphrase), "the stored token is not the passphrase encrypted under itself")
    cipher = Cipher(passphrase)
    for name, _, pad, ct in records:
        plain = cbc_decrypt(cipher, ct)
        data = plain[:len(plain) - pad]
        check(plain[len(plain) - pad:] == b"\0" * pad, "padding of %r is not zero" % name)
        if mode == 1:
            data = zstd_unpack(data)
        files[name.decode().replace("\\", "/")] = data
    return mode, files


def run(argv, env_extra, cwd=None):
    env = dict(os.environ)
    env.update(env_extra)
    r = subprocess.run(argv, capture_output=True, env=env, cwd=cwd)
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")


def frozen_inputs():
    text = "".join("Frozen archive text, line %d\n" % i for i in range(40)).encode()
    return {"a.txt": b"0123456789", "empty.txt": b"",
            "Docs/Grüße/1025.bin": bytes((7 * i + 3) % 251 for i in range(1025)),
            "Ünïcödé ☃.txt": text}


def check_frozen():
    cases = [("stored-one-10-byte-file-6-char-passphrase.bin", b"secret", ["a.txt"], 2),
             ("stored-empty-file-utf8-name-1025-bytes-in-subfolder.bin", b"nine-char",
              ["Docs", "empty.txt", "Ünïcödé ☃.txt"], 2),
             ("compressed-empty-file-utf8-name-1025-bytes-in-subfolder.bin", b"a longer passphrase, 33 bytes!!!!",
              ["Docs", "empty.txt", "Ünïcödé ☃.txt"], 1)]
    inputs = frozen_inputs()
    for name, passphrase, items, want_mode in cases:
        b = open(os.path.join(SRC, "tests", "data", name), "rb").read()
        mode, files = open_classic(b, 0, passphrase)
        check(mode == want_mode, name + ": storageMode")
        want = {k: v for k, v in inputs.items() if any(k == i or k.startswith(i + "/") for i in items)}
        check(files == want, name + ": the decrypted files are not the inputs")
    # The documented example, byte for byte.
    b = open(os.path.join(SRC, "tests", "data", cases[0][0]), "rb").read()
    check(b[:16] == bytes.fromhex("0300000008000000db9ff14dac7f9a76"), "the example's first 16 bytes")
    check(len(b) == 49 + 8 and u32(b, 36) == 36, "the example's record length and bodyLength")
    print("ok: frozen archives and the documented example")


def make_tree(root):
    os.makedirs(os.path.join(root, "src", "Sub", "Deeper"))
    files = {"src/a.txt": b"hello world", "src/empty": b"", "src/Sub/k.bin": bytes(1025),
             "src/Sub/Deeper/r.bin": os.urandom(300 * 1024),
             "src/back\\slash.txt": b"a name with a backslash\n",
             "src/Grüße.txt": "ümlaut\n".encode() * 50}
    for name, data in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    # A '\' in a name is a folder separator in the classic format.
    expected = {k.replace("\\", "/"): v for k, v in files.items()}
    return files, expected


def check_marker(path, kind, fmt):
    b = open(path, "rb").read()
    sections = elf_sections(b)
    check(".note.lockvane" in sections, path + " has no .note.lockvane section")
    typ, off, size = sections[".note.lockvane"]
    check(typ == 7, ".note.lockvane is not SHT_NOTE")
    namesz, descsz, ntype = struct.unpack_from("<III", b, off)
    check((namesz, ntype) == (9, 1), "note namesz/type")
    check(b[off + 12:off + 24] == b"Lockvane\0\0\0\0", "note owner name and padding")
    desc = b[off + 24:off + 24 + descsz]
    check(desc.endswith(b"\0"), "the note's descriptor does not end in NUL")
    check(size == 24 + descsz + (-descsz % 4), "note section size")
    fields = dict(line.split("=", 1) for line in desc[:-1].decode().splitlines() if "=" in line)
    check(fields.get("kind") == kind, "kind=%s in %s" % (fields.get("kind"), path))
    check(fields.get("version", "")[:1].isdigit(), "version field")
    check(fmt in fields.get("formats", "").split(","), "formats=%s lacks %s" % (fields.get("formats"), fmt))
    return b


def check_pieces(work, env, archive_bytes):
    d = os.path.join(work, "split")
    os.makedirs(d)
    rc, out, err = run([CLI, "encrypt", "--no-compress", "-d", d, "--split-size", "1", "--split-name", "part",
                        os.path.join(work, "src")], env, cwd=work)
    check(rc == 0, "split sealing failed: " + err)
    j = open(os.path.join(d, "PieceJoiner.exe"), "rb").read()
    merger_end = elf_end(j)
    t, n, one = struct.unpack_from("<III", j, len(j) - 12)
    check(one == 1, "the piece table's last word is not 1")
    start = len(j) - 12 - t
    check(start == merger_end, "the piece table does not begin where the merger's image ends")
    names, pos = [], start
    while pos < len(j) - 12:
        ln = u32(j, pos)
        names.append(j[pos + 4:pos + 4 + ln].decode())
        pos += 4 + ln
    check(len(names) == n, "N is not the number of names")
    check(names == ["%d_part.exe" % (i + 1) for i in range(n)], "piece names")
    pieces = [open(os.path.join(d, x), "rb").read() for x in names]
    check(all(len(p) == 1025 for p in pieces[:-1]) and len(pieces[-1]) < 1025, "piece sizes are not K*1024+1")
    check(b"".join(pieces) == archive_bytes, "the joined pieces are not the archive")
    print("ok: piece table of %d pieces, joined pieces == the archive" % n)


# ---- D: format 2, through libsodium -------------------------------------------

def sodium():
    lib = ctypes.CDLL(ctypes.util.find_library("sodium") or "libsodium.so.23")
    check(lib.sodium_init() >= 0, "sodium_init")
    return lib


def blake2b(data, size):
    return hashlib.blake2b(data, digest_size=size).digest()


def padme(u):
    e = u.bit_length() - 1
    s = e.bit_length()
    low = e - s
    mask = (1 << low) - 1
    return (u + mask) & ~mask


def open_format2(b, floor, passphrase):
    lib = sodium()
    f = b[-72:]
    check(f[:8] == b"LVNEND2\n", "footer magic")
    check(f[56:72] == blake2b(f[:56], 16), "footer checksum is not BLAKE2b-128 of its first 56 bytes")
    payload_len, index_len = u64(f, 8), u64(f, 16)
    start = len(b) - payload_len
    check(start == floor, "the payload does not begin where the stub's image ends")
    h = b[start:start + 96]
    check(h[:8] == b"LVNARC2\n" and u32(h, 8) == 2, "header magic and version")
    check(h[64:96] == blake2b(h[:64], 32), "header checksum")
    ops, mem = u32(h, 12), u64(h, 16)
    salt, nonce = h[24:40], h[40:64]
    index_at = len(b) - 72 - index_len
    index_ct = b[index_at:index_at + index_len]
    check(f[24:56] == blake2b(h + index_ct, 32), "index checksum is not BLAKE2b-256 of the header and the index")
    master = ctypes.create_string_buffer(32)
    check(lib.crypto_pwhash(master, ctypes.c_ulonglong(32), passphrase, ctypes.c_ulonglong(len(passphrase)), salt,
                            ctypes.c_ulonglong(ops), ctypes.c_size_t(mem), 2) == 0, "Argon2id failed")

    def subkey(i):
        return hashlib.blake2b(b"", digest_size=32, key=master.raw, salt=struct.pack("<Q", i) + bytes(8),
                               person=b"Lockvane" + bytes(8)).digest()

    plain = ctypes.create_string_buffer(index_len)
    plain_len = ctypes.c_ulonglong()
    check(lib.crypto_aead_xchacha20poly1305_ietf_decrypt(
        plain, ctypes.byref(plain_len), None, index_ct, ctypes.c_ulonglong(index_len), h, ctypes.c_ulonglong(96),
        nonce, subkey(0)) == 0, "the index does not authenticate under subkey 0 with the header as additional data")
    p = plain.raw[:plain_len.value]
    count, pos, entries = u64(p, 0), 8, []
    for _ in range(count):
        typ, flags, reserved, mode, sec, nsec, size, dlen, nlen, tlen = struct.unpack_from("<BBHIqIQQII", p, pos)
        check(typ in (1, 2, 3) and reserved == 0 and flags & ~1 == 0 and mode <= 0o7777 and nsec < 10**9,
              "an index entry's fixed fields")
        name = p[pos + 44:pos + 44 + nlen]
        target = p[pos + 44 + nlen:pos + 44 + nlen + tlen]
        check(not name.startswith(b"/") and all(x not in (b"", b".", b"..") for x in name.split(b"/")), "index name")
        entries.append(dict(type=typ, compressed=flags & 1, mode=mode, mtime=(sec, nsec), size=size, dlen=dlen,
                            name=name.decode(), target=target))
        pos += 44 + nlen + tlen
    check(len(p) == padme(pos), "index plaintext is %d bytes, not Padmé(%d) = %d" % (len(p), pos, padme(pos)))
    check(p[pos:] == bytes(len(p) - pos), "index padding is not zero")
    for e in entries:
        if e["type"] == 1 and not e["compressed"]:
            chunks = max(1, -(-e["size"] // 65536))
            check(e["dlen"] == 24 + e["size"] + 17 * chunks, "%s: a stored entry's dataLength" % e["name"])
    data_at = start + 96
    check(sum(e["dlen"] for e in entries if e["type"] == 1) == index_at - data_at, "streams do not tile the data")
    state = ctypes.create_string_buffer(52)
    chunk = ctypes.create_string_buffer(65536)
    clen, tag = ctypes.c_ulonglong(), ctypes.c_ubyte()
    n = 0
    for e in entries:
        if e["type"] != 1:
            continue
        s = b[data_at:data_at + e["dlen"]]
        data_at += e["dlen"]
        check(lib.crypto_secretstream_xchacha20poly1305_init_pull(state, s[:24], subkey(1 + n)) == 0, "stream header")
        n += 1
        rest = len(s) - 24
        k = (rest - 17) // 65553
        sizes = [65553] * k + [rest - 65553 * k]
        check(17 <= sizes[-1] <= 65553, "last chunk size")
        at, out = 24, b""
        for i, size in enumerate(sizes):
            check(lib.crypto_secretstream_xchacha20poly1305_pull(state, chunk, ctypes.byref(clen), ctypes.byref(tag),
                                                                  s[at:at + size], ctypes.c_ulonglong(size), None,
                                                                  ctypes.c_ulonglong(0)) == 0,
                  "chunk %d of %s does not authenticate" % (i, e["name"]))
            check(tag.value == (3 if i == len(sizes) - 1 else 0), "chunk tag of %s" % e["name"])
            check(i == len(sizes) - 1 or clen.value == 65536, "a chunk before the last is not full")
            out += chunk.raw[:clen.value]
            at += size
        if e["compressed"]:
            out = zstd_unpack(out, need_checksum=False)
        check(len(out) == e["size"], "%s: size %d, data %d" % (e["name"], e["size"], len(out)))
        e["data"] = out
    return entries


def check_format2(work, env, stub_end):
    # What only format 2 keeps: an empty folder, a link, modes, and a file of
    # exactly one chunk (closed by a full final chunk).
    extra = os.path.join(work, "extra")
    os.makedirs(os.path.join(extra, "empty folder"))
    with open(os.path.join(extra, "chunk.bin"), "wb") as f:
        f.write(os.urandom(65536))
    os.chmod(os.path.join(extra, "chunk.bin"), 0o600)
    os.symlink("chunk.bin", os.path.join(extra, "link"))
    items = [os.path.join(work, "src"), extra]
    for label, opts in (("compressed", []), ("stored", ["--no-compress"])):
        out = os.path.join(work, "f2-%s.exe" % label)
        rc, _, err = run([CLI, "encrypt", "--format", "2", *opts, "-o", out, *items], env, cwd=work)
        if rc == 64 and "format" in err:
            print("skipped: this build's lockvane-cli has no --format 2")
            return
        check(rc == 0, "format-2 sealing failed: " + err)
        check_marker(STUB, "stub", "2")
        b = open(out, "rb").read()
        entries = open_format2(b, stub_end, env["LOCKVANE_PASSPHRASE"].encode())
        by_name = {e["name"]: e for e in entries}
        check(len(by_name) == len(entries), "duplicate names in the index")
        check(all(e["compressed"] == (label == "compressed") for e in entries if e["type"] == 1),
              "the compressed flag of a %s archive" % label)
        seen = 0
        for item in items:
            for root, dirs, names in os.walk(item):
                for x in [root] + [os.path.join(root, n) for n in names]:
                    rel = os.path.relpath(x, work)
                    e = by_name.get(rel)
                    check(e is not None, "%s has no entry (a '\\' is an ordinary character)" % rel)
                    seen += 1
                    st = os.lstat(x)
                    check(e["mode"] == st.st_mode & 0o7777, "%s: mode" % rel)
                    if os.path.islink(x):
                        check(e["type"] == 3 and e["target"] == os.fsencode(os.readlink(x)), "%s: link" % rel)
                    elif os.path.isdir(x):
                        check(e["type"] == 2, "%s: not a folder entry" % rel)
                    else:
                        check(e["type"] == 1 and e["data"] == open(x, "rb").read(), "%s: data" % rel)
                        check(e["mtime"] == (st.st_mtime_ns // 10**9, st.st_mtime_ns % 10**9), "%s: mtime" % rel)
        check(seen == len(entries), "the index has entries for nothing sealed: %r" % sorted(by_name))
        print("ok: %s format-2 archive, %d entries" % (label, len(entries)))


def main():
    check_frozen()
    with tempfile.TemporaryDirectory() as work:
        files, expected = make_tree(work)
        env = {"LOCKVANE_REGISTRY": os.path.join(work, "registry"), "LOCKVANE_PASSPHRASE": "a passphrase 1"}
        stub = check_marker(STUB, "stub", "classic")
        check_marker(MERGER, "merger", "classic")
        stub_end = elf_end(stub)
        check(stub_end == len(stub), "the built stub has bytes beyond its ELF image")
        arch = {}
        for label, opts, want_mode in (("stored", ["--no-compress"], 2), ("compressed", [], 1)):
            path = os.path.join(work, label + ".exe")
            rc, _, err = run([CLI, "encrypt", *opts, "-o", path, os.path.join(work, "src")], env, cwd=work)
            check(rc == 0, "sealing (%s) failed: %s" % (label, err))
            b = open(path, "rb").read()
            check(b[:stub_end] == stub, "the archive does not start with the stub's bytes unchanged")
            mode, got = open_classic(b, stub_end, env["LOCKVANE_PASSPHRASE"].encode())
            check(mode == want_mode, "%s: storageMode %d" % (label, mode))
            check(got == expected, "%s: the files read back are not the sealed ones" % label)
            arch[label] = b
            print("ok: %s classic archive, %d records" % (label, len(got)))
        # Fixed IV, no salt: sealing again gives the same bytes.
        again = os.path.join(work, "again.exe")
        rc, _, err = run([CLI, "encrypt", "--no-compress", "-o", again, os.path.join(work, "src")], env, cwd=work)
        check(rc == 0 and open(again, "rb").read() == arch["stored"], "two sealings of the same files differ")
        check_pieces(work, env, arch["stored"])
        check_format2(work, env, stub_end)
    print("all checks passed")


if __name__ == "__main__":
    main()
