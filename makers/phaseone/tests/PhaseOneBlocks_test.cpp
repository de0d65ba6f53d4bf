// The IIQ capture-info container and the sensor-calibration block: every tag the readers keep, both byte
// orders and marks, the directory limits, and the blocks that do not parse.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>

#include "core/CTelmoraException.h"
#include "makers/phaseone/CPhaseOneCaptureInfo.h"
#include "makers/phaseone/CPhaseOneIIQ.h"
#include "testing/Expect.h"
#include "testing/rawkit/IiqWriter.h"

namespace {

using telmora::rawkit::ByteOrder;
using entry_s = telmora::rawkit::iiqEntry_s;

// Builds test bytes in either byte order. The 32-bit writer is made of two 16-bit writes with the
// halves swapped for little-endian, so 0x11223344 comes out as 11 22 33 44 or 44 33 22 11.
struct Writer {
    bool big = false;
    std::vector<uint8_t> b;
    void u16(uint32_t v) { big ? (b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v))) : (b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8))); }
    void u32(uint32_t v) { big ? (u16(v >> 16), u16(v & 0xFFFF)) : (u16(v & 0xFFFF), u16(v >> 16)); }
    void f32(float f) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        u32(v);
    }
    // Fills a separate writer of the same byte order, so the bytes already held by this one do not
    // leak into the result.
    std::vector<uint8_t> bytesOf(const std::function<void(Writer&)>& fill) const {
        Writer w{big, {}};
        fill(w);
        return w.b;
    }
};

// The override lets a test state a directory count that differs from the entries really written.
std::vector<uint8_t> block(bool big, uint32_t mark, std::vector<entry_s> entries, bool captureForm, uint32_t countOverride = 0) {
    return telmora::rawkit::iiqBlock(big ? ByteOrder::big : ByteOrder::little, mark, std::move(entries), captureForm,
                                     countOverride);
}

// An entry's value field is an integer, so a float stored directly in it has to be passed as its
// bit pattern.
uint32_t floatBits(float f) {
    uint32_t v;
    std::memcpy(&v, &f, 4);
    return v;
}

class PhaseOneBlocks : public ::testing::Test {
protected:
    // The container at offset 100 of a stream (so that offsets count from the container).
    CPhaseOneCaptureInfo* capture(const std::vector<uint8_t>& container) {
        // The bytes are kept in a fixture member so that they outlive this call along with the
        // stream built on them. A new call replaces both, so a test should finish with one
        // container before it makes the next.
        held.assign(100, 0);
        held.insert(held.end(), container.begin(), container.end());
        stream = CStream::createForMemory(held.data(), safeuint32(uint64_t(held.size())));
        stream->seek(100, kStreamSeekSet);
        return createPhaseOneCaptureInfo(stream);
    }
    CPhaseOneCalibration* calibration(const std::vector<uint8_t>& b, bool big) {
        held = b;
        stream = CStream::createForMemory(held.data(), safeuint32(uint64_t(held.size())));
        // The calibration stands at the start of its stream, and the stream is given the byte
        // order beforehand, as it would be when reached through a container.
        stream->setByteOrder(big ? kStreamBigEndian : kStreamLittleEndian);
        return createPhaseOneCalibration(stream);
    }
    CScopedAutoreleasePool pool;
    CStreamRef stream;
    std::vector<uint8_t> held;
};

