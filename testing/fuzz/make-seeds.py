#!/usr/bin/env python3
"""Writes the small seed inputs of the expression, zip, plist, opcode, string, support and metadata fuzz targets into seeds/<name>/."""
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


# Metadata: one small TIFF in each byte order with IFD0 (DNG version, XMP packet, DNG private data), an Exif
# IFD (high ISO, version, user comment, lens specification, maker note) and a GPS IFD.
def metadata_tiff(big_endian):
    e = ">" if big_endian else "<"

    def rational(n, d):
        return struct.pack(e + "II", n, d)

    def ifd(entries, at):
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
