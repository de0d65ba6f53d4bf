#pragma once
// Test side of the Fujifilm family: the maker fixture with the family's classes, parsed parsers and small
// writer files.

#include "makers/fuji/CRawImageFuji.h"
#include "testing/Expect.h"
#include "testing/MakerRecordFixture.h"
#include "testing/rawkit/RafWriter.h"

namespace fujitest {

// A file of width x height sensor sites (directory records 0x100 and 0x121) and one TIFF-form block of
// 16-bit samples whose sub-IFD has CFA code 0.
inline telmora::rawkit::rafFile_s raf(uint32_t width = 8, uint32_t height = 4) {
    using namespace telmora::rawkit;
    rafFile_s f;
    f.model = "X-T1";
    f.records.push_back(rafShorts(raf::SensorSize, {uint16_t(height), uint16_t(width)}));
    f.records.push_back(rafShorts(raf::ActiveSize, {uint16_t(height), uint16_t(width)}));
    rafBlock_s b;
    b.data.assign(size_t(width) * height * 2, 0);
    b.fuji->longValue(raf::CFACode, 0);
    f.blocks.push_back(b);
    return f;
}

class FujiRecordTest : public telmora::testing::MakerRecordFixture {
protected:
    explicit FujiRecordTest(const char* className = "CRawImageFujiBayerBase") : MakerRecordFixture(className) {}
    void SetUp() override {
        installFujiFamily();
        MakerRecordFixture::SetUp();
    }
    // The parsed parser of the bytes, or null.
    CFujiRAFImageParser* parse(const std::vector<uint8_t>& bytes, bool thumbnail = false) {
        keep(bytes);
        auto* p = dynamic_cast<CFujiRAFImageParser*>(
            CFujiRAFImageParser::create(stream, nullptr, nullptr, thumbnail, properties.get(), nullptr));
        if (p) p->parse();
        return p;
    }
    // Whether parsing the bytes throws.
    bool parseFails(const std::vector<uint8_t>& bytes) {
        return throwsTelmora([&] { parse(bytes); });
    }
};

}  // namespace fujitest