TEST_F(PhaseOneBlocks, CaptureInfoInBothOrdersAndMarks) {
    struct row_s {
        bool big;
        uint32_t mark;
    } rows[] = {{false, CPhaseOneCaptureInfo::kMarkT}, {true, CPhaseOneCaptureInfo::kMarkT}, {false, CPhaseOneCaptureInfo::kMarkC}};
    for (const row_s& r : rows) {
        // The trace number is 0 for little-endian with the first mark, 2 for big-endian and 1 for
        // the other mark.
        SCOPED_TRACE(r.big * 2 + (r.mark == CPhaseOneCaptureInfo::kMarkC));
        Writer w{r.big, {}};
        auto floats = [&](std::vector<float> v) { return w.bytesOf([&](Writer& x) { for (float f : v) x.f32(f); }); };
        auto longs = [&](std::vector<uint32_t> v) { return w.bytesOf([&](Writer& x) { for (uint32_t u : v) x.u32(u); }); };
        auto shorts = [&](std::vector<uint16_t> v) { return w.bytesOf([&](Writer& x) { for (uint16_t u : v) x.u16(u); }); };
        // Each entry is a tag, a size, a value and optional payload bytes. Small numbers sit in
        // the value itself, while arrays come as payload with their size in bytes, such as 12 for
        // three floats. Tag 0x999 stands for one the reader does not know and must pass over.
        const std::vector<entry_s> entries = {
            {0x100, 0, 2, {}},     {0x105, 0, 200, {}},   {0x107, 12, 0, floats({2.0f, 1.0f, 1.5f})},
            {0x107, 12, 0, floats({9.0f, 9.0f, 9.0f})},  // the first one stays
            {0x108, 0, 7372, {}},  {0x109, 0, 5536, {}},  {0x10A, 0, 36, {}}, {0x10B, 0, 6, {}},
            {0x10C, 0, 7300, {}},  {0x10D, 0, 5500, {}},  {0x10E, 0, 3, {}},  {0x10F, 4096, 64, {}},
            {0x20B, 0, 1, {}},     {0x210, 0, floatBits(37.0f), {}},  {0x21C, 12, 0, longs({1, 2, 3})},
            {0x21D, 0, 1024, {}},  {0x222, 0, 3696, {}},  {0x223, 6, 0, shorts({0xFFFF, 5, 7})},
            {0x301, 149, 0, std::vector<uint8_t>(149, 'x')}, {0x999, 0, 1, {}},
        };
        CPhaseOneCaptureInfo* c = capture(block(r.big, r.mark, entries, true));
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->byteOrder(), r.big ? uint32_t(kStreamBigEndian) : uint32_t(kStreamLittleEndian));
        // The stored number is a code and not the orientation itself: 2 is reported as 8 here,
        // while the defaults test stores 1 and gets 1.
        EXPECT_EQ(c->orientation(), 8u);
        EXPECT_EQ(c->isoSpeed(), 200u);
        EXPECT_EQ(c->whiteBalance(), (std::vector<double>{2.0, 1.0, 1.5}));
        EXPECT_EQ(c->sensorWidth(), 7372u);
        EXPECT_EQ(c->sensorHeight(), 5536u);
        EXPECT_EQ(c->activeX(), 36u);
        EXPECT_EQ(c->activeY(), 6u);
        EXPECT_EQ(c->activeWidth(), 7300u);
        EXPECT_EQ(c->activeHeight(), 5500u);
        EXPECT_EQ(c->format(), 3);
        // The stored value is 64 and the container starts at 100. A reader that counted from the
        // start of the stream would give 64.
        EXPECT_EQ(c->rawDataOffset(), 164u);  // the container's start plus the value
        EXPECT_EQ(c->rawDataLength(), 4096u);
        EXPECT_TRUE(c->outputSelection());
        EXPECT_EQ(c->temperature(), 37.0);
        EXPECT_EQ(c->unpackerTable(), (std::vector<uint32_t>{1, 2, 3}));
        EXPECT_EQ(c->blackValue(), 1024u);
        EXPECT_EQ(c->splitColumn(), 3696u);
        // The first entry was written as 0xFFFF and is read as signed, hence -1. The decoder casts
        // it back to 16 unsigned bits when it maps a sample.
        EXPECT_EQ(c->unpackerCurve(), (std::vector<int16_t>{-1, 5, 7}));
        EXPECT_FALSE(c->hasCalibration());
        // With no calibration entry the getter throws instead of returning null, so callers that
        // can do without one have to ask hasCalibration() first.
        EXPECT_TRUE(throwsTelmora([&] { c->calibration(); }));
        EXPECT_EQ(stream->tell().value(), 100) << "the position is restored";
    }
}

TEST_F(PhaseOneBlocks, CaptureInfoDefaults) {
    // A single entry leaves everything else at its starting value. The format of -1 matters beyond
    // this test: the unpacker factory treats it as below 3, and the calibration step then uses a
    // black level of 0.
    CPhaseOneCaptureInfo* c = capture(block(false, CPhaseOneCaptureInfo::kMarkT, {{0x100, 0, 1, {}}}, true));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->orientation(), 1u);
    EXPECT_EQ(c->temperature(), 25.0);
    EXPECT_EQ(c->format(), -1);
    EXPECT_TRUE(c->whiteBalance().empty());
}

