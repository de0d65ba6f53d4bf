#pragma once
// Test side of the frame: rawkit DNG files opened through the DNG record's entries over host sessions in
// memory, with camera records that offer a method for every key.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/CObject.h"
#include "core/CStream.h"
#include "core/ParallelFor.h"
#include "frame/PluginRecords.h"
#include "host/HostPlugin.h"
#include "host/HostSession.h"
#include "parsing/CAdobeDNGImageParser.h"
#include "platform/basekit/Collections.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"
#include "testing/rawkit/DngWriter.h"

namespace frametest {

using namespace telmora::host;
using namespace telmora::rawkit;

using telmora::testing::cameraRecord;

// The processor count that availableCPUCount answers while the object lives.
class CScopedProcessorCount {
public:
    explicit CScopedProcessorCount(long count) { set(count); }
    ~CScopedProcessorCount() { parallelSettings().cpuCountQuery = nullptr; }
    CScopedProcessorCount(const CScopedProcessorCount&) = delete;
    CScopedProcessorCount& operator=(const CScopedProcessorCount&) = delete;
    void set(long count) {
        sCount = count;
        parallelSettings().cpuCountQuery = [] { return sCount; };
    }

private:
    static inline long sCount = 1;
};

// Every camera key has a record offering method "6" (its crop is the DNG default crop, which the tiny
// test images can have; the older methods keep an 8-sample margin).
class FrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        offered = cameraRecord({"6"});
        setCameraPluginLookup([this](const std::string& key) -> CCameraPlugin* {
            bk::Ref<bk::String> k = bk::String::create(key);
            return CCameraPlugin::create(k.get(), offered.get());
        });
    }
    void TearDown() override { setCameraPluginLookup(nullptr); }

    static const imagePluginRecord_s* dngRecord() {
        uint32_t count = 0, format = 0;
        return pluginInfoTable(&count, &format)[1];
    }

    // A 16 x 12 CFA DNG with a 2-pixel margin of active area on the left and top.
    static dngSpec_s smallDng() {
        dngSpec_s s;
        s.width = 16;
        s.height = 12;
        s.activeArea = {2, 2, 12, 16};
        return s;
    }

    struct Opened {
        ReadSessionHolder session;
        std::unique_ptr<HostPluginHandle> handle;
        bool accepted = false;
    };

    // Runs the DNG record's full-image (or thumbnail) entry over the bytes.
    static Opened open(const std::vector<uint8_t>& bytes, bk::Dictionary* options, bool thumbnail = false,
                       uint64_t maxPixelSize = 0, uint64_t firstValue = 0) {
        Opened o;
        o.session = ReadSessionHolder(createMemoryReadSession(bytes.data(), bytes.size()));
        o.handle = std::make_unique<HostPluginHandle>(o.session.get(), options);
        const imagePluginRecord_s* r = dngRecord();
        o.accepted = (thumbnail ? r->initThumbnail : r->initRaw)(o.handle->ref(), firstValue, maxPixelSize) != 0;
        return o;
    }

    static bk::Ref<bk::Dictionary> sensorOptions(bool preserveMargin) {
        if (!preserveMargin) return bk::Dictionary::create({{kSXImageSourceAltMode, bk::Boolean::trueValue()}});
        return bk::Dictionary::create(
            {{kSXImageSourceAltMode, bk::Boolean::trueValue()}, {"PreserveMargin", bk::Boolean::trueValue()}});
    }

    // The unpacker's samples of the file, decoded without the frame: the whole image, or the active area.
    static std::vector<uint16_t> referenceSamples(const std::vector<uint8_t>& bytes, bool wholeImage,
                                                  uint32_t* width, uint32_t* height) {
        CScopedAutoreleasePool pool;
        CStreamRef stream = CStream::createForMemory(bytes.data(), safeuint32(uint64_t(bytes.size())));
        CAdobeDNGImageParser* parser = createDNGParser(stream, false, nullptr, nullptr);
        parser->parse();
        auto unpacker = parser->createUnpacker(parser->rawSize(), parser->activeArea());
        auto data = wholeImage ? unpacker->unpaddedSensorData() : unpacker->sensorData();
        *width = data->width();
        *height = data->height();
        std::vector<uint16_t> out;
        for (uint32_t y = 0; y < data->height(); ++y) out.insert(out.end(), data->row(y), data->row(y) + data->width());
        return out;
    }

    static std::vector<uint16_t> samplesOf(const HostImage& image) {
        std::vector<uint16_t> out(image.pixels.size() / 2);
        std::memcpy(out.data(), image.pixels.data(), out.size() * 2);
        return out;
    }

    bk::AutoreleasePool valuePool;
    CScopedAutoreleasePool pool;
    bk::Ref<bk::Dictionary> offered;
};

}  // namespace frametest
