#pragma once
// Test side of the maker families: files opened through the recognisers and a family's raw-image class
// with a camera record the test gives (its rawPlugin values and methods), and the samples they decode to.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/CObject.h"
#include "core/CTelmoraException.h"
#include "rawimage/CRawImage.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"

namespace telmora::testing {

// Whether opening gives no raw image or opening or decoding throws.
inline bool openingOrDecodingFails(const std::function<CRawImage*()>& open) {
    try {
        CRawImage* raw = open();
        return !raw || !raw->unpaddedSensorData();
    } catch (CTelmoraException* e) {
        delete e;
        return true;
    }
}

// The whole decoded frame of a raw image, row by row.
inline std::vector<uint16_t> decodedSamples(CRawImage* raw) {
    auto data = raw->unpaddedSensorData();
    std::vector<uint16_t> out;
    for (uint32_t y = 0; y < data->height(); ++y) out.insert(out.end(), data->row(y), data->row(y) + data->width());
    return out;
}

class MakerRecordFixture : public ::testing::Test {
protected:
    explicit MakerRecordFixture(const char* className) : mClassName(className) {}

    void SetUp() override {
        installRawImageCreation();
        setRecord({});
        setCameraPluginLookup([this](const std::string& key) -> CCameraPlugin* {
            lastKey = key;
            bk::Ref<bk::String> k = bk::String::create(key);
            return CCameraPlugin::create(k.get(), record.get());
        });
    }
    void TearDown() override { setCameraPluginLookup(nullptr); }

    // rawPlugin entries as key/expression pairs; the fixture's class unless another is named.
    void setRecord(const std::vector<std::pair<std::string, std::string>>& plugin,
                   const std::vector<std::string>& methods = {"0"}, const char* className = nullptr) {
        bk::Ref<bk::MutableDictionary> rawPlugin = bk::MutableDictionary::create();
        for (const auto& [key, value] : plugin) rawPlugin->setValue(key, bk::String::create(value));
        record = cameraRecord(methods, className ? className : mClassName, nullptr, rawPlugin.get());
    }

    // The raw image of the bytes (kept by the fixture), or null.
    CRawImage* open(const std::vector<uint8_t>& bytes) {
        keep(bytes);
        return createRawImageFromStream(stream, nullptr, CMethodRef(), false, properties.get(), nullptr);
    }
    void keep(const std::vector<uint8_t>& bytes) {
        kept = bytes;
        stream = CStream::createForMemory(kept.data(), safeuint32(uint64_t(kept.size())));
    }

    static std::vector<uint16_t> samples(CRawImage* raw) { return decodedSamples(raw); }

    bk::AutoreleasePool valuePool;
    CScopedAutoreleasePool pool;
    bk::Ref<bk::Dictionary> record;
    bk::Ref<bk::MutableDictionary> properties = bk::MutableDictionary::create();
    std::vector<uint8_t> kept;
    CStreamRef stream;
    std::string lastKey;

private:
    const char* mClassName;
};

}  // namespace telmora::testing