TEST_F(PhaseOneBlocks, CaptureInfoThatDoesNotParse) {
    const uint32_t mark = CPhaseOneCaptureInfo::kMarkT;
    // The largest directory that still parses. The row after it reuses these entries but states a
    // count of 512, so the two rows mark both sides of the limit.
    std::vector<entry_s> many(511, entry_s{0x999, 0, 0, {}});
    // Most rows break one thing in an otherwise valid container. The 150-byte text points to
    // offset 2^30, far outside the stream, yet parses because a text of that size is not read; one
    // byte less is read and fails. The raw data offset fails by its sum: 0x7FFFFFF0 plus the start
    // of 100 exceeds 2^31 - 1. The last row patches bytes 8 and 10, which lifts the little-endian
    // word at offset 8 above one million.
    struct row_s {
        const char* what;
        std::vector<uint8_t> bytes;
        bool parses;
    } rows[] = {
        {"511 entries", block(false, mark, many, true), true},
        {"512 entries", block(false, mark, many, true, 512), false},
        {"another mark", block(false, 0x52617757, {}, true), false},
        {"another order word", [&] { auto b = block(false, mark, {}, true); b[1] = 'M'; return b; }(), false},
        {"text of 150 bytes skipped", block(false, mark, {{0x301, 150, 1u << 30, {}}}, true), true},
        {"text past the end", block(false, mark, {{0x301, 149, 1u << 20, {}}}, true), false},
        {"white balance past the end", block(false, mark, {{0x107, 12, 1u << 20, {}}}, true), false},
        {"table larger than the file", block(false, mark, {{0x21C, 0xFFFFFFF0u, 0, {}}}, true), false},
        {"raw data offset past 2^31", block(false, mark, {{0x10F, 4, 0x7FFFFFF0u, {}}}, true), false},
        {"directory past the end", [&] { auto b = block(false, mark, {}, true); b[8] = 0xF0; b[10] = 0x10; return b; }(), false},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(capture(r.bytes) != nullptr, r.parses);
    }
}

TEST_F(PhaseOneBlocks, CalibrationEntries) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big);
        Writer w{big, {}};
        auto floats = [&](std::vector<float> v, bool head) {
            return w.bytesOf([&](Writer& x) {
                // The head is two 16-bit words, 4 bytes in front of eight floats, which gives the
                // entry its 36 bytes. The word 0x4949 has equal bytes and so looks the same in
                // both orders; the 1 after it does not.
                if (head) x.u16(0x4949), x.u16(1);
                for (float f : v) x.f32(f);
            });
        };
        // Eight 16-bit words make two defects of 8 bytes each.
        const std::vector<uint8_t> defects = w.bytesOf([](Writer& x) {
            for (uint16_t v : {1, 2, 3, 4, 5, 6, 7, 8}) x.u16(v);
        });
        // The block is 20 numbered words, 8 zero words and a final flag word: 29 words, or 116
        // bytes. Numbering the first 20 from 1 shows which group each word lands in.
        std::vector<uint8_t> dual = w.bytesOf([](Writer& x) {
            for (int i = 0; i < 20; ++i) x.u32(uint32_t(i + 1));
            for (int i = 0; i < 8; ++i) x.u32(0);
            x.u32(1);
        });
        const std::vector<entry_s> entries = {
            {0x400, 16, 0, defects},
            {0x402, 0, CPhaseOneCalibration::kOldestSupported, {}},
            {0x407, 5, 0, {'b', 'a', 'c', 'k', '1'}},
            {0x419, 36, 0, floats({1, 2, 3, 4, 5, 6, 7, 8}, true)},
            {0x41A, 16, 0, floats({0.5f, 1, 0, 0}, false)},
            {0x41B, 116, 0, dual},
        };
        CPhaseOneCalibration* c = calibration(block(big, 0, entries, false), big);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(c->defects().size(), 2u);
        // The second defect was written as 5, 6, 7, 8, and its first three words are a, b and c in
        // that order. The fourth is not checked.
        EXPECT_EQ(c->defects()[1].c, 7u);
        EXPECT_EQ(c->defects()[1].a, 5u);
        EXPECT_EQ(c->defects()[1].b, 6u);
        EXPECT_EQ(c->timeStamp(), CPhaseOneCalibration::kOldestSupported);
        EXPECT_EQ(c->text(), "back1");
        EXPECT_TRUE(c->hasTwoOutputCoefficients());
        // The last of the eight values, which the correction uses as its reference temperature.
        // Reading it right shows that the 4-byte head was skipped.
        EXPECT_EQ(c->twoOutputCoefficients().values[7], 8.0f);
        EXPECT_TRUE(c->hasLinearityPolynomial());
        EXPECT_EQ(c->polynomial()[0], 0.5f);
        EXPECT_TRUE(c->hasDualCorrection());
        // Groups hold five words each, so the fourth one begins at the sixteenth word.
        EXPECT_EQ(c->dualCorrection().groups[3], (std::vector<int32_t>{16, 17, 18, 19, 20}));
        EXPECT_TRUE(c->dualCorrection().flag);
        // The time stamp used here is accepted when it stands alone, as the edge cases show, so
        // the flag is raised by another entry of this block.
        EXPECT_TRUE(c->needsUnsupportedCorrection());
    }
}

