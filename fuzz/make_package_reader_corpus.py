#!/usr/bin/env python3
"""Writes the seed packages of ldv_package_reader_fuzzer into fuzz/corpus/package_reader.

Seeds are small on purpose (the fuzzer mutates every byte): an unsigned package, a signed one
(manifest and a 64-byte signature; the fuzzer does not verify it), one with directory entries,
a zip64 one and one with a data descriptor. Run it again after changing the package layout.
"""
import hashlib
import json
import os
import struct
import sys
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "package_reader")
STAMP = (2025, 1, 2, 3, 4, 6)

KEYBINDS = b'[\n  {\n    "section_name": "Movement",\n    "keys": ["w", "a", "s", "d"]\n  }\n]\n'
MODEL = bytes(range(256)) * 2
TRAINED = b'{\n  "slug": "run_1",\n  "model_file": "model.pt"\n}\n'


def descriptor(schema, signed):
    d = {
        "ldva_package_schema_version": schema,
        "package_type": "inference",
        "name": "Seed",
        "slug": "seed",
        "model_version": "v1",
        "description": "",
        "created_at": "2025-01-01T00:00:00Z",
        "exported_at": "2025-01-02T03:04:05Z",
        "trained_models": ["run_1"],
    }
    if signed:
        d["signing"] = {"algorithm": "ed25519", "public_key": "A" * 43 + "="}
    return (json.dumps(d, indent=2, ensure_ascii=False) + "\n").encode()


def members(signed):
    out = [
        ("package.json", descriptor(2 if signed else 1, signed)),
        ("keybinds.json", KEYBINDS),
        ("trained_models/run_1/model.pt", MODEL),
        ("trained_models/run_1/trained_model.json", TRAINED),
    ]
    if signed:
        files = sorted(({"path": n, "sha256": hashlib.sha256(b).hexdigest()} for n, b in out),
                       key=lambda f: f["path"])
        manifest = json.dumps({"files": files, "model_version": "v1", "slug": "seed"},
                              sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()
        out += [("manifest.json", manifest), ("manifest.sig", bytes(64))]
    return out


def write_package(path, entries, directories=()):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name in directories:
            info = zipfile.ZipInfo(name, STAMP)
            info.external_attr = (0o40755 << 16) | 0x10
            z.writestr(info, b"")
        for name, data in entries:
            info = zipfile.ZipInfo(name, STAMP)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o600 << 16
            info.create_system = 3
            z.writestr(info, data)


def write_zip64(path, entries):
    """Every size and offset in zip64 extra fields, and a zip64 end record (as a large package has)."""
    out, directory = bytearray(), bytearray()
    for name, data in entries:
        name = name.encode()
        packed = zlib.compressobj(9, zlib.DEFLATED, -15)
        body = packed.compress(data) + packed.flush()
        crc = zlib.crc32(data)
        offset = len(out)
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 8, 0, 0x5A21, crc, 0xFFFFFFFF, 0xFFFFFFFF,
                           len(name), 20) + name + struct.pack("<HHQQ", 1, 16, len(data), len(body)) + body
        directory += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 45, 45, 0, 8, 0, 0x5A21, crc,
                                 0xFFFFFFFF, 0xFFFFFFFF, len(name), 28, 0, 0, 0, 0o600 << 16, 0xFFFFFFFF)
        directory += name + struct.pack("<HHQQQ", 1, 24, len(data), len(body), offset)
    cd_offset = len(out)
    out += directory
    record = len(out)
    out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, (3 << 8) | 45, 45, 0, 0, len(entries), len(entries),
                       len(directory), cd_offset)
    out += struct.pack("<IIQI", 0x07064B50, 0, record, 1)
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    with open(path, "wb") as f:
        f.write(out)


def write_streamed(path, entries):
    """Members written through a stream: sizes in data descriptors (flag bit 3)."""
    with open(path, "wb") as raw:
        class Unseekable:
            def write(self, b):
                return raw.write(b)

            def flush(self):
                raw.flush()
        with zipfile.ZipFile(Unseekable(), "w", zipfile.ZIP_DEFLATED) as z:
            for name, data in entries:
                with z.open(zipfile.ZipInfo(name, STAMP), "w") as m:
                    m.write(data)


def main():
    os.makedirs(OUT, exist_ok=True)
    write_package(os.path.join(OUT, "unsigned.ldvp"), members(False))
    write_package(os.path.join(OUT, "signed.ldvp"), members(True))
    write_package(os.path.join(OUT, "directories.ldvp"), members(False),
                  directories=("trained_models/", "trained_models/run_1/"))
    write_zip64(os.path.join(OUT, "zip64.ldvp"), members(True))
    write_streamed(os.path.join(OUT, "data_descriptor.ldvp"), members(False)[:2])
    for name in sorted(os.listdir(OUT)):
        with zipfile.ZipFile(os.path.join(OUT, name)) as z:
            if z.testzip() is not None:
                sys.exit("bad seed " + name)
        print(name, os.path.getsize(os.path.join(OUT, name)))


if __name__ == "__main__":
    main()
