#!/usr/bin/env python3
"""Writes the small seed inputs of the expression, zip, plist, opcode, string, support, metadata, NEF and
Nikon compressed-data fuzz targets (among others) into seeds/<name>/."""
import os
import struct
import zipfile
import io

here = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(here, "seeds", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# Expressions: line 0 is evaluated, lines 1.. are the record keys k1..k7.
expressions = [
    "2 * -3 + iso / 4",
    "switchle(iso, 100, 1, 800, 2, 3)\n",
    "@k1 + 1\n@k2 * 2\n7",
    "@k1\n@k1",
    "array(1, 2, 3), 4, 5, 6",
    "dict('a', 1, 'b', @k1)\n(1, 2)",
    "inherited * 0.5 + count(list)",
    "iso > 200 ? 0x10 : 1e3",
    "round(sqrt(x) * pow(2, 3)), floor(-2.5), abs(-1), min(1, 2), max(3, 4), log2(8), exp(0)",
    "rsp_RG_GB\n'text'",
    "arrayval(list, 1) == 2 && true || false",
    "((((1))))",
]
for i, text in enumerate(expressions):
    write("expression", "seed-%02d.txt" % i, text)


def stored_zip(entries, comment=b""):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_STORED) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_STORED
            z.writestr(info, data)
        z.comment = comment
    return out.getvalue()


# The reader needs at least 278 bytes (end record plus the longest comment).
record = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
          "<key>rawPlugin</key><dict><key>whiteLevel</key><string>4095</string></dict></dict></plist>\n")
write("zip", "one-entry.assets", stored_zip([("dng.test.camera.cam", record)], b"x" * 60))
write("zip", "three-entries.assets",
      stored_zip([("a.cam", record), ("lenses/b.ln", "lens"), ("empty", "")]))
write("zip", "comment.assets", stored_zip([("c.cam", "abc" * 40)], b"c" * 200))

plists = {
    "dict.plist": record,
    "kinds.plist": "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><integer>-9</integer><real>2.5</real>"
                   "<true/><false/><string>s &amp; t</string><date>2020-01-02T03:04:05Z</date>"
                   "<data>AAEC</data><dict/><array/></array></plist>",
    "nested.plist": "<plist><dict><key>a</key><dict><key>b</key><array><string>c</string></array></dict>"
                    "</dict></plist>",
    "string.plist": "<plist version=\"1.0\"><string>only</string></plist>",
}
for name, text in plists.items():
    write("plist", name, text)


def be32(*values):
    return b"".join(struct.pack(">I", v) for v in values)


def f64(*values):
    return b"".join(struct.pack(">d", v) for v in values)


def f32(*values):
    return b"".join(struct.pack(">f", v) for v in values)


def area():
    return be32(0, 0, 4, 4, 0, 1, 1, 1)


def opcode(op_id, params, flags=0):
    return be32(op_id, 0x01030000, flags, len(params)) + params


params = {
    1: be32(1) + f64(1, 0, 0, 0, 0, 0, 0.5, 0.5),
    2: be32(1) + f64(1, 0, 0, 0, 0.5, 0.5),
    3: f64(1, 0.1, 0.2, 0.3, 0.4, 0.5, 0.5),
    4: be32(0, 1),
    5: be32(0, 1, 1, 2, 3, 0, 0, 1, 1),
    6: be32(1, 1, 3, 3),
    7: area() + be32(3) + struct.pack(">HHH", 0, 100, 200),
    8: area() + be32(2) + f64(0, 1, 0.5),
    9: area() + be32(2, 2) + f64(1, 1, 0, 0) + be32(1) + f32(1, 1.5, 2, 2.5),
    10: area() + be32(2) + f32(1, 2),
    11: area() + be32(2) + f32(1, 2),
    12: area() + be32(2) + f32(1, 2),
    13: area() + be32(2) + f32(1, 2),
}
for op_id, p in params.items():
    write("opcodes", "op-%02d.bin" % op_id, be32(1) + opcode(op_id, p, 1 if op_id % 2 else 0))
write("opcodes", "list.bin", be32(3) + opcode(9, params[9]) + opcode(8, params[8], 2) + opcode(3, params[3]))

strings = {
    "ascii.bin": b"Canon EOS\0",
    "utf16-bom.bin": b"\xfe\xff\x00A\xd8\x3d\xde\x00",
    "date.txt": b"2020:01:02 03:04:05",
    "jis.bin": b"\x30\x21\x30\x22 \x46\x7c\x4b\x5c",
    "utf8.txt": "caf\u00e9 \u20ac".encode(),
}
for name, data in strings.items():
    write("strings", name, data)


def records(body):
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n"


def camera(body):
    return "<dict><key>rawPlugin</key><dict>" + body + "</dict></dict>"


full = ("<dict><key>version</key><dict><key>minTelmoraVersion</key><string>1.0.0.0</string>"
        "<key>contentVersion</key><integer>1</integer><key>cameraName</key><array><string>Test</string>"
        "<string>Camera</string></array></dict><key>rawImageClass</key><dict><key>className</key>"
        "<string>CRawImageAdobeDNG</string><key>supportedMethods</key><array><string>5</string>"
        "<string>6p</string><string>0</string></array></dict><key>rawProperties</key><dict/>"
        "<key>rawPlugin</key><dict><key>whiteLevel</key><string>4095</string></dict></dict>")
support = {
    "one.plist": records("<key>dng.test.camera</key>" + full + "<key>other</key>" + camera("")),
    "aliases.plist": records(
        "<key>a</key><dict><key>alias</key><string>b</string><key>x</key><integer>1</integer></dict>"
        "<key>b</key>" + camera("<key>methods</key><array><string>4</string></array>") +
        "<key>chain</key><dict><key>alias</key><string>a</string></dict>"
        "<key>ping</key><dict><key>alias</key><string>pong</string></dict>"
        "<key>pong</key><dict><key>alias</key><string>ping</string></dict>"
        "<key>self</key><dict><key>alias</key><string>self</string></dict>"),
    "lens.plist": records("<key>lens.ln</key><dict><key>k</key><integer>2</integer></dict>"
                          "<key>list</key><array/><key>text</key><string>x</string>"),
}
for name, text in support.items():
    write("support", name, text)