TEST_F(PhaseOneBlocks, CalibrationEdgeCases) {
    Writer w{false, {}};
    auto floats = [&](std::vector<float> v, uint16_t head) {
        return w.bytesOf([&](Writer& x) {
            // A head of 0 writes no head at all, which is the form the polynomial entries use. Any
            // other value is written as the first word and lets a row try a wrong one.
            if (head) x.u16(head), x.u16(1);
            for (float f : v) x.f32(f);
        });
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> eight = {1, 2, 3, 4, 5, 6, 7, 8};
    // Added to the rows that test something else, because a block without a time stamp already
    // counts as needing an unsupported correction.
    const entry_s supported{0x402, 0, CPhaseOneCalibration::kOldestSupported, {}};
    // Rows fall into two kinds. An entry of the wrong size or head is ignored and the block still
    // parses, while a number that is not finite, or data past the end, fails the whole block.
    // Sizes are tried right at their limits: 18 bytes of text are kept and 19 are not, and 35
    // bytes of two-output data are one short.
    struct row_s {
        const char* what;
        std::vector<entry_s> entries;
        bool parses, twoOutput, polynomial, unsupported;
        size_t polynomialValues;
        std::string text;
    } rows[] = {
        {"no time stamp", {}, true, false, false, true, 0, ""},
        {"supported time stamp", {supported}, true, false, false, false, 0, ""},
        {"one second older", {{0x402, 0, CPhaseOneCalibration::kOldestSupported - 1, {}}}, true, false, false, true, 0, ""},
        {"two polynomials", {supported, {0x41A, 16, 0, floats({1, 2, 3, 4}, 0)}, {0x41A, 16, 0, floats({1, 2, 3, 4}, 0)}},
         true, false, false, false, 8, ""},
        {"polynomial of 12 bytes ignored", {supported, {0x41A, 12, 0, floats({1, 2, 3}, 0)}}, true, false, false, false, 0, ""},
        {"polynomial not finite", {supported, {0x41A, 16, 0, floats({1, nan, 3, 4}, 0)}}, false, false, false, false, 0, ""},
        {"two-output head 0x4D4D ignored", {supported, {0x419, 36, 0, floats(eight, 0x4D4D)}}, true, false, false, false, 0, ""},
        {"two-output of 35 bytes ignored", {supported, {0x419, 35, 0, floats(eight, 0x4949)}}, true, false, false, false, 0, ""},
        {"two-output not finite", {supported, {0x419, 36, 0, floats({1, 2, 3, 4, 5, 6, 7, nan}, 0x4949)}}, false, false, false,
         false, 0, ""},
        {"text of 19 bytes ignored", {supported, {0x407, 19, 0, std::vector<uint8_t>(19, 'a')}}, true, false, false, false, 0, ""},
        {"text of 18 bytes", {supported, {0x407, 18, 0, std::vector<uint8_t>(18, 'a')}}, true, false, false, false, 0,
         std::string(18, 'a')},
        {"dual correction of 112 bytes ignored", {supported, {0x41B, 112, 0, std::vector<uint8_t>(112, 1)}}, true, false, false,
         false, 0, ""},
        {"defects past the end", {supported, {0x400, 800, 0, std::vector<uint8_t>(8, 1)}}, false, false, false, false, 0, ""},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.what);
        CPhaseOneCalibration* c = calibration(block(false, 0, r.entries, false), false);
        ASSERT_EQ(c != nullptr, r.parses);
        // A block that was expected to fail has no object to inspect, so the remaining checks are
        // skipped.
        if (!c) continue;
        EXPECT_EQ(c->hasTwoOutputCoefficients(), r.twoOutput);
        EXPECT_EQ(c->hasLinearityPolynomial(), r.polynomial);
        // Two polynomial entries are joined into 8 values, and the block then reports no linearity
        // polynomial. The correction step relies on this, since it reads just the first four
        // values once that flag is set.
        EXPECT_EQ(c->polynomial().size(), r.polynomialValues);
        EXPECT_EQ(c->needsUnsupportedCorrection(), r.unsupported);
        EXPECT_FALSE(c->hasDualCorrection());
        EXPECT_EQ(c->text(), r.text);
    }
    // 512 entries, another order word.
    EXPECT_EQ(calibration(block(false, 0, {}, false, 512), false), nullptr);
    std::vector<uint8_t> b = block(false, 0, {supported}, false);
    // The block is valid apart from this byte, so the order word alone accounts for the failure.
    b[0] = 'X';
    EXPECT_EQ(calibration(b, false), nullptr);
}

