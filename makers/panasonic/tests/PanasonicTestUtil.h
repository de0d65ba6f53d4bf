#pragma once
// Test side of the Panasonic family: the maker fixture with the family's class, and parsed parsers.

#include "makers/panasonic/CRawImageLeicaPanasonic.h"
#include "testing/MakerRecordFixture.h"

namespace panasonictest {

class PanasonicRecordTest : public telmora::testing::MakerRecordFixture {
protected:
    PanasonicRecordTest() : MakerRecordFixture("CRawImageLeicaPanasonicBase") {}
    void SetUp() override {
        installPanasonicFamily();
        MakerRecordFixture::SetUp();
    }
    // The parsed parser of the bytes, or null.
    CLeicaPanasonicRAWImageParser* parse(const std::vector<uint8_t>& bytes) {
        keep(bytes);
        auto* p = dynamic_cast<CLeicaPanasonicRAWImageParser*>(
            CLeicaPanasonicRAWImageParser::create(stream, nullptr, nullptr, false, properties.get(), nullptr));
        if (p) p->parse();
        return p;
    }
};

}  // namespace panasonictest
