#pragma once
// Test side of the Nikon family: files opened through the Nikon recogniser and raw-image classes with
// camera records the tests give (a method offered, a class and rawPlugin values), and the samples they
// decode to.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/CObject.h"
#include "makers/nikon/CRawImageNikon.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"

namespace nikontest {

// Every camera key gets the record the test sets: the class and rawPlugin values, method "6" offered.
class NikonRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        installRawImageCreation();
        setRecord("CRawImageNikonBase");
        setCameraPluginLookup([this](const std::string& key) -> CCameraPlugin* {
            lastKey = key;
            bk::Ref<bk::String> k = bk::String::create(key);
            return CCameraPlugin::create(k.get(), record.get());
        });
    }
    void TearDown() override { setCameraPluginLookup(nullptr); }

    // rawPlugin entries given as key/expression pairs.
    void setRecord(const char* className, const std::vector<std::pair<std::string, std::string>>& plugin = {},
                   const std::vector<std::string>& methods = {"6"}) {
        std::vector<std::pair<std::string, bk::Ref<bk::Object>>> entries;
        bk::Ref<bk::MutableDictionary> rawPlugin = bk::MutableDictionary::create();
        for (const auto& [key, value] : plugin) rawPlugin->setValue(key, bk::String::create(value));
        record = telmora::testing::cameraRecord(methods, className, nullptr, rawPlugin.get());
    }

    // The raw image of the file's bytes (autoreleased; the bytes must outlive it), or null.
    CRawImage* open(const std::vector<uint8_t>& bytes) {
        stream = CStream::createForMemory(bytes.data(), safeuint32(uint64_t(bytes.size())));
        return createRawImageFromStream(stream, nullptr, CMethodRef(), false, properties.get(), nullptr);
    }

    // The whole decoded frame, row by row (width x samples per pixel each).
    static std::vector<uint16_t> samples(CRawImage* raw, uint32_t* width = nullptr, uint32_t* height = nullptr) {
        auto data = raw->unpaddedSensorData();
        if (width) *width = data->width();
        if (height) *height = data->height();
        std::vector<uint16_t> out;
        const size_t n = size_t(data->width()) * data->samplesPerPixel();
        for (uint32_t y = 0; y < data->height(); ++y) out.insert(out.end(), data->row(y), data->row(y) + n);
        return out;
    }

    bk::AutoreleasePool valuePool;
    CScopedAutoreleasePool pool;
    bk::Ref<bk::Dictionary> record;
    bk::Ref<bk::MutableDictionary> properties = bk::MutableDictionary::create();
    CStreamRef stream;
    std::string lastKey;
};

}  // namespace nikontest
