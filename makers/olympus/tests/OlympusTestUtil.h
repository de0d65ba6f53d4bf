#pragma once
// Test side of the Olympus family: the maker fixture with the family's class, parsed parsers and a small
// writer file.

#include "makers/olympus/CRawImageOlympus.h"
#include "testing/MakerRecordFixture.h"
#include "testing/rawkit/OlympusWriter.h"

namespace olympustest {

// An "RO" file of width x height 16-bit samples with camera type S0012.
inline telmora::rawkit::orfFile_s orf(uint32_t width = 8, uint32_t height = 4) {
    telmora::rawkit::orfFile_s f;
    f.width = width;
    f.height = height;
    f.cameraType = "S0012";
    f.rawData.assign(size_t(width) * height * 2, 0);
    return f;
}

class OlympusRecordTest : public telmora::testing::MakerRecordFixture {
protected:
    OlympusRecordTest() : MakerRecordFixture("CRawImageOlympusBase") {}
    void SetUp() override {
        installOlympusFamily();
        MakerRecordFixture::SetUp();
    }
    // The parsed "RO" (with sr set "SR") parser of the bytes, or null.
    COlympusORFImageParser* parse(const std::vector<uint8_t>& bytes, bool sr = false) {
        keep(bytes);
        CImageParser* made = sr ? COlympusORFSRImageParser::create(stream, nullptr, nullptr, false, properties.get(), nullptr)
                                : COlympusORFORImageParser::create(stream, nullptr, nullptr, false, properties.get(), nullptr);
        auto* p = dynamic_cast<COlympusORFImageParser*>(made);
        if (p) p->parse();
        return p;
    }
};

}  // namespace olympustest