# An IFD at offset at of (tag, type, count, payload) entries, sorted, with the payloads that do not fit in
# the entry after the table.
def tiff_ifd(e, entries, at):
    table = struct.pack(e + "H", len(entries))
    extra = b""
    data_at = at + 2 + len(entries) * 12 + 4
    for tag, kind, count, payload in sorted(entries):
        if len(payload) <= 4:
            table += struct.pack(e + "HHI", tag, kind, count) + payload.ljust(4, b"\0")
        else:
            table += struct.pack(e + "HHII", tag, kind, count, data_at + len(extra))
            extra += payload + (b"\0" if len(payload) % 2 else b"")
    return table + struct.pack(e + "I", 0) + extra


# Metadata: one small TIFF in each byte order with IFD0 (DNG version, XMP packet, DNG private data), an Exif
# IFD (high ISO, version, user comment, lens specification, maker note) and a GPS IFD.
def metadata_tiff(big_endian):
    e = ">" if big_endian else "<"

    def rational(n, d):
        return struct.pack(e + "II", n, d)

    def ifd(entries, at):
        return tiff_ifd(e, entries, at)

    xmp = (b"<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
           b"<rdf:Description xmlns:exif='http://ns.adobe.com/exif/1.0/' exif:ShutterSpeedValue='8/1'/>"
           b"</rdf:RDF></x:xmpmeta>")
    private = b"Adobe\0MakN" + struct.pack(">I", 30) + b"II\0\0" + struct.pack(">I", 100) + b"\0" * 30
    ifd0 = [(271, 2, 6, b"Canon\0"), (272, 2, 5, b"Test\0"), (274, 3, 1, struct.pack(e + "H", 1)),
            (50706, 1, 4, b"\x01\x04\x00\x00"), (50708, 2, 5, b"Test\0"), (700, 1, len(xmp), xmp),
            (50740, 1, len(private), private)]
    exif = [(33434, 5, 1, rational(1, 250)), (34855, 3, 1, struct.pack(e + "H", 65535)),
            (34864, 3, 1, struct.pack(e + "H", 2)), (34866, 4, 1, struct.pack(e + "I", 102400)),
            (36864, 7, 4, b"0231"), (37510, 7, 11, b"ASCII\0\0\0abc"),
            (42034, 5, 4, rational(24, 1) + rational(70, 1) + rational(28, 10) + rational(28, 10)),
            (37500, 7, 8, b"Nikon\0\x02\x00")]
    gps = [(0, 1, 4, b"\x02\x03\x00\x00"), (1, 2, 2, b"N\0"), (2, 5, 3, rational(48, 1) + rational(30, 1) + rational(0, 0)),
           (7, 5, 3, rational(13, 1) + rational(5, 1) + rational(3050, 100))]
    pointers = [(34665, 4, 1, b"\0\0\0\0"), (34853, 4, 1, b"\0\0\0\0")]
    exif_at = 8 + len(ifd(ifd0 + pointers, 8))
    exif_bytes = ifd(exif, exif_at)
    gps_at = exif_at + len(exif_bytes)
    pointers = [(34665, 4, 1, struct.pack(e + "I", exif_at)), (34853, 4, 1, struct.pack(e + "I", gps_at))]
    head = (b"MM\0\x2a" if big_endian else b"II\x2a\0") + struct.pack(e + "I", 8)
    return head + ifd(ifd0 + pointers, 8) + exif_bytes + ifd(gps, gps_at)


for big in (False, True):
    write("metadata", "exif-gps-dng-%s.tif" % ("be" if big else "le"), metadata_tiff(big))


# Uncompressed unpacker: 12 parameter bytes (width - 1, height - 1, bits - 1, order, samples per pixel,
# layout, rows per strip or tile length - 1, tile width - 1, count - 1 in two bytes, two spare), then
# (offset, count) u16 pairs per strip or tile, then the data.
def uncompressed(width, height, bits, order, spp, layout, rows, tile_width, pieces, data):
    head = bytes([width - 1, height - 1, bits - 1, order, spp, layout, rows - 1, tile_width - 1,
                  (len(pieces) - 1) & 0xFF, (len(pieces) - 1) >> 8, 0, 0])
    table = b"".join(struct.pack("<HH", o, c) for o, c in pieces) if layout else b""
    return head + table + data


pattern = bytes(range(256)) * 2
write("uncompressed", "run-16.bin", uncompressed(8, 4, 16, 0, 1, 0, 1, 1, [(0, 0)], pattern[:64]))
write("uncompressed", "run-12-be.bin", uncompressed(13, 5, 12, 1, 1, 0, 1, 1, [(0, 0)], pattern[:100]))
# Three strips of 2, 2 and 1 rows of 10 bytes, stored last first with gaps.
write("uncompressed", "strips-reversed.bin",
      uncompressed(5, 5, 16, 0, 1, 1, 2, 1, [(56, 20), (28, 20), (0, 10)], pattern[:80]))
# Strips of 13 pixels at 12 bits, the second one unbroken (shorter than its aligned rows).
write("uncompressed", "strips-unbroken.bin",
      uncompressed(13, 4, 12, 1, 1, 1, 2, 1, [(0, 40), (40, 39)], pattern[:79]))
write("uncompressed", "tiles-rgb.bin",
      uncompressed(6, 4, 8, 0, 3, 2, 2, 4, [(0, 24), (24, 24), (48, 24), (72, 24)], pattern[:96]))


# Kodak decoders: width, height (u16 little-endian), flags, then data. Blocks whose length nibbles are
# all 0, one block of 3-bit lengths, the 8-bit form and a curve.
kodak = {
    "zero-blocks": struct.pack("<HHB", 599, 1, 0) + bytes(300),
    "pair": struct.pack("<HHB", 1, 0, 0) + bytes([0x03, 0x00, 0x03, 0x00]),
    "eight-bit": struct.pack("<HHB", 7, 1, 1) + bytes(range(16)),
    "curve": struct.pack("<HHB", 3, 0, 3) + bytes([3, 10, 0, 20, 0, 30, 0]) + bytes(8),
}
for name, data in kodak.items():
    write("kodak", name, data)

# Packed layouts: layout, width and height (u16 little-endian, minus one), three option bytes, data.
layouts = {
    "packed12": struct.pack("<BHHBBB", 0, 9, 3, 2, 0x06, 0) + bytes(range(256)),
    "swapped-two-blocks": struct.pack("<BHHBBB", 1, 7, 1, 0, 0x82, 1) + bytes(range(200)),
    "packed14": struct.pack("<BHHBBB", 2, 6, 2, 0, 0x40, 0) + bytes(range(64)),
    "unpacked-bits": struct.pack("<BHHBBB", 4, 3, 3, 12, 0x40, 3) + bytes(range(64)),
    "repair": struct.pack("<BHHBBB", 6, 5, 5, 1, 0, 0) + bytes(72),
    "two-fields": struct.pack("<BHHBBB", 7, 4, 4, 3, 0x01, 0) + bytes(range(64)),
}
for name, data in layouts.items():
    write("packed_layouts", name, data)

