"""Compresses or decompresses a file with Python's own zstd and snappy codecs.

    codec.py compress|decompress zstd|snappy IN OUT

snappy is the framed (stream) format; python3-snappy's own stream classes
fail on Debian 12's Python (their CRC helper), so the framing is written here
around the module's block codec, with a table-driven CRC-32C.
"""
import struct
import sys

import snappy
import zstandard


def _crc_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


_TABLE = _crc_table()


def masked_crc32c(data):
    c = 0xFFFFFFFF
    for b in data:
        c = _TABLE[(c ^ b) & 0xFF] ^ (c >> 8)
    c ^= 0xFFFFFFFF
    return (((c >> 15) | (c << 17)) + 0xA282EAD8) & 0xFFFFFFFF


def snappy_frame(data):
    out = bytearray(b"\xff\x06\x00\x00sNaPpY")
    for i in range(0, len(data), 65536):
        chunk = data[i:i + 65536]
        body = struct.pack("<I", masked_crc32c(chunk)) + snappy.compress(chunk)
        out += bytes([0x00]) + struct.pack("<I", len(body))[:3] + body
    return bytes(out)


def snappy_unframe(data):
    out = bytearray()
    pos = 0
    while pos < len(data):
        kind = data[pos]
        n = int.from_bytes(data[pos + 1:pos + 4], "little")
        body = data[pos + 4:pos + 4 + n]
        pos += 4 + n
        if kind in (0x00, 0x01):
            chunk = snappy.uncompress(body[4:]) if kind == 0x00 else body[4:]
            if struct.unpack("<I", body[:4])[0] != masked_crc32c(chunk):
                sys.exit("snappy: checksum mismatch")
            out += chunk
        elif kind == 0xFF:
            if body != b"sNaPpY":
                sys.exit("snappy: bad stream identifier")
        elif kind < 0x80:
            sys.exit("snappy: unskippable chunk %d" % kind)
    return bytes(out)


def main():
    op, codec, src, dst = sys.argv[1:5]
    data = open(src, "rb").read()
    if codec == "zstd":
        if op == "compress":
            out = zstandard.ZstdCompressor().compress(data)
        else:
            out = zstandard.ZstdDecompressor().decompressobj().decompress(data)
    elif codec == "snappy":
        if op == "compress":
            out = snappy_frame(data)
        else:
            out = snappy_unframe(data)
    else:
        sys.exit("unknown codec " + codec)
    open(dst, "wb").write(out)


if __name__ == "__main__":
    main()
