// DCR files of the test-side writer: the Kodak IFD's temperature, levels and curve, the exposure index,
// the white level, the decoder by compression and the 65000 and 8-bit data against dcraw 9.28.

#include <gtest/gtest.h>

#include "color/CWhitePoint.h"
#include "makers/kodak/CKodakDCR.h"
#include "makers/nikon/tests/NikonTestUtil.h"
#include "testing/DcrawReference.h"
#include "testing/Expect.h"
#include "testing/Tools.h"
#include "testing/rawkit/DcrWriter.h"
#include "testing/rawkit/SensorLayouts.h"
#include "unpack/CKodakCompressedUnpacker.h"
#include "unpack/CKodakUncompressedUnpacker.h"
#include "unpack/CLosslessJpegUnpacker.h"

namespace {

using namespace telmora::rawkit;

dcrFile_s dcr(uint32_t width, uint32_t height, std::vector<uint16_t>* expected = nullptr) {
    dcrFile_s f;
    f.width = width;
    f.height = height;
    const std::vector<uint16_t> samples = testSamples(width, height, 12);
    f.rawData = encodeKodakDifferences(samples, width, height);
    if (expected) *expected = samples;
    return f;
}

class KodakFiles : public nikontest::NikonRecordTest {
protected:
    void SetUp() override {
        NikonRecordTest::SetUp();
        installKodakFamily();
        setRecord("CRawImageKodakDCSProSLRn", {{"whiteBalancePath", "'IFD0:KodakSubIFD:WhitePoint'"}});
    }
    CKodakDCRImageParser* dcrParser(CRawImage* raw) { return dynamic_cast<CKodakDCRImageParser*>(raw->parser()); }
};

TEST_F(KodakFiles, TemperatureGivesTheWhitePoint) {
    struct row_s {
        const char* name;
        uint16_t stored;
        double temperature, tint;  // 0: no white point
    } rows[] = {
        {"5000 is read as 3800 K, tint 21", 5000, 3800, 21},
        {"6000 likewise", 6000, 3800, 21},
        {"4500 as stored", 4500, 4500, 0},
        {"0: none", 0, 0, 0},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.name);
        dcrFile_s f = dcr(64, 4);
        f.kodakIfd->shortValue(kodak::Temperature, r.stored);
        const std::vector<uint8_t> bytes = writeDcr(f);
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        const std::pair<double, double> xy = raw->parser()->asShotWhiteXY();
        if (r.temperature == 0) {
            EXPECT_EQ(xy, (std::pair<double, double>{0, 0}));
            continue;
        }
        const CWhitePoint wp = whitePointFromTemperatureAndTint(r.temperature, r.tint);
        EXPECT_DOUBLE_EQ(xy.first, wp.x);
        EXPECT_DOUBLE_EQ(xy.second, wp.y);
    }
    const CWhitePoint at5000 = whitePointFromTemperatureAndTint(5000, 0);
    const CWhitePoint at3800 = whitePointFromTemperatureAndTint(3800, 21);
    EXPECT_NE(at5000.x, at3800.x);
}

TEST_F(KodakFiles, LevelsGiveTheWhiteBalance) {
    struct row_s {
        const char* name;
        std::vector<Rational> levels;
        std::vector<double> expected;
    } rows[] = {
        {"2, 4, 8", {{2, 1}, {4, 1}, {8, 1}}, {2.0, 1.0, 0.5}},
        {"rationals", {{1, 2}, {3, 4}, {3, 1}}, {1.5, 1.0, 0.25}},
        {"a zero level gives none", {{0, 1}, {4, 1}, {8, 1}}, {}},
        {"a zero denominator gives none", {{2, 1}, {4, 1}, {8, 0}}, {}},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.name);
        dcrFile_s f = dcr(64, 4);
        f.kodakIfd->rationals(kodak::Levels, r.levels);
        const std::vector<uint8_t> bytes = writeDcr(f);
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->asShotWhiteBalance(), r.expected);
    }
}

TEST_F(KodakFiles, ExposureIndexIsTheIso) {
    struct row_s {
        const char* name;
        std::optional<Rational> index;
        uint32_t iso;
    } rows[] = {{"199.9 truncates", Rational{1999, 10}, 199}, {"200", Rational{200, 1}, 200}, {"none", std::nullopt, 0}};
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.name);
        dcrFile_s f = dcr(64, 4);
        f.exposureIndex = r.index;
        const std::vector<uint8_t> bytes = writeDcr(f);
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->parser()->isoSpeed("IFD0:EPExposureIndex"), r.iso);
        if (r.iso) {
            EXPECT_EQ(raw->isoSpeed(), r.iso);
        }
    }
}

TEST_F(KodakFiles, WhiteLevel) {
    struct row_s {
        const char* name;
        uint16_t bits;
        std::vector<uint16_t> curve;
        uint32_t level;
    } rows[] = {
        {"12 bits, no curve", 12, {}, 4095},
        {"8 bits, no curve", 8, {}, 255},
        {"the curve's last value", 12, {0, 10, 20, 3000}, 3000},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.name);
        dcrFile_s f = dcr(64, 4);
        f.bitsPerSample = r.bits;
        if (!r.curve.empty()) f.kodakIfd->shorts(kodak::Curve, r.curve);
        const std::vector<uint8_t> bytes = writeDcr(f);
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(raw->parser()->whiteLevel(), r.level);
        EXPECT_EQ(raw->sensorMaximum(), r.level);
    }
}

