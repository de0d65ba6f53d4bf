#pragma once
// Test side of the Olympus family: files opened through the family's recogniser and raw-image class
// with a camera record the test gives.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/CObject.h"
#include "makers/olympus/CRawImageOlympus.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"

namespace olympustest {

class OlympusRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        installRawImageCreation();
        installOlympusFamily();
        setRecord({});
        setCameraPluginLookup([this](const std::string& key) -> CCameraPlugin* {
            lastKey = key;
            bk::Ref<bk::String> k = bk::String::create(key);
            return CCameraPlugin::create(k.get(), record.get());
        });
    }
    void TearDown() override { setCameraPluginLookup(nullptr); }

    void setRecord(const std::vector<std::pair<std::string, std::string>>& plugin,
                   const std::vector<std::string>& methods = {"0"}, const char* className = "CRawImageOlympusBase") {
        bk::Ref<bk::MutableDictionary> rawPlugin = bk::MutableDictionary::create();
        for (const auto& [key, value] : plugin) rawPlugin->setValue(key, bk::String::create(value));
        record = telmora::testing::cameraRecord(methods, className, nullptr, rawPlugin.get());
    }

    // The raw image of the bytes (kept by the fixture), or null.
    CRawImage* open(const std::vector<uint8_t>& bytes) {
        kept = bytes;
        stream = CStream::createForMemory(kept.data(), safeuint32(uint64_t(kept.size())));
        return createRawImageFromStream(stream, nullptr, CMethodRef(), false, properties.get(), nullptr);
    }
    // The parsed "RO" (or with sr set "SR") parser of the bytes, or null.
    COlympusORFImageParser* parse(const std::vector<uint8_t>& bytes, bool sr = false) {
        kept = bytes;
        stream = CStream::createForMemory(kept.data(), safeuint32(uint64_t(kept.size())));
        CImageParser* made = sr ? COlympusORFSRImageParser::create(stream, nullptr, nullptr, false, properties.get(), nullptr)
                                : COlympusORFORImageParser::create(stream, nullptr, nullptr, false, properties.get(), nullptr);
        auto* p = dynamic_cast<COlympusORFImageParser*>(made);
        if (p) p->parse();
        return p;
    }

    static std::vector<uint16_t> samples(CRawImage* raw) {
        auto data = raw->unpaddedSensorData();
        std::vector<uint16_t> out;
        for (uint32_t y = 0; y < data->height(); ++y) out.insert(out.end(), data->row(y), data->row(y) + data->width());
        return out;
    }

    bk::AutoreleasePool valuePool;
    CScopedAutoreleasePool pool;
    bk::Ref<bk::Dictionary> record;
    bk::Ref<bk::MutableDictionary> properties = bk::MutableDictionary::create();
    std::vector<uint8_t> kept;
    CStreamRef stream;
    std::string lastKey;
};

}  // namespace olympustest