# Gain map: flags, map width and height (u16 little-endian), row and column pitch, pitch origin, image width
# and height (minus one), then the gains as floats.
def gains(n):
    return struct.pack("<%df" % n, *[0.5 + 0.1 * (i % 7) for i in range(n)])


gainmaps = {
    "one-plane": struct.pack("<BHHBBbbBB", 0, 2, 2, 1, 1, 0, 0, 15, 15) + gains(4),
    "three-planes": struct.pack("<BHHBBbbBB", 1 | 8, 3, 2, 1, 1, 0, 0, 20, 9) + gains(18),
    "pitched-dictionary": struct.pack("<BHHBBbbBB", 1 | 32, 4, 3, 2, 3, 1, -1, 30, 19) + gains(36),
    "short-data": struct.pack("<BHHBBbbBB", 0, 5, 5, 1, 1, 0, 0, 7, 7) + gains(20),
    "resized": struct.pack("<BHHBBbbBB", 16, 3, 2, 1, 1, 0, 0, 9, 9) + gains(6),
    "large-size": struct.pack("<BHHBBbbBBII", 4 | 1, 0, 0, 1, 1, 0, 0, 3, 3, 0xFFFFFFFF, 0xFFFFFFFF) + gains(12),
}
for name, data in gainmaps.items():
    write("gainmap", name, data)

# Nikon NEF files of 16 x 4 samples: IFD0 with the make, the raw sub-IFD, the Exif IFD with the maker note
# (the "Nikon" header and its own TIFF header) and the lens-correction block. The maker note holds the tags
# the parser and the metadata layer read; its enciphered records hold arbitrary bytes, since any bytes
# decipher to something.
def nikon_compression_data(e, lossless, curve=(), split=0):
    data = bytes([0x46 if lossless else 0x44, 0x20 if split else 0x30]) + struct.pack(e + "4H", 2048, 2048, 2048, 2048)
    data += struct.pack(e + "H", len(curve)) + b"".join(struct.pack(e + "H", v) for v in curve)
    if split:
        data = data.ljust(562, b"\0") + struct.pack(e + "H", split)
    return data


def nef(big_endian, kind, bits, compression, raw, meta=b"", model=b"NIKON D7100\0", quality=b"RAW\0"):
    e = ">" if big_endian else "<"
    width, height = 16, 4
    u16 = lambda *v: struct.pack(e + "%dH" % len(v), *v)
    u32 = lambda *v: struct.pack(e + "%dI" % len(v), *v)
    rationals = lambda *v: b"".join(u32(n, d) for n, d in v)
    maker = [(0x01, 7, 4, b"0210"), (0x02, 3, 2, u16(0, 200)), (0x04, 2, len(quality), quality),
             (0x05, 2, 6, b"AUTO \0"), (0x07, 2, 6, b"AF-S \0"),
             (0x0C, 5, 4, rationals((611, 256), (409, 256), (256, 256), (256, 256))),
             (0x1B, 3, 7, u16(0, 6036, 4020, 6036, 4020, 0, 0)), (0x1D, 2, 8, b"7302381\0"),
             (0x23, 7, 58, b"0100" + b"STANDARD".ljust(20, b"\0") + b"STANDARD".ljust(20, b"\0") + bytes(range(14))),
             (0x25, 7, 14, bytes([0x48, 0, 0, 0, 0, 0, 0x48, 0, 0, 0, 0, 0, 0, 0])),
             (0x3D, 3, 4, u16(600, 600, 600, 600)), (0x3E, 3, 1, u16(1)),
             (0x84, 5, 4, rationals((18, 1), (55, 1), (35, 10), (56, 10))), (0x88, 7, 4, bytes([0, 3, 0, 4])),
             (0x93, 3, 1, u16(kind)),
             (0x97, 7, 4 + 600, b"0209" + bytes((i * 37) & 0xFF for i in range(600))),
             (0x98, 7, 33, b"0204" + bytes((i * 11) & 0xFF for i in range(29))),
             (0xA7, 4, 1, u32(205)), (0xA9, 2, 9, b"STANDARD\0"),
             (0xB7, 7, 30, b"0100" + bytes([1, 2, 3, 4]) + u16(6000, 4000, 100, 100, 200, 200) + bytes(10))]
    if meta:
        maker.append((0x96, 7, len(meta), meta))
    inner_head = (b"MM\0\x2a" if big_endian else b"II\x2a\0") + u32(8)
    maker_note = b"Nikon\0\x02\x10\0\0" + inner_head + tiff_ifd(e, maker, 8)

    def record(major, body):
        return major + b"00" + body
    origin_entries = [(2, 7, 0, record(b"01", bytes([1, 2, 2, 3]) + rationals((1, 2), (3, 4)) + u16(0))),
                      (3, 7, 0, record(b"01", bytes([1, 2, 1, 0]) + rationals((1, 2), (3, 4)) + u16(0))),
                      (4, 7, 0, record(b"01", bytes([1, 2, 5, 50]) + rationals((1, 2), (3, 4)) + u16(0)))]
    # The records follow the block's IFD (at 8, three entries); their offsets count from the block's origin.
    at, lens_entries, lens_records = 8 + 2 + 3 * 12 + 4, [], b""
    for tag, kind_, _, body in origin_entries:
        lens_entries.append((tag, kind_, len(body), u32(at + len(lens_records))))
        lens_records += body
    lens_block = b"Nikon\0" + u16(0x0100, 0) + u32(0x002A4949, 8) + tiff_ifd(e, lens_entries, 8) + lens_records

    raw_at = 8
    raw = raw + (b"\0" if len(raw) % 2 else b"")
    ifd0_at = raw_at + len(raw)
    exif_entries = [(37500, 7, len(maker_note), maker_note)]
    pointers = lambda sub, exif: [(330, 4, 1, u32(sub)), (34665, 4, 1, u32(exif))]
    ifd0 = [(254, 4, 1, u32(1)), (256, 4, 1, u32(160)), (257, 4, 1, u32(120)), (271, 2, 18, b"NIKON CORPORATION\0"),
            (272, 2, len(model), model), (50885, 7, len(lens_block), lens_block)]
    sub_at = ifd0_at + len(tiff_ifd(e, ifd0 + pointers(0, 0), ifd0_at))
    sub = [(254, 4, 1, u32(0)), (256, 4, 1, u32(width)), (257, 4, 1, u32(height)), (258, 3, 1, u16(bits)),
           (259, 3, 1, u16(compression)), (262, 3, 1, u16(32803)), (273, 4, 1, u32(raw_at)), (277, 3, 1, u16(1)),
           (278, 4, 1, u32(height)), (279, 4, 1, u32(len(raw))), (33421, 3, 2, u16(2, 2)), (33422, 1, 4, bytes([0, 1, 1, 2]))]
    exif_at = sub_at + len(tiff_ifd(e, sub, sub_at))
    head = (b"MM\0\x2a" if big_endian else b"II\x2a\0") + u32(ifd0_at)
    return (head + raw + tiff_ifd(e, ifd0 + pointers(sub_at, exif_at), ifd0_at) + tiff_ifd(e, sub, sub_at) +
            tiff_ifd(e, exif_entries, exif_at))