// The container's tag 272 points to the calibration, read in the container's byte order.
TEST_F(PhaseOneBlocks, CaptureInfoHoldsItsCalibration) {
    for (bool big : {false, true}) {
        SCOPED_TRACE(big);
        // The time stamp is five above the oldest supported one, so the later comparison shows
        // that the value came from the nested block and was read in the right byte order.
        const std::vector<uint8_t> cal = block(big, 0, {{0x402, 0, CPhaseOneCalibration::kOldestSupported + 5, {}}}, false);
        CPhaseOneCaptureInfo* c = capture(block(big, CPhaseOneCaptureInfo::kMarkT, {{0x110, uint32_t(cal.size()), 0, cal}}, true));
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(c->hasCalibration());
        EXPECT_EQ(c->calibration()->timeStamp(), CPhaseOneCalibration::kOldestSupported + 5);
        EXPECT_FALSE(c->calibration()->needsUnsupportedCorrection());
    }
    // A calibration that does not parse leaves none.
    CPhaseOneCaptureInfo* c = capture(block(false, CPhaseOneCaptureInfo::kMarkT, {{0x110, 4, 0, {'X', 'X', 'X', 'X'}}}, true));
    // The payload of four X bytes is no calibration, yet the container around it still parses.
    // Only the calibration is lost, and the other tags stay usable.
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->hasCalibration());
}

}  // namespace

// A bare container read by the capture parser: from offset 0 wherever the stream stands, once, and a
// container that does not parse raises.
TEST(PhaseOneCaptureParser, ReadsTheContainerAtTheStartOfItsStream) {
    CScopedAutoreleasePool pool;
    const uint32_t mark = CPhaseOneCaptureInfo::kMarkT;
    struct row_s {
        const char* what;
        std::vector<uint8_t> bytes;
        bool parses;
    } rows[] = {
        {"sensor size", block(false, mark, {{0x108, 0, 640, {}}, {0x109, 0, 480, {}}}, true), true},
        {"another mark", block(false, 0x52617757, {}, true), false},
    };
    for (const row_s& r : rows) {
        SCOPED_TRACE(r.what);
        CStreamRef stream = CStream::createForMemory(r.bytes.data(), safeuint32(uint64_t(r.bytes.size())));
        // Moves the stream off the start, so the test fails if the parser reads from the current
        // position or leaves the stream somewhere else.
        stream->seek(12, kStreamSeekSet);
        auto* parser = new CPhaseOneCaptureImageParser(stream, false, nullptr, nullptr);
        if (r.parses) {
            CPhaseOneCaptureInfo* info = parser->captureInfo();
            EXPECT_EQ(info->sensorWidth(), 640u);
            EXPECT_EQ(info->sensorHeight(), 480u);
            // The same pointer on the second call shows that the parser returns its cached object
            // and does not read the container again.
            EXPECT_EQ(parser->captureInfo(), info);
            EXPECT_EQ(stream->tell().value(), 12) << "the position is restored";
        } else {
            EXPECT_TRUE(throwsTelmora([&] { parser->captureInfo(); }));
        }
        // The parser was made with new and not autoreleased, so the test gives up its own
        // reference. This also releases the capture info the parser retained.
        parser->release();
    }
}
