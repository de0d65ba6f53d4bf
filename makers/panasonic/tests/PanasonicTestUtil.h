#pragma once
// Test side of the Panasonic family: files opened through the family's recogniser and raw-image class
// with a camera record the test gives.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/CObject.h"
#include "makers/panasonic/CRawImageLeicaPanasonic.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"

namespace panasonictest {

class PanasonicRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        installRawImageCreation();
        installPanasonicFamily();
        setRecord({});
        setCameraPluginLookup([this](const std::string& key) -> CCameraPlugin* {
            lastKey = key;
            bk::Ref<bk::String> k = bk::String::create(key);
            return CCameraPlugin::create(k.get(), record.get());
        });
    }
    void TearDown() override { setCameraPluginLookup(nullptr); }

    void setRecord(const std::vector<std::pair<std::string, std::string>>& plugin,
                   const std::vector<std::string>& methods = {"0"}) {
        bk::Ref<bk::MutableDictionary> rawPlugin = bk::MutableDictionary::create();
        for (const auto& [key, value] : plugin) rawPlugin->setValue(key, bk::String::create(value));
        record = telmora::testing::cameraRecord(methods, "CRawImageLeicaPanasonicBase", nullptr, rawPlugin.get());
    }

    // The raw image of the bytes (kept by the fixture), or null.
    CRawImage* open(const std::vector<uint8_t>& bytes) {
        kept = bytes;
        stream = CStream::createForMemory(kept.data(), safeuint32(uint64_t(kept.size())));
        return createRawImageFromStream(stream, nullptr, CMethodRef(), false, properties.get(), nullptr);
    }
    // The parsed parser of the bytes.
    CLeicaPanasonicRAWImageParser* parse(const std::vector<uint8_t>& bytes) {
        kept = bytes;
        stream = CStream::createForMemory(kept.data(), safeuint32(uint64_t(kept.size())));
        auto* p = dynamic_cast<CLeicaPanasonicRAWImageParser*>(
            CLeicaPanasonicRAWImageParser::create(stream, nullptr, nullptr, false, properties.get(), nullptr));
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

}  // namespace panasonictest
