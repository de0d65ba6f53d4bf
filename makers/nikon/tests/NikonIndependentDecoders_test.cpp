// Files of the test-side NEF writer with the models of real bodies decode here as the independent readers
// decode them: dcraw 9.28 (dcraw -D -4 -T, the frame inside the margins that raw-identify -u -f reports),
// and LibRaw's unprocessed_raw for the padded 12-bit rows of kind 6, which dcraw does not read. The YCbCr
// rows of kind 8, which neither hands out, come from a numpy writer (write-ycbcr422.py beside this file).

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "makers/nikon/tests/NikonTestUtil.h"
#include "testing/LibRawOutput.h"
#include "testing/Samples.h"
#include "testing/Tools.h"
#include "testing/rawkit/NefWriter.h"
#include "testing/rawkit/SensorLayouts.h"

namespace {

using namespace telmora::rawkit;
using telmora::testing::capture;
using telmora::testing::quoted;

enum class Reader { dcraw, libraw };

struct bodyCase_s {
    const char* name;
    const char* className;
    uint32_t kind;  // maker tag 0x93; 0 for none
    Reader reader;
    std::function<nefFile_s(std::vector<uint16_t>& expected)> make;
    std::vector<std::pair<std::string, std::string>> plugin;
    const char* loader;  // what raw-identify -u must report
};

constexpr uint32_t kWidth = 640, kHeight = 48;

std::vector<uint16_t> valuesBelow(uint32_t bits, uint32_t w = kWidth, uint32_t h = kHeight) {
    std::vector<uint16_t> v(size_t(w) * h);
    uint32_t state = 12345;
    for (size_t i = 0; i < v.size(); ++i) {
        state = state * 1103515245u + 12345u;
        // Smooth rows with noise, so that short and long differences both occur.
        v[i] = uint16_t(((i % w) * 37 + (i / w) * 11 + (state >> 20)) % (1u << bits));
    }
    return v;
}

nefFile_s base(const char* model, uint32_t bits, uint32_t kind) {
    nefFile_s f;
    f.model = model;
    f.width = kWidth;
    f.height = kHeight;
    f.bitsPerSample = bits;
    if (kind) f.makerNote->shortValue(nikon::NEFCompression, uint16_t(kind));
    return f;
}

nefFile_s compressed(const char* model, uint32_t kind, const nefCodingSpec_s& spec, const std::vector<uint16_t>& values,
                     std::vector<uint16_t>& expected) {
    nefFile_s f = base(model, spec.bits, kind);
    const nefCoded_s coded = encodeNikonCompressed(values, kWidth, kHeight, spec, f.order);
    f.compression = 34713;
    f.rawData = coded.data;
    f.makerNote->bytes(nikon::CompressionData, coded.compressionData, kUndefined);
    expected = coded.samples;
    return f;
}

std::vector<bodyCase_s> bodies() {
    std::vector<bodyCase_s> cases;
    cases.push_back({"D7100Lossless14", "CRawImageNikon12Bit14BitBase", 3, Reader::dcraw,
                     [](std::vector<uint16_t>& expected) {
                         nefCodingSpec_s spec;
                         spec.bits = 14;
                         return compressed("NIKON D7100", 3, spec, valuesBelow(14), expected);
                     },
                     {}, "nikon_load_raw()"});
    cases.push_back({"D200Lossy12", "CRawImageNikonBase", 1, Reader::dcraw,
                     [](std::vector<uint16_t>& expected) {
                         nefCodingSpec_s spec;
                         spec.bits = 12;
                         spec.coding = NefCoding::lossyType1;
                         spec.curve = nikonLossyCurve(12, 682);
                         std::vector<uint16_t> values = valuesBelow(12);
                         for (uint16_t& v : values) v %= 683;
                         return compressed("NIKON D200", 1, spec, values, expected);
                     },
                     {}, "nikon_load_raw()"});
    cases.push_back({"D300LossyType2Split", "CRawImageNikonBase", 4, Reader::dcraw,
                     [](std::vector<uint16_t>& expected) {
                         nefCodingSpec_s spec;
                         spec.bits = 12;
                         spec.coding = NefCoding::lossyType2;
                         spec.curve = nikonLossyCurve(12, 256);
                         spec.splitRow = kHeight / 2 + 1;
                         return compressed("NIKON D300", 4, spec, valuesBelow(12), expected);
                     },
                     {}, "nikon_load_raw()"});
    cases.push_back({"D3Uncompressed14", "CRawImageNikon12Bit14BitBase", 2, Reader::dcraw,
                     [](std::vector<uint16_t>& expected) {
                         nefFile_s f = base("NIKON D3", 14, 2);
                         expected = valuesBelow(14);
                         f.rawData = packContainers16(expected, kWidth, kHeight, f.order).first;
                         return f;
                     },
                     {}, "unpacked_load_raw()"});
    cases.push_back({"CoolpixE5700TwoFields", "CRawImageNikonCoolpixBase", 2, Reader::dcraw,
                     [](std::vector<uint16_t>& expected) {
                         nefFile_s f = base("E5700", 12, 2);
                         f.make = "NIKON";
                         f.rawInSubIFD = false;
                         expected = valuesBelow(12);
                         packed12Options_s options;
                         options.fields = 2;
                         f.rawData = packPacked12(expected, kWidth, kHeight, options);
                         return f;
                     },
                     {}, "packed_load_raw()"});
    cases.push_back({"D100PaddedGroups", "CRawImageNikonD100", 0, Reader::dcraw,
                     [](std::vector<uint16_t>& expected) {
                         // Ten samples and one unused byte in every 16; a width of 4 modulo 10 fills the
                         // groups that dcraw reads for this body.
                         const uint32_t width = 634;
                         nefFile_s f = base("NIKON D100", 12, 0);
                         f.width = width;
                         f.compression = 34713;
                         expected = valuesBelow(12, width, kHeight);
                         packed12Options_s options;
                         options.paddedGroups = true;
                         f.rawData = packPacked12(expected, width, kHeight, options);
                         // dcraw wants the unused bytes to be zero.
                         for (size_t i = 15; i < f.rawData.size(); i += 16) f.rawData[i] = 0;
                         return f;
                     },
                     {}, "packed_load_raw()"});
    cases.push_back({"CoolpixP7000NRW", "CRawImageNikonNRWBase", 0, Reader::dcraw,
                     [](std::vector<uint16_t>& expected) {
                         nefFile_s f = base("COOLPIX P7000", 12, 0);
                         f.make = "NIKON";
                         f.makerNote->ascii(nikon::Quality, "NRW");
                         expected = valuesBelow(12);
                         packed12Options_s options;
                         options.wordSwapped = true;
                         f.rawData = packPacked12(expected, kWidth, kHeight, options);
                         return f;
                     },
                     {}, "packed_load_raw()"});
    cases.push_back({"Kind6PaddedRows", "CRawImageNikonBase", 6, Reader::libraw,
                     [](std::vector<uint16_t>& expected) {
                         // 4030 samples take 6045 bytes: three bytes pad each row to 16.
                         const uint32_t width = 4030;
                         nefFile_s f = base("NIKON D3", 12, 6);
                         f.width = width;
                         f.compression = 34713;
                         expected = valuesBelow(12, width, kHeight);
                         swapped12Options_s options;
                         options.skipBytes = 3;
                         f.rawData = packPacked12Swapped(expected, width, kHeight, options).first;
                         return f;
                     },
                     {{"unpackerSetup", "array(16)"}}, "nikon_load_padded_packed_raw()"});
    cases.push_back({"Kind7Unpacked", "CRawImageNikonBase", 7, Reader::dcraw,
                     [](std::vector<uint16_t>& expected) {
                         // dcraw reads containers of data called compressed as big-endian samples << 4, and
                         // 12-bit data called uncompressed as packed: the file says 14 bits, uncompressed.
                         nefFile_s f = base("NIKON D3", 14, 7);
                         expected = valuesBelow(12);
                         f.rawData = packContainers16(expected, kWidth, kHeight, f.order).first;
                         return f;
                     },
                     {}, "unpacked_load_raw()"});
    cases.push_back({"Kind9Packed", "CRawImageNikonBase", 9, Reader::dcraw,
                     [](std::vector<uint16_t>& expected) {
                         nefFile_s f = base("NIKON D3", 12, 9);
                         expected = valuesBelow(12);
                         f.rawData = packPacked12(expected, kWidth, kHeight);
                         return f;
                     },
                     {}, "packed_load_raw()"});
    return cases;
}

void PrintTo(const bodyCase_s& c, std::ostream* os) { *os << c.name; }

class NikonIndependentDecoders : public nikontest::NikonRecordTest,
                                 public ::testing::WithParamInterface<bodyCase_s> {};

// The reader's samples of the file: its frame and where it lies in the stored image.
struct readerOutput_s {
    telmora::testing::Tiff16 tiff;
    std::string loader;
};

bool runReader(const std::vector<uint8_t>& bytes, Reader reader, readerOutput_s& out) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(::testing::TempDir()) / ("telmora-nikon-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path file = dir / "body.nef";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    std::string identify, ignored;
    capture("raw-identify -u -f " + quoted(file.string()) + " 2>&1", &identify);
    std::smatch m;
    if (std::regex_search(identify, m, std::regex("\t([a-z0-9_]+\\(\\))\t"))) out.loader = m[1];
    const fs::path tiff = dir / "out.tiff";
    if (reader == Reader::dcraw) {
        capture("dcraw -D -4 -T -c " + quoted(file.string()) + " > " + quoted(tiff.string()) + " 2>/dev/null", &ignored);
    } else {
        capture("cd " + quoted(dir.string()) + " && unprocessed_raw -T body.nef 2>&1", &ignored);
        fs::rename(dir / "body.nef.tiff", tiff);
    }
    const bool ok = telmora::testing::readTiff16(tiff, out.tiff);
    fs::remove_all(dir);
    return ok;
}

TEST_P(NikonIndependentDecoders, SamplesEqualTheIndependentReader) {
    const bodyCase_s& c = GetParam();
    const char* tool = c.reader == Reader::dcraw ? "dcraw" : "unprocessed_raw";
    if (!telmora::testing::haveTool(tool) || !telmora::testing::haveTool("raw-identify"))
        GTEST_SKIP() << tool << " or raw-identify is not installed";
    std::vector<uint16_t> expected;
    const nefFile_s file = c.make(expected);
    const std::vector<uint8_t> bytes = writeNef(file);

    setRecord(c.className, c.plugin);
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    uint32_t width = 0, height = 0;
    const std::vector<uint16_t> ours = samples(raw, &width, &height);
    ASSERT_EQ(width, file.width);
    ASSERT_EQ(height, file.height);
    EXPECT_EQ(ours, expected) << "the writer's samples";

    readerOutput_s reader;
    ASSERT_TRUE(runReader(bytes, c.reader, reader)) << tool << " wrote no image";
    EXPECT_EQ(reader.loader, c.loader);
    ASSERT_EQ(reader.tiff.channels, 1u);
    // dcraw leaves out margins of its own for some bodies: its frame is found where it matches.
    const telmora::testing::Tiff16& t = reader.tiff;
    auto differencesAt = [&](uint32_t left, uint32_t top) {
        if (top + t.height > height || left >= width) return SIZE_MAX;
        const uint32_t columns = std::min(t.width, width - left);
        if (columns < width * 9 / 10) return SIZE_MAX;
        size_t n = 0;
        for (uint32_t y = 0; y < t.height; ++y)
            for (uint32_t x = 0; x < columns; ++x)
                n += t.samples[size_t(y) * t.width + x] != ours[size_t(y + top) * width + x + left];
        return n;
    };
    size_t best = SIZE_MAX;
    for (uint32_t top = 0; top <= (c.reader == Reader::dcraw ? 4u : 0u); ++top)
        for (uint32_t left = 0; left <= (c.reader == Reader::dcraw ? 4u : 0u); ++left)
            best = std::min(best, differencesAt(left, top));
    EXPECT_EQ(best, 0u) << tool;
}

INSTANTIATE_TEST_SUITE_P(Bodies, NikonIndependentDecoders, ::testing::ValuesIn(bodies()),
                         [](const auto& info) { return std::string(info.param.name); });

// A python3 that has numpy, or empty.
std::string numpyPython() {
    std::string ignored;
    for (const char* python : {"python3", "/usr/bin/python3"})
        if (capture(std::string(python) + " -c 'import numpy' 2>/dev/null", &ignored)) return python;
    return "";
}

class NikonSmallRaw : public nikontest::NikonRecordTest {};

TEST_F(NikonSmallRaw, YCbCrRowsEqualTheNumpyWriter) {
    namespace fs = std::filesystem;
    const std::string python = numpyPython();
    if (python.empty()) GTEST_SKIP() << "python3 with numpy is not installed";
    const fs::path dir = fs::path(::testing::TempDir()) / ("telmora-nikon-ycbcr-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path script = fs::path(TELMORA_SOURCE_DIR) / "makers" / "nikon" / "tests" / "write-ycbcr422.py";
    // An even and an odd width.
    for (uint32_t width : {64u, 37u}) {
        SCOPED_TRACE(width);
        const uint32_t height = 6;
        std::string ignored;
        ASSERT_TRUE(capture(python + " " + quoted(script.string()) + " " + std::to_string(width) + " " +
                                std::to_string(height) + " " + quoted((dir / "rows").string()) + " " +
                                quoted((dir / "expected").string()),
                            &ignored));
        const std::vector<uint8_t> rows = telmora::testing::fileBytes(dir / "rows");
        const std::vector<uint8_t> expectedBytes = telmora::testing::fileBytes(dir / "expected");
        ASSERT_EQ(rows.size(), size_t(width + 1) / 2 * 4 * height);
        ASSERT_EQ(expectedBytes.size(), size_t(width) * height * 3 * 2);
        std::vector<uint16_t> expected(expectedBytes.size() / 2);
        for (size_t i = 0; i < expected.size(); ++i)
            expected[i] = uint16_t(expectedBytes[2 * i] | expectedBytes[2 * i + 1] << 8);

        nefFile_s f;
        f.model = "NIKON D7100";
        f.width = width;
        f.height = height;
        f.bitsPerSample = 8;
        f.rawData = rows;
        f.makerNote->shortValue(nikon::NEFCompression, 8);
        f.makerNote->shortValue(nikon::RawImageSize, 3);
        setRecord("CRawImageNikonRawSBase");
        const std::vector<uint8_t> bytes = writeNef(f);
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        uint32_t w = 0, h = 0;
        EXPECT_EQ(samples(raw, &w, &h), expected);
        EXPECT_EQ(w, width);
        EXPECT_EQ(h, height);
    }
    fs::remove_all(dir);
}

}  // namespace