TEST_F(KodakFiles, CurveOfTenThousandValuesFailsTheParse) {
    dcrFile_s f = dcr(64, 4);
    f.kodakIfd->shorts(kodak::Curve, std::vector<uint16_t>(10000, 7));
    const std::vector<uint8_t> bytes = writeDcr(f);
    CStreamRef s = CStream::createForMemory(bytes.data(), safeuint32(uint64_t(bytes.size())));
    auto* parser = new CKodakDCRImageParser(s, false, nullptr, nullptr);
    EXPECT_TRUE(throwsTelmora([&] { parser->parse(); }));
    parser->release();
    f.kodakIfd->shorts(kodak::Curve, std::vector<uint16_t>(9999, 7));
    const std::vector<uint8_t> shorter = writeDcr(f);
    CRawImage* raw = open(shorter);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(dcrParser(raw)->curve.size(), 9999u);
}

TEST_F(KodakFiles, DecoderByCompression) {
    struct row_s {
        const char* name;
        uint16_t compression, photometric;
        const char* decoder;
    } rows[] = {
        {"0", 0, 32803, "8-bit"},
        {"1", 1, 32803, "8-bit"},
        {"7", 7, 32803, "ljpeg"},
        {"65000 CFA", 65000, 32803, "kodak"},
        {"65000 RGB", 65000, 2, "none"},
        {"99", 99, 32803, "none"},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.name);
        dcrFile_s f = dcr(64, 4);
        f.compression = r.compression;
        f.photometric = r.photometric;
        f.kodakIfd->shorts(kodak::Curve, {0, 2, 4});
        const std::vector<uint8_t> bytes = writeDcr(f);
        CRawImage* raw = open(bytes);
        ASSERT_NE(raw, nullptr);
        CUnpackerRef u = raw->unpacker();
        const std::string d = r.decoder;
        if (d == "none") {
            EXPECT_EQ(u, nullptr);
            continue;
        }
        ASSERT_NE(u, nullptr);
        if (d == "8-bit") {
            EXPECT_NE(dynamic_cast<CKodakUncompressedUnpacker*>(u.get()), nullptr);
        }
        if (d == "ljpeg") {
            EXPECT_NE(dynamic_cast<CLosslessJpegUnpacker*>(u.get()), nullptr);
        }
        if (d == "kodak") {
            EXPECT_NE(dynamic_cast<CKodakCompressedUnpacker*>(u.get()), nullptr);
        }
        EXPECT_EQ(u->linearizationTable(), (std::vector<uint16_t>{0, 2, 4}));
    }
}

TEST_F(KodakFiles, RecogniserNeedsTheMaker) {
    dcrFile_s f = dcr(64, 4);
    f.make = "KODAK";
    const std::vector<uint8_t> bytes = writeDcr(f);
    EXPECT_EQ(open(bytes), nullptr);
}

struct dcrCase_s {
    const char* name;
    uint16_t compression;
    uint16_t bits;
    bool curve;
    ByteOrder order;
};

class KodakIndependentDecoders : public KodakFiles, public ::testing::WithParamInterface<dcrCase_s> {};

// A curve below 4096 (dcraw reports larger results as errors).
std::vector<uint16_t> testCurve(uint32_t length) {
    std::vector<uint16_t> c(length);
    for (uint32_t i = 0; i < length; ++i) c[i] = uint16_t(std::min<uint32_t>(4095, i * 3 / 2 + (i * i) % 7));
    return c;
}

TEST_P(KodakIndependentDecoders, SamplesEqualDcraw) {
    const dcrCase_s& c = GetParam();
    const uint32_t w = 600, h = 32;
    dcrFile_s f = dcr(w, h);
    f.order = c.order;
    std::vector<uint16_t> stored = testSamples(w, h, c.bits, 1, 3);
    // Rows of 600 are blocks of 256, 256 and 88 samples; blocks 2 and 7 are stored packed.
    if (c.compression == 65000) stored[512] = 0xE00, stored[2 * w + 256] = 0xD05;
    f.bitsPerSample = c.bits;
    f.compression = c.compression;
    f.rawData = c.compression == 65000 ? encodeKodakDifferences(stored, w, h, {2, 7}, f.order) : packSamples(stored, w, h, 8, f.order);
    std::vector<uint16_t> curve;
    if (c.curve) {
        curve = testCurve(c.bits == 8 ? 256 : 4096);
        f.kodakIfd->shorts(kodak::Curve, curve);
    }
    std::vector<uint16_t> expected = stored;
    if (c.curve)
        for (uint16_t& v : expected) v = curve[v];
    const std::vector<uint8_t> bytes = writeDcr(f);
    CRawImage* raw = open(bytes);
    ASSERT_NE(raw, nullptr);
    uint32_t width = 0, height = 0;
    const std::vector<uint16_t> ours = samples(raw, &width, &height);
    EXPECT_EQ(ours, expected);

    const char* loader = c.compression == 65000 ? "kodak_65000_load_raw()" : "eight_bit_load_raw()";
    TELMORA_EXPECT_EQUALS_DCRAW(bytes, "dcr", loader, ours, width, height);
}

INSTANTIATE_TEST_SUITE_P(Bodies, KodakIndependentDecoders,
                         ::testing::Values(dcrCase_s{"Compressed65000", 65000, 12, false, ByteOrder::little},
                                           dcrCase_s{"Compressed65000BigEndian", 65000, 12, false, ByteOrder::big},
                                           dcrCase_s{"Compressed65000WithCurve", 65000, 12, true, ByteOrder::little},
                                           dcrCase_s{"EightBitWithCurve", 1, 8, true, ByteOrder::little}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