noise = bytes((i * 73 + 19) & 0xFF for i in range(256))
write("nef", "lossless14-le.nef", nef(False, 3, 14, 34713, noise[:160], nikon_compression_data("<", True)))
write("nef", "lossy12-curve-be.nef",
      nef(True, 1, 12, 34713, noise[:128], nikon_compression_data(">", False, range(0, 4096, 256))))
write("nef", "lossy12-split-le.nef",
      nef(False, 4, 12, 34713, noise[:128], nikon_compression_data("<", False, range(0, 4096, 512), split=2)))
write("nef", "packed12-le.nef", nef(False, 2, 12, 1, noise[:96]))
write("nef", "padded-kind6-le.nef", nef(False, 6, 12, 1, noise[:128]))
write("nef", "nrw-be.nef", nef(True, 2, 12, 1, noise[:96], model=b"COOLPIX P7000\0", quality=b"NRW \0"))

# Nikon compressed data: width and height (u16 little-endian, minus one), flags (bit 0 14 bits, bit 1
# big-endian), the length of the compression data (u16 little-endian), the compression data, the stream.
def nikon_compressed(width, height, flags, meta, stream):
    return struct.pack("<HHBH", width - 1, height - 1, flags, len(meta)) + meta + stream


write("nikon_compressed", "lossless12", nikon_compressed(32, 4, 0, nikon_compression_data("<", True), noise))
write("nikon_compressed", "lossless14-be", nikon_compressed(24, 3, 3, nikon_compression_data(">", True), noise))
write("nikon_compressed", "lossy-curve",
      nikon_compressed(16, 4, 0, nikon_compression_data("<", False, range(0, 4096, 128)), noise[:200]))
write("nikon_compressed", "lossy-split",
      nikon_compressed(16, 6, 0, nikon_compression_data("<", False, range(0, 4096, 256), split=3), noise[:200]))
# CRW decoder: width / 8 - 1 and height - 1 (u16 little-endian), flags (table set, low bits), data: the
# 514 bytes before the codes, then codes.
crw = {
    "table0": struct.pack("<HHB", 1, 1, 0) + bytes(514) + bytes(range(256)),
    "table2-low-bits": struct.pack("<HHB", 0, 3, 6) + bytes(range(8)) + bytes(514) + bytes(range(255, 0, -1)),
}
for name, data in crw.items():
    write("crw", name, data)


# CIFF: a little-endian file of 26 header bytes and a root heap whose directory ends it. The fuzz target
# keeps the last 16 bytes at the end of its 1 MiB file, so the directory offset stays in place.
def ciff_heap(records):
    data, entries = b"", []
    for kind, payload in records:
        if isinstance(payload, tuple):  # stored in the entry
            entries.append(struct.pack("<HII", kind | 0x4000, payload[0], payload[1]))
            continue
        if len(data) % 2:
            data += b"\0"
        entries.append(struct.pack("<HII", kind, len(payload), len(data)))
        data += payload
    if len(data) % 2:
        data += b"\0"
    return data + struct.pack("<H", len(entries)) + b"".join(entries) + struct.pack("<I", len(data))


spec = ciff_heap([(0x080A, b"Canon\0Canon PowerShot G2\0"), (0x1834, (0x1100000, 0))])
exif = ciff_heap([(0x1031, struct.pack("<9H", 18, 64, 32, 1, 1, 2, 2, 61, 29)),
                  (0x102A, struct.pack("<25H", *range(25))), (0x1030, struct.pack("<6H", 0, 8, 8, 0, 0, 10) + bytes(80))])
props = ciff_heap([(0x1835, struct.pack("<4I", 2, 0, 0, 0)), (0x300B, exif), (0x3004, spec),
                   (0x1810, struct.pack("<6I", 64, 32, 0x3F800000, 90, 0, 0))])
root = ciff_heap([(0x2005, bytes(514) + bytes(range(256))), (0x2007, b"\xff\xd8\xff\xd9"), (0x300A, props)])
write("ciff", "camera.crw", b"II" + struct.pack("<I", 26) + b"HEAPCCDR" + struct.pack("<I", 0x00010002) + bytes(8) + root)

# The lossless JPEG unpackers: a decoder seed with a slice byte and the road in the last byte (bits 1-2).
ljpeg_seeds = os.path.join(here, "seeds", "ljpeg")
for road, slice_byte in ((1, 0x43), (2, 0x00), (3, 0x10)):
    for base in ("seed-00.ljpg", "seed-03.ljpg"):
        path = os.path.join(ljpeg_seeds, base)
        if os.path.exists(path) and not base.startswith("road"):
            with open(path, "rb") as f:
                jpeg = f.read()[:-1]
            write("ljpeg", "road%d-%s" % (road, base), jpeg + bytes([slice_byte, road << 1]))
# Lens models: kind, flags, block width and height, full and cropped sizes (u32 little-endian), table
# length, then doubles and pixels.
def lens(kind, flags, w, h, full, cropped, length, values):
    return (struct.pack("<BBBB4IB", kind, flags, w, h, full[0], full[1], cropped[0], cropped[1], length)
            + struct.pack("<%dd" % len(values), *values) + bytes(range(256)) * 12)


