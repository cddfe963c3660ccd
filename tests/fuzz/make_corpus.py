#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/<target>/.

Usage: make_corpus.py OTA_PUBLISH [OUT_DIR]

Catalogs, key changes and system manifests are made with the publisher (OTA_PUBLISH,
e.g. build/bin/ota-publish) under fixed keys, so the seeds are the texts a device would
really be given; the rest is written here by hand. The keys are made from fixed 32-byte
seeds: every byte 0x11 for the trusted key, 0x22 for the spare key, 0x31 to 0x38 for the
keys of generations 1 to 8 (fuzz_key_chain.cpp derives the same public keys).

Each seed carries the small head its target reads first (flag bytes, 16-bit
little-endian lengths of the pieces); see the comment at the top of each target.
"""
import base64
import gzip
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def piece(data):
    return struct.pack("<H", len(data)) + data


def pem_for_seed(fill):
    # PKCS#8 for an Ed25519 private key is a fixed 16-byte head and the 32-byte seed.
    der = bytes.fromhex("302e020100300506032b657004220420") + bytes([fill]) * 32
    body = base64.encodebytes(der).decode().replace("\n", "")
    return "-----BEGIN PRIVATE KEY-----\n%s\n-----END PRIVATE KEY-----\n" % body


def public_key(work, fill):
    key = os.path.join(work, "k%02x.key" % fill)
    pub = os.path.join(work, "k%02x.pub" % fill)
    if not os.path.exists(key):
        with open(key, "w") as f:
            f.write(pem_for_seed(fill))
        der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"], check=True,
                             capture_output=True).stdout
        with open(pub, "wb") as f:
            f.write(der[-32:])
    return key, pub


class Corpus:
    def __init__(self, out):
        self.out = out

    def put(self, target, name, data):
        d = os.path.join(self.out, target)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


def run(*args):
    subprocess.run(list(args), check=True, capture_output=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    publish = sys.argv[1]
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "corpus")
    shutil.rmtree(out, ignore_errors=True)
    c = Corpus(out)
    work = tempfile.mkdtemp(prefix="ota-corpus-")
    try:
        make_all(c, publish, work)
    finally:
        shutil.rmtree(work)


def make_all(c, publish, work):
    trusted_key, trusted_pub = public_key(work, 0x11)
    spare_key, spare_pub = public_key(work, 0x22)
    gen = {g: public_key(work, 0x30 + g) for g in range(1, 9)}

    # Key changes: generations 1 to 3 each signed by the key before, and a generation 1
    # signed by the spare key.
    chain = {}
    signer = trusted_key
    for g in range(1, 4):
        path = os.path.join(work, "chain%d" % g)
        run(publish, "chain", "--signer", signer, "--new", gen[g][1], "--generation", str(g), "--out", path)
        chain[g] = read(path)
        signer = gen[g][0]
    spare_step = os.path.join(work, "chain1-spare")
    run(publish, "chain", "--signer", spare_key, "--new", gen[1][1], "--generation", "1", "--out", spare_step)
    chain["spare"] = read(spare_step)

    package = os.path.join(work, "hello-1.tpk")
    with open(package, "wb") as f:
        f.write(b"a package\n")

    def catalog(name, key, *extra):
        d = os.path.join(work, name)
        run(publish, "catalog", "--key", key, "--out", d, "--version", "7", "--test-source",
            "--package", "hello:greets:%s:tavi-x86_64" % package, "--package", "other:word:%s:arm-linux" % package,
            "--package", "plain:five-fields:%s" % package, *extra)
        return read(os.path.join(d, "VERZEICHNIS")), d

    plain, plain_dir = catalog("plain", trusted_key, "--block", "5", "--block", "6", "--extra-line", "note\tx")
    plain += b"fassung\t9\n"  # a second offer line, which devices ignore
    chain_paths = [os.path.join(work, "chain%d" % g) for g in range(1, 4)]
    chained, _ = catalog("chained", gen[3][0], "--block", "3", *sum((["--chain", p] for p in chain_paths), []))
    spare_signed, _ = catalog("spare", gen[1][0], "--spare", spare_pub, "--chain", spare_step)
    install = read(os.path.join(plain_dir, "INDEX")).replace(b"\n", b"\t1\n")

    # fuzz_catalog: installer CATALOG, a package name, a field capacity, the catalog.
    c.put("fuzz_catalog", "plain", piece(install) + piece(b"hello") + b"\x40" + plain)
    c.put("fuzz_catalog", "chained", piece(b"hello\t7\t0\nother\t1\t1\n") + piece(b"other") + b"\x10" + chained)
    c.put("fuzz_catalog", "small", piece(b"") + piece(b"x") + b"\x08" +
          b"OTA2\nfassung\t12abc\npaket\ta\tb\tc\td\te\ttavi-any\npaket\t\t\t\t\t\t\n")

    # fuzz_key_chain: flags (bit 0 spare present, bits 1-2 stored generation), catalog.
    c.put("fuzz_key_chain", "chain-1-3", b"\x00" + chained)
    c.put("fuzz_key_chain", "chain-reversed", b"\x00" + b"OTA2\n" + chain[3] + chain[2] + chain[1])
    c.put("fuzz_key_chain", "chain-from-2", b"\x05" + b"OTA2\n" + chain[1] + chain[2] + chain[3])
    c.put("fuzz_key_chain", "spare-step", b"\x01" + spare_signed + chain[2])
    upper = chain[1].split(b"\t")
    upper[2] = upper[2].upper()
    c.put("fuzz_key_chain", "broken-upper", b"\x00" + b"\t".join(upper) + chain[2])

    # fuzz_blocked: flags (bit 0 no file), stored list, a version to ask about, catalog.
    stored = b"00000005\n00000042\n"
    c.put("fuzz_blocked", "plain", b"\x00" + piece(stored) + struct.pack("<Q", 6) + plain)
    c.put("fuzz_blocked", "no-file", b"\x01" + piece(b"") + struct.pack("<Q", 3) + chained)
    full = b"".join(b"%08d\n" % v for v in range(100, 164))
    c.put("fuzz_blocked", "full", b"\x00" + piece(full + b"x") + struct.pack("<Q", 7) + b"gesperrt\t7\ngesperrt\t7\n")
    c.put("fuzz_blocked", "odd", b"\x00" + piece(b"0000000x\n0001") + struct.pack("<Q", 0) +
          b"gesperrt\tabc\ngesperrt\t\ngesperrt\t123456789012\tmore\n")

    # fuzz_manifest: the system source's catalog.
    kernel = os.path.join(work, "tavi.mb")
    run(publish, "kernel", "--build", "20250110", "--commit", "abc1234", "--size", "64", "--out", kernel)
    notes = os.path.join(work, "notes.txt")
    with open(notes, "w") as f:
        f.write("changes\n")
    tool = os.path.join(work, "tool")
    with open(tool, "w") as f:
        f.write("#!/bin/sh\n")
    sysdir = os.path.join(work, "system")
    run(publish, "system", "--key", trusted_key, "--out", sysdir, "--build", "20250110", "--commit", "abc1234def",
        "--min-from", "20240101", "--kernel", kernel, "--gzip-kernel", "--notes", notes, "--roots", notes,
        "--file", "tool=%s:gz" % tool, "--file", "/etc/net/hosts.conf=%s" % tool, "--file",
        "/apps/clock/start=%s" % tool, "--link", "/apps/clock/run=/bin/tool")
    manifest = read(os.path.join(sysdir, "VERZEICHNIS")) + b"sysfile\tmodule-root\t00\t1\tx\n"
    c.put("fuzz_manifest", "system", manifest)
    c.put("fuzz_manifest", "two-kernels", b"OTA2\nsystem\t5\tc0ffee1\nsysfile\tkernel\t" + b"a" * 64 +
          b"\t10\tk1\nsysfile\tkernel\t" + b"b" * 63 + b"\t0\tk2\nsysfile\t\tx\n")
    c.put("fuzz_catalog", "system", piece(b"") + piece(b"") + b"\x78" + manifest)

    # fuzz_gunzip: gzip members with and without header fields, stored, fixed, dynamic.
    text = b"".join(b"line %d of a text that repeats itself\n" % (i % 17) for i in range(60))
    c.put("fuzz_gunzip", "dynamic", gzip.compress(text, 9, mtime=0))
    c.put("fuzz_gunzip", "stored", gzip.compress(text[:300], 0, mtime=0))
    fixed = zlib.compressobj(6, zlib.DEFLATED, -15, 9, zlib.Z_FIXED)
    body = fixed.compress(b"abcabcabcabcabc fixed") + fixed.flush()
    tail = struct.pack("<II", zlib.crc32(b"abcabcabcabcabc fixed"), 21)
    c.put("fuzz_gunzip", "fixed", b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03" + body + tail)
    header = b"\x1f\x8b\x08\x1e\x00\x00\x00\x00\x00\x03" + b"\x03\x00xyz" + b"name\x00" + b"note\x00"
    header += struct.pack("<H", zlib.crc32(header) & 0xFFFF)
    raw = zlib.compressobj(9, zlib.DEFLATED, -15)
    member = raw.compress(text[:200]) + raw.flush()
    c.put("fuzz_gunzip", "all-flags", header + member + struct.pack("<II", zlib.crc32(text[:200]), 200))
    c.put("fuzz_gunzip", "empty", gzip.compress(b"", mtime=0))
    c.put("fuzz_gunzip", "two-members", gzip.compress(b"first", mtime=0) + gzip.compress(b"second", mtime=0))
    far = zlib.compressobj(9, zlib.DEFLATED, -15)
    pattern = bytes(range(256)) * 140
    c.put("fuzz_gunzip", "window", b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03" + far.compress(pattern) + far.flush() +
          struct.pack("<II", zlib.crc32(pattern), len(pattern)))

    # fuzz_menu: boot menus.
    head = b"timeout: 5\ndefault_entry: 1\n\n"
    entry = b"/tavi\n    protocol: multiboot1\n    path: boot():/tavi.mb\n    cmdline: tavi vfs gfx\n"
    windows = b"\n/Windows Boot Manager\n    protocol: efi_chainload\n    path: boot():/EFI/Microsoft/Boot/bootmgfw.efi\n"
    c.put("fuzz_menu", "fresh", head + entry + windows)
    c.put("fuzz_menu", "no-default", entry)
    c.put("fuzz_menu", "crlf", (head + entry).replace(b"\n", b"\r\n"))
    c.put("fuzz_menu", "with-b", b"timeout: 5\ndefault_entry: 2\n\n/tavi\n  path: boot():/boot/tavi.mb\n\n"
          b"/tavi (update)\n  path: boot():/boot/tavi-b.mb\n\n/other\n  path: boot():/x.mb\n")
    c.put("fuzz_menu", "sub-entry", b"default_entry: 1\n//sub\n  path: boot():/tavi.mb\n")

    # fuzz_pending: flags (bits 0-2: no SYSPENDING, no /proc/version, no ERPROBUNG),
    # SYSPENDING, /proc/version, ERPROBUNG.
    record = b"count=20250110\ncommit=abc1234def\nsha=" + b"0123456789abcdef" * 4 + b"\n"
    trial = b"gen=00000012 vor=00000012 v=00 ok=0\n"
    c.put("fuzz_pending", "running", b"\x00" + piece(record) + piece(b"tavi 1.0 build abc1234 (x86_64)\n") + piece(trial))
    c.put("fuzz_pending", "other-kernel", b"\x00" + piece(record) + piece(b"tavi 1.0 build 0000000\n") +
          piece(trial.replace(b"ok=0", b"ok=1")))
    c.put("fuzz_pending", "short-commit", b"\x00" + piece(b"count=1\ncommit=ab\nsha=") + piece(b" build ab\nsha=") +
          piece(trial + b"\n"))
    c.put("fuzz_pending", "nothing", b"\x07" + piece(b"") + piece(b"") + piece(b""))

    # fuzz_overlay_journal: mode, files already there, journal.
    journal = (b"1ls\n0tool\n1/etc/net/hosts.conf\n0/apps/clock/start\nL/apps/clock/run\t/bin/tool\n"
               b"N/etc/sh\t/bin/sh\n")
    for mode in range(3):
        c.put("fuzz_overlay_journal", "mode%d" % mode, bytes([mode, 0x3f if mode else 0x1b]) + journal)
    c.put("fuzz_overlay_journal", "bad-lines", b"\x01\xff" + b"1/bin/ls\n0../x\nL/etc/a\n\n1/etc//x\nX/lib/y\n")

    # fuzz_validators: a target or link path, then a link target.
    pairs = [(b"x.y-z_1", b""), (b"/apps/clock/start", b"/bin/clock"), (b"/etc/../x", b"/bin/x"),
             (b"/usr/share/a/b", b"/bin//x"), (b"..x", b"/bin/.x"), (b"/lib/", b"/bin/")]
    for i, (first, second) in enumerate(pairs):
        c.put("fuzz_validators", "pair-%d" % i, piece(first) + second)

    url_paths_seeds(c)

    # fuzz_value_of: capacity, key, text.
    c.put("fuzz_value_of", "settings", b"\x14" + piece(b"quelle=") +
          b"xquelle=a\nquelle=b\r\nkanal=stable\nquelle=c\n")
    c.put("fuzz_value_of", "at-end", b"\x20" + piece(b"phase=") + b"here=1\nphase=")
    c.put("fuzz_value_of", "number", b"\x05" + piece(b"abstand=") + b"abstand=12345678901234567890123\n")

    # fuzz_settings_set: key selector (bit 3: no file), own key, value, the file.
    c.put("fuzz_settings_set", "replace", b"\x00" + piece(b"") + piece(b"c") + b"quelle=a\nabstand=10\nquelle=b\n")
    c.put("fuzz_settings_set", "no-newline", b"\x04" + piece(b"") + piece(b"300") + b"auto=ja")
    c.put("fuzz_settings_set", "channel", b"\x05" + piece(b"") + piece(b"beta") + b"kanal=stable\n")
    c.put("fuzz_settings_set", "near-limit", b"\x01" + piece(b"") + piece(b"n" * 40) + b"x" * 1000 + b"\n")
    c.put("fuzz_settings_set", "own-key", b"\x0f" + piece(b"sysabstand") + piece(b"1") + b"")

    # fuzz_source_settings: flags (bit 0 the system source, bit 1 no file), the file.
    c.put("fuzz_source_settings", "package", b"\x00" + b"quelle=http://127.0.0.1:8080/aktuell\nkanal=test\nname=box\n")
    c.put("fuzz_source_settings", "system", b"\x01" + b"quelle=http://127.0.0.1:8080/aktuell\r\nname=box\n")
    c.put("fuzz_source_settings", "sysquelle", b"\x01" + b"quelle=/src/\nsysquelle=/sys\nkanal=dev\n")
    c.put("fuzz_source_settings", "long", b"\x01" + b"quelle=" + b"q" * 250 + b"\nkanal=beta\n")

    # fuzz_ed25519: the RFC 8032 examples, a few edge cases, and seeds to sign with.
    for line in open(os.path.join(HERE, "..", "vectors", "rfc8032_ed25519.txt")):
        parts = line.strip().split(":")
        if len(parts) != 5 or len(parts[3]) > 512:
            continue
        pub, msg, sig = bytes.fromhex(parts[2]), bytes.fromhex(parts[3]), bytes.fromhex(parts[4])
        c.put("fuzz_ed25519", "rfc8032-" + parts[0].split()[1].lower().replace("(", "").replace(")", ""),
              b"\x00" + pub + sig + msg)
    cases = json.load(open(os.path.join(HERE, "..", "vectors", "eddsa_edge_cases.json")))
    for i, case in enumerate(cases[:6]):
        c.put("fuzz_ed25519", "edge-%d" % i, b"\x00" + bytes.fromhex(case["pub_key"]) +
              bytes.fromhex(case["signature"]) + bytes.fromhex(case["message"]))
    c.put("fuzz_ed25519", "sign", b"\x01" + bytes([0x11]) * 32 + b"a message")
    c.put("fuzz_ed25519", "sign-and-change", b"\x02" + bytes([0x22]) * 32 + b"\x40\x00\x01" + b"a message")
    c.put("fuzz_ed25519", "real-key", b"\x03" + bytes([0x33]) * 32 + bytes(64) + b"m")


def url_paths_seeds(c):
    # fuzz_url_paths: flags, source, device name, file name, catalog fields, overlay
    # target, boot menu, then a record path.
    menu = b"timeout: 5\ndefault_entry: 1\n\n/tavi\n    protocol: multiboot1\n    path: boot():/boot/tavi.mb\n"
    fields = b"hello\tworld\t" + b"ab" * 32 + b"\t10\thello-1.tpk\ttavi-x86_64"
    source = b"ttp://updates.tavi.test/aktuell"
    for name, flags, src, file in [("short", 0x00, source, b"INDEX"),
                                   ("channel-name", 0x03, source, b"VERZEICHNIS.sig"),
                                   ("long-name", 0x01, source, b"x" * 366),
                                   ("full-source", 0x0b, b"q" * 198, b"y" * 1000),
                                   ("system", 0x04, source, b"kernel.mb")]:
        c.put("fuzz_url_paths", name, bytes([flags]) + piece(src) + piece(b"kiosk-7") + piece(file) +
              piece(fields) + piece(b"/etc/net/hosts.conf") + piece(menu) + b"record")
    c.put("fuzz_url_paths", "long-fields", b"\x02" + piece(source) + piece(b"n" * 300) + piece(b"f") +
          piece(b"\t".join([b"w" * 200] * 6)) + piece(b"t" * 100) + piece(menu.replace(b"/boot", b"/" + b"d" * 88)) +
          b"r" * 200)


if __name__ == "__main__":
    main()