lensmodels = {
    "warp-barrel": lens(0, 1, 32, 24, (64, 48), (64, 48), 0, [1.02, 0.05, 0.01, 0, 0.002, -0.001, 0.45, 0.55]),
    "warp-half-width": lens(0, 4, 16, 12, (32, 24), (32, 24), 0, [1.0, 0.1, 0, 0, 0, 0, 0.5, 0.5]),
    "panasonic": lens(1, 1, 30, 20, (0, 0), (0, 0), 0, [30, 18, 0, 0.04, 0.01, 0]),
    "canon": lens(2, 9, 31, 21, (0, 0), (0, 0), 0, [31, 18, 1, -0.03, -0.01, 0.002, 0, 0, 0]),
    "generic": lens(3, 0, 25, 25, (25, 25), (25, 25), 3, [0, 0.5, 1, 1, 0.97, 0.95]),
    "generic-short": lens(3, 1, 8, 8, (8, 8), (8, 8), 9, [0, 0.5, 1]),
    "fuji": lens(4, 1, 32, 32, (32, 32), (32, 32), 3, [0.1, 0.5, 1.0, -0.5, -1, -2]),
    "fuji-curves": lens(4, 3 | 8, 20, 16, (20, 16), (20, 16), 3, [0, 0.5, 1.0, 0.5, 1, 2]),
}
for name, data in lensmodels.items():
    write("lensmodels", name, data)

# MRW files: the block list (PRD, WBG, TTW with a big-endian TIFF whose Exif maker note holds the
# camera-settings record), then 12-bit packed rows.
def mrw(sensor_w, sensor_h, image_w, image_h, with_data):
    def block(tag, data):
        return struct.pack(">II", tag, len(data)) + data
    prd = b"27200001" + struct.pack(">HHHHBBB", sensor_h, sensor_w, image_h, image_w, 12, 12, 0x59) + bytes([0, 0, 0, 0, 1])
    wbg = bytes([2, 2, 2, 2]) + struct.pack(">4H", 438, 256, 256, 509)
    settings = bytearray(142)
    settings[141] = 0x4C
    note = struct.pack(">H", 1) + struct.pack(">HHII", 4, 7, len(settings), 0) + struct.pack(">I", 0)
    exif_at = 8 + 2 + 12 + 4
    note_at = exif_at + 2 + 12 + 4
    settings_at = note_at + len(note)
    note = struct.pack(">H", 1) + struct.pack(">HHII", 4, 7, len(settings), settings_at) + struct.pack(">I", 0)
    tiff = (b"MM\0\x2a" + struct.pack(">I", 8) + struct.pack(">H", 1) + struct.pack(">HHII", 34665, 4, 1, exif_at)
            + struct.pack(">I", 0) + struct.pack(">H", 1) + struct.pack(">HHII", 37500, 7, len(note) + len(settings), note_at)
            + struct.pack(">I", 0) + note + bytes(settings))
    blocks = block(0x00505244, prd) + block(0x00545457, tiff) + block(0x00574247, wbg)
    out = b"\0MRM" + struct.pack(">I", len(blocks)) + blocks
    if with_data:
        out += bytes((i * 37) & 0xFF for i in range(sensor_w * sensor_h * 3 // 2))
    return out


write("mrw", "small-geometry.mrw", mrw(1002, 1002, 1000, 1000, False))
write("mrw", "with-rows.mrw", mrw(1002, 1002, 1000, 1000, True)[:20000])
write("mrw", "bad-geometry.mrw", mrw(1001, 1002, 1000, 1000, False))

# Leaf record trees (the fuzz target wraps them in a TIFF): byte-order byte, then records.
def pkts(name, data, big=True):
    head = (b"PKTS" if big else b"STKP") + bytes(4) + name.encode().ljust(32, b"\0") + bytes(8)
    return head + struct.pack(">I" if big else "<I", len(data)) + data


inner = pkts("CameraObj_ISO_speed", b"4\0") + pkts("CaptProf_mosaic_pattern", b" 1 3 2 0\0") + pkts(
    "CaptProf_raw_data_rotation", b"90\0") + pkts("ImgProf_rotation_angle", b"0\0") + pkts("JPEG_preview_data", b"\xff\xd8\xff\xd9")
write("pkts", "tree-be.bin", b"\x01" + pkts("ShootObj_back_type", b"13\0") + pkts("CaptProf", inner) + pkts("NeutObj_neutrals", b"0 100 200 300\0"))
write("pkts", "nested-le.bin", b"\x00" + pkts("A", pkts("B", pkts("JPEG_preview_data", b"\xff\xd8", False), False), False))

# Olympus and Panasonic files: an "RO" ORF whose "OLYMPUS" note holds an image-processing IFD (packing,
# crop, image area, distortion) over a small strip, and an RW2 with its maker tags, a checksummed
# distortion record and one 0x4000-byte block at its raw data offset. The decoder seeds: width, height,
# the decoder byte, then data.
def panasonic_sum(data, start, count, step):
    s = 0
    for i in range(count):
        s = (s * 73 + data[start + i * step]) % 65519
    return s


def panasonic_distortion():
    w = [0] * 16
    w[4], w[5], w[7], w[8], w[11], w[12] = 353, 65000, 1, 4050, 64759, 2000
    b = bytearray(struct.pack("<16H", *w))
    for word, args in ((1, (4, 12, 1)), (14, (16, 12, 1)), (0, (2, 14, 2)), (15, (3, 14, 2))):
        struct.pack_into("<H", b, 2 * word, panasonic_sum(b, *args))
    return bytes(b)


def orf_seed(packing):
    e = "<"
    processing = [(0x0620, 3, 1, struct.pack(e + "H", packing)), (0x0612, 3, 1, struct.pack(e + "H", 2)),
                  (0x0614, 4, 1, struct.pack(e + "I", 14)), (0x0615, 4, 1, struct.pack(e + "I", 3)),
                  (0x1113, 3, 4, struct.pack(e + "4H", 1, 1, 14, 3)), (0x1502, 1, 1, b"\x01"),
                  (0x150A, 11, 4, struct.pack(e + "4f", 0.1, 0.01, 0.001, 1.0))]
    # The note's offsets count from the note: its IFD at 12, the image-processing IFD after it.
    note_entries = lambda sub: [(0x0207, 2, 6, b"S0020\0"), (0x2040, 13, 1, struct.pack(e + "I", sub))]
    sub_at = 12 + len(tiff_ifd(e, note_entries(0), 12))
    note = b"OLYMPUS\0II\x03\0" + tiff_ifd(e, note_entries(sub_at), 12) + tiff_ifd(e, processing, sub_at)
    data = bytes((i * 37) & 0xFF for i in range(16 * 4 * 2))

    def ifd0(exif_at, data_at):
        return [(256, 4, 1, struct.pack(e + "I", 16)), (257, 4, 1, struct.pack(e + "I", 4)),
                (258, 3, 1, struct.pack(e + "H", 16)), (259, 3, 1, struct.pack(e + "H", 1)),
                (271, 2, 8, b"OLYMPUS\0"), (272, 2, 6, b"E-410\0"), (273, 4, 1, struct.pack(e + "I", data_at)),
                (277, 3, 1, struct.pack(e + "H", 1)), (279, 4, 1, struct.pack(e + "I", len(data))),
                (34665, 4, 1, struct.pack(e + "I", exif_at))]
    exif_at = 8 + len(tiff_ifd(e, ifd0(0, 0), 8))
    exif = tiff_ifd(e, [(37500, 7, len(note), note)], exif_at)
    data_at = exif_at + len(exif)
    return b"IIRO" + struct.pack(e + "I", 8) + tiff_ifd(e, ifd0(exif_at, data_at), 8) + exif + data


def rw2_seed():
    e = "<"
    block = bytes((i * 101) & 0xFF for i in range(0x4000))
    record = panasonic_distortion()
    tags = [(1, 7, 4, b"0310"), (2, 3, 1, struct.pack(e + "H", 28)), (3, 3, 1, struct.pack(e + "H", 4)),
            (4, 3, 1, struct.pack(e + "H", 0)), (5, 3, 1, struct.pack(e + "H", 2)), (6, 3, 1, struct.pack(e + "H", 4)),
            (7, 3, 1, struct.pack(e + "H", 26)), (9, 3, 1, struct.pack(e + "H", 4)),
            (23, 3, 1, struct.pack(e + "H", 80)), (28, 3, 1, struct.pack(e + "H", 128)),
            (36, 3, 1, struct.pack(e + "H", 570)), (37, 3, 1, struct.pack(e + "H", 263)),
            (38, 3, 1, struct.pack(e + "H", 438)), (45, 3, 1, struct.pack(e + "H", 4)),
            (271, 2, 10, b"Panasonic\0"), (272, 2, 8, b"DMC-LX3\0"), (281, 7, 32, record)]
    size = len(tiff_ifd(e, tags + [(280, 4, 1, b"\0\0\0\0")], 8))
    ifd = tiff_ifd(e, tags + [(280, 4, 1, struct.pack(e + "I", 8 + size))], 8)
    return b"IIU\0" + struct.pack(e + "I", 8) + ifd + block


write("orf_rw2", "e410.orf", orf_seed(3))
write("orf_rw2", "e300.orf", orf_seed(2))
write("orf_rw2", "lx3.rw2", rw2_seed() + b"\x02")
write("orf_rw2", "lx3-repaired.rw2", rw2_seed() + b"\x03")
for kind, name in ((0, "e410"), (1, "panasonic"), (2, "e300")):
    write("orf_rw2_decoders", name, struct.pack("<HHB", 28, 4, kind) + bytes((i * 53 + 7) & 0xFF for i in range(0x4400)))
# Hasselblad blocks: first byte bit 0 the byte order (little-endian here), bit 1 the calibration block.
def source_info():
    capture = bytes([1]) + struct.pack("<h", 2014) + bytes([3, 4, 5, 6, 7, 0])
    image = bytes([0]) + struct.pack("<i6ih", 0, 16, 8, 1, 1, 0, 1, 0) + bytes(36) + struct.pack("<h", 256) + bytes(12)
    image += struct.pack("<3f", 2, 1, 1.5)
    cam = bytes([1]) + struct.pack("<i", 14) + bytes(28) + struct.pack("<i", 0) + bytes([3])
    cam += struct.pack("<i", len(image)) + image + struct.pack("<fBhhi", 90, 0, 0, 400, 0) + bytes(2)
    cam += struct.pack("<6H", 1, 125, 56, 10, 80, 1) + bytes(6) + struct.pack("<h", 0) + bytes(4) + bytes(1)
    cam += struct.pack("<h", 0) + bytes([3, 2])
    # Doubles as two words, the high one first in little-endian files.
    for c in (10.0, 0.5, 0.01):
        hi, lo = struct.unpack(">II", struct.pack(">d", c))
        cam += struct.pack("<II", hi, lo)
    body = struct.pack("<iBBhhf", 0, 0, 0, 1, 0, 0) + struct.pack("<i", len(capture)) + capture
    return b"\x00" + body + struct.pack("<i", len(cam)) + cam


def calibration():
    b = bytearray(2048)
    b[0:4] = b"GAIN"
    struct.pack_into("<I", b, 24, 512)
    struct.pack_into("<H", b, 32, 20)
    b[41] = 2
    struct.pack_into("<6H", b, 44, 16, 8, 1, 1, 15, 7)
    struct.pack_into("<H", b, 66, 5)
    struct.pack_into("<H", b, 188, 8192)
    struct.pack_into("<I", b, 96, 512)
    for i in range(80):
        struct.pack_into("<h", b, 512 + 2 * i, (i % 7) * 3)
    struct.pack_into("<I", b, 108, 800)
    struct.pack_into("<5H", b, 800, 1, 3, 0, 2, 0)
    struct.pack_into("<I", b, 144, 1024)
    struct.pack_into("<5H", b, 1024, 1, 4, 4, 2, 1)
    for i in range(8):
        struct.pack_into("<H", b, 1056 + 2 * i, 1000 + i)
    return b"\x02" + bytes(b)


write("hasselblad", "source-info-le.bin", source_info())
write("hasselblad", "calibration-le.bin", calibration())


# RAF: the header, a JPEG whose Exif block carries IFD0 and the FUJIFILM maker note, the record directory
# and one or two raw blocks; a TIFF-form block has the 0xF000 sub-IFD with strips, CFA code, black levels,
# white balance and the three lens tables. The last byte picks the fuzz target's raw-image class.
def raf_seed(tiff_block, two_blocks, cfa, pick):
    w, h = 16, 4
    e = "<"
    note_entries = [(0x0000, 7, 4, b"0130"), (0x1001, 3, 1, struct.pack(e + "H", 3)),
                    (0x1023, 3, 2, struct.pack(e + "2H", 8, 2)), (0x140B, 3, 1, struct.pack(e + "H", 200)),
                    (0x1404, 5, 1, struct.pack(e + "II", 28, 1))]
    note = b"FUJIFILM" + struct.pack(e + "I", 12) + tiff_ifd(e, note_entries, 12)

    def ifd0(exif_at):
        return [(271, 2, 9, b"FUJIFILM\0"), (272, 2, 5, b"X-T1\0"), (34665, 4, 1, struct.pack(e + "I", exif_at))]
    exif_at = 8 + len(tiff_ifd(e, ifd0(0), 8))
    tiff = b"II*\0" + struct.pack(e + "I", 8) + tiff_ifd(e, ifd0(exif_at), 8) + tiff_ifd(
        e, [(37500, 7, len(note), note)], exif_at)
    jpeg = b"\xff\xd8\xff\xe1" + struct.pack(">H", len(tiff) + 8) + b"Exif\0\0" + tiff + b"\xff\xd9"
    records = [(0x100, struct.pack(">HH", h, w)), (0x121, struct.pack(">HH", h, w)),
               (0x2FF0, struct.pack(">4H", 302, 512, 302, 488))]
    directory = struct.pack(">I", len(records)) + b"".join(struct.pack(">HH", t, len(v)) + v for t, v in records)
    samples = bytes((i * 53) & 0xFF for i in range(w * h * 2))

    def table(points, runs):
        body = struct.pack(">ii", 3000, points)
        for i in range(points * runs):
            body += struct.pack(">ii", (i % 5) - 2, 100)
        return body

    def block():
        if not tiff_block:
            return samples
        be = ">"
        lens = [(0xF00B, 10, 2 * 3 + 1, table(3, 2)), (0xF00F, 10, 3 * 3 + 1, table(3, 3)),
                (0xF010, 10, 2 * 3 + 1, table(3, 2))]

        def sub(data_at):
            return [(0xF001, 4, 1, struct.pack(be + "I", w)), (0xF002, 4, 1, struct.pack(be + "I", h)),
                    (0xF003, 4, 1, struct.pack(be + "I", 16)), (0xF007, 4, 1, struct.pack(be + "I", data_at)),
                    (0xF008, 4, 1, struct.pack(be + "I", len(samples))), (0xF009, 4, 1, struct.pack(be + "I", cfa)),
                    (0xF00A, 4, 4, struct.pack(be + "4I", 1024, 1024, 1024, 1024)),
                    (0xF00E, 4, 3, struct.pack(be + "3I", 302, 512, 488))] + lens
        sub_at = 8 + 2 + 12 + 4
        data_at = sub_at + len(tiff_ifd(be, sub(0), sub_at))
        return (b"MM\0*" + struct.pack(be + "I", 8) + struct.pack(be + "H", 1) +
                struct.pack(be + "HHII", 0xF000, 13, 1, sub_at) + struct.pack(be + "I", 0) +
                tiff_ifd(be, sub(data_at), sub_at) + samples)

    out = bytearray(148)
    out[0:16] = b"FUJIFILMCCD-RAW "
    out += jpeg
    while len(out) % 4:
        out += b"\0"
    struct.pack_into(">III", out, 84, 148, len(jpeg), len(out))
    out += directory
    for at in ([100, 128] if two_blocks else [100]):
        b = block()
        struct.pack_into(">II", out, at, len(out), len(b))
        out += b
    return bytes(out) + bytes([pick])


write("raf", "xtrans-tiff-block.raf", raf_seed(True, False, 130, 2))
write("raf", "bayer-packed14.raf", raf_seed(True, False, 0, 4))
write("raf", "superccd-two-blocks.raf", raf_seed(False, True, 0, 0))
write("raf", "superccd-s2.raf", raf_seed(False, False, 0, 1))

# Hasselblad files: an FFF of 16 x 8 samples located by tag 46275 with the source info above, and a 3FR
# whose raw sub-IFD holds 16 x 8 samples with the calibration block, a gain map and the scale in its maker
# note.
def fff_seed():
    e = "<"
    raw = bytes((i * 37) & 0xFF for i in range(16 * 8 * 2))
    info = source_info()[1:]
    entries = [(271, 2, 11, b"Hasselblad\0"), (46275, 1, len(raw), raw), (46279, 1, len(info), info)]
    return b"II*\0" + struct.pack(e + "I", 8) + tiff_ifd(e, entries, 8) + bytes(512)


def three_fr_seed():
    e = "<"
    u32 = lambda v: struct.pack(e + "I", v)
    matrix = b"".join(struct.pack(e + "ii", 1 if i % 4 == 0 else 0, 1) for i in range(9))
    ifd0 = lambda sub, exif: [(271, 2, 11, b"Hasselblad\0"), (330, 4, 1, u32(sub)), (34665, 4, 1, u32(exif)),
                              (50721, 10, 9, matrix)]
    raw = bytes((i * 41) & 0xFF for i in range(16 * 8 * 2))
    sub = lambda data: [(254, 4, 1, u32(0)), (256, 4, 1, u32(16)), (257, 4, 1, u32(8)),
                        (258, 3, 1, struct.pack(e + "H", 16)), (259, 3, 1, struct.pack(e + "H", 1)),
                        (262, 3, 1, struct.pack(e + "H", 32803)), (273, 4, 1, u32(data)),
                        (279, 4, 1, u32(len(raw)))]
    gain = bytes((i * 13) & 0xFF for i in range(4 * 2 * 2))
    note = lambda: [(15, 4, 7, struct.pack(e + "7I", 0, 0, 0, 0, 0, 0, 384)), (25, 7, 2048, calibration()[1:]),
                    (26, 7, len(gain), gain), (27, 3, 2, struct.pack(e + "HH", 2, 4))]
    at0 = 8
    size0 = len(tiff_ifd(e, ifd0(0, 0), at0))
    at_sub = at0 + size0
    size_sub = len(tiff_ifd(e, sub(0), at_sub))
    at_data = at_sub + size_sub
    at_exif = at_data + len(raw)
    exif = lambda mn: [(37500, 7, len(tiff_ifd(e, note(), 0)), tiff_ifd(e, note(), mn))]
    at_note = at_exif + 2 + 12 + 4
    return (b"II*\0" + u32(at0) + tiff_ifd(e, ifd0(at_sub, at_exif), at0) + tiff_ifd(e, sub(at_data), at_sub) + raw +
            tiff_ifd(e, exif(at_note), at_exif) + bytes(256))


write("hasselblad_files", "uncompressed.fff", fff_seed())
write("hasselblad_files", "calibrated.3fr", three_fr_seed())


# IIQ files: a TIFF whose maker note is the capture-info container at byte 8, with a sensor calibration
# (time stamp, two-output coefficients, polynomial); 16 x 12 samples keyed (format 1) or compressed
# (format 3, every sample as a 16-bit literal).
def iiq_seed(compressed):
    e = "<"
    w, h = 16, 12
    samples = [(i * 97) & 0x3FFF for i in range(w * h)]
    if compressed:
        rows, offsets = b"", []
        for y in range(h):
            offsets.append(len(rows))
            bits = ""
            for g in range(0, w, 8):
                bits += "0" * 12  # both lengths 14
                bits += "".join(format(samples[y * w + x], "016b") for x in range(g, g + 8))
            bits += "0" * (-len(bits) % 32)
            rows += b"".join(struct.pack(e + "I", int(bits[i:i + 32], 2)) for i in range(0, len(bits), 32))
        raw = rows
    else:
        raw = struct.pack(e + "%dH" % len(samples), *samples)
    cal_entries = [(0x402, 0, 0x43F51200, b""),
                   (0x419, 36, 0, struct.pack(e + "HH8f", 0x4949, 1, 1, 1, 0.001, 0.001, 0, 0, 0.01, 25)),
                   (0x41A, 16, 0, struct.pack(e + "4f", 1, 0.001, 0, 0))]

    def container(entries, mark, captureForm):
        body = (b"IIII" + mark) + bytes(4)
        fixed = []
        for tag, size, value, data in entries:
            if data:
                value = len(body)
                body += data + bytes(-len(data) % 4)
            fixed.append((tag, size, value))
        body = body[:8] + struct.pack(e + "I", len(body)) + body[12:]
        body += struct.pack(e + "II", len(fixed), 0)
        for tag, size, value in fixed:
            body += struct.pack(e + ("IIII" if captureForm else "III"), *((tag, 1, size, value) if captureForm else (tag, size, value)))
        return body

    cal = container(cal_entries, bytes(4), False)
    entries = [(0x108, 0, w, b""), (0x109, 0, h, b""), (0x10A, 0, 0, b""), (0x10B, 0, 0, b""), (0x10C, 0, w, b""),
               (0x10D, 0, h, b""), (0x10E, 0, 3 if compressed else 1, b""), (0x10F, len(raw), 0, raw),
               (0x110, len(cal), 0, cal), (0x112, 0, 0x12345678, b""), (0x222, 0, 8, b""),
               (0x21D, 0, 64, b""), (0x210, 0, struct.unpack(e + "I", struct.pack(e + "f", 30))[0], b"")]
    if compressed:
        entries.append((0x21C, 4 * h, 0, struct.pack(e + "%dI" % h, *offsets)))
    c = container(entries, b"TwaR", True)
    ifd0_at = 8 + len(c)
    exif_at = ifd0_at + 2 + 12 * 2 + 4 + 10
    ifd0 = tiff_ifd(e, [(271, 2, 10, b"Phase One\0"), (34665, 4, 1, struct.pack(e + "I", exif_at))], ifd0_at)
    ifd0 += bytes(exif_at - ifd0_at - len(ifd0))
    exif = tiff_ifd(e, [(37500, 7, len(c), struct.pack(e + "I", 8))], exif_at)
    return b"II*\0" + struct.pack(e + "I", ifd0_at) + c + ifd0 + exif + bytes(64)


write("iiq", "keyed.iiq", iiq_seed(False))
write("iiq", "compressed.iiq", iiq_seed(True))


# Pixel buffers: the 24-byte description, 64 value bytes, then the rows (14-bit samples, little-endian).
def pixelbuffer_seed(fmt, width, height, padding, keys, matrix_as_data=False):
    row_bytes = width * 2 + padding
    header = struct.pack("<BHHHHBBHHBBBBBBBBB", fmt, width, height, row_bytes, keys, 1, 1, 256, 16383, 0, 21, 1,
                         1 if matrix_as_data else 0, 1, 1, 0, 0, 0)
    values = bytes((i * 37 + 5) % 200 - 100 & 0xFF for i in range(64))
    rows = b"".join(
        b"".join(struct.pack("<H", 256 + (x * 131 + y * 71) % 16000) for x in range(width)) + bytes(padding)
        for y in range(height))
    return header + values + rows


every_key = 0xFFFF & ~4
write("pixelbuffer", "rggb-16x8", pixelbuffer_seed(0, 16, 8, 0, 0x3 | 0x8 | 0x40 | 0x80 | 0x100 | 0x200 | 0x800))
write("pixelbuffer", "grbg-padded-all-keys", pixelbuffer_seed(1, 20, 6, 8, every_key))
write("pixelbuffer", "gbrg-matrix-data", pixelbuffer_seed(2, 12, 12, 4, every_key & ~0x4000, True))
write("pixelbuffer", "bggr-exif-only", pixelbuffer_seed(3, 8, 4, 0, 0x1 | 0x8))
write("pixelbuffer", "gray16", pixelbuffer_seed(4, 8, 4, 0, 0x3))


# Whole files: the writer-made files of the targets above, each followed by the method byte and the
# extension byte that fuzz_file reads (indexes into its kMethods and kFileExtensions).
file_extensions = ["3fr", "arw", "cr2", "crw", "dcr", "dng", "dxo", "erf", "fff", "iiq", "mos", "mrw", "nef",
                   "nrw", "orf", "pef", "raf", "raw", "rw2", "rwl", "sr2", "srf", "srw", "tif"]
file_methods = ["0", "1", "2", "3", "5", "8", "best"]
for target in ["tiff", "filterchain", "ciff", "nef", "raf", "iiq", "hasselblad_files", "mrw", "orf_rw2"]:
    folder = os.path.join(here, "seeds", target)
    for name in sorted(os.listdir(folder)):
        ext = os.path.splitext(name)[1][1:].lower()
        if ext not in file_extensions:
            continue
        with open(os.path.join(folder, name), "rb") as f:
            data = f.read()
        for method in ["2", "best"]:
            write("file", "%s-%s-m%s" % (target, name, method),
                  data + bytes([file_methods.index(method), file_extensions.index(ext)]))
