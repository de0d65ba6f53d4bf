#pragma once
// A raw image over a small rawkit DNG whose output geometry, method, interpolator, processing levels,
// sensor data and filter-chain answers a test chooses, and an interpolator that records what it is asked
// to render. Tests and benchmarks share them.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/CStream.h"
#include "lens/CImageFilter.h"
#include "parsing/CAdobeDNGImageParser.h"
#include "platform/fluxel/FLImage.h"
#include "rawimage/CRawImagePluginBase.h"
#include "rawimage/RawImageCreation.h"
#include "testing/rawkit/DngWriter.h"
#include "tiles/CImageBlock.h"
#include "tiles/CInterpolator.h"

namespace tilestest {

// What the fake raw image answers instead of its file.
struct fakeGeometry_s {
    int32_t method = 2;
    geomSize_t target{6000, 4000};
    geomSize_t pattern{2, 2};
    geomPoint_t aspect{1, 1};
    uint32_t subsample = 0;
    double xScale = 1.0, yScale = 1.0;
    geomPoint_t cropOrigin{0, 0};
    geomSize_t activeAligned{6000, 4000};
    bool vendorLensDistortion = false;
    bool v4Faux = false;
};

// A DNG raw image with the geometry above; its interpolator is the test's when one is set.
class CFakeRawImage final : public CRawImageAdobeDNG {
public:
    static CFakeRawImage* make(CImageParser* parser) {
        auto* raw = new CFakeRawImage(parser);
        raw->autorelease();
        return raw;
    }
    int32_t methodVersion() override { return fake.method; }
    geomSize_t targetSize() override { return fake.target; }
    geomSize_t patternSize() override { return fake.pattern; }
    geomPoint_t aspectScale() override { return fake.aspect; }
    uint32_t subsampleFactor() override { return fake.subsample; }
    double xScale() override { return fake.xScale; }
    double yScale() override { return fake.yScale; }
    geomRect_t alignedCropRectForBlocks() override { return geomRect_t{fake.cropOrigin, fake.target}; }
    geomSize_t activeSizeAligned() override { return fake.activeAligned; }
    bool applyVendorLensDistortionCorrection() override { return fake.vendorLensDistortion; }
    bool isV4Faux() override { return fake.v4Faux; }
    CInterpolator* interpolator() override { return testInterpolator ? testInterpolator : CRawImage::interpolator(); }
    std::shared_ptr<CSensorData> paddedSensorData() override {
        return sensorData ? sensorData : CRawImageAdobeDNG::paddedSensorData();
    }
    std::shared_ptr<CSensorData> sensorDataForProcessing() override {
        if (processingData) return processingData();
        return CRawImageAdobeDNG::sensorDataForProcessing();
    }
    bk::Ref<FLImage> createFilterChainImage(bool shouldRetainRawImage) override {
        if (!filterChainImage) return CRawImageAdobeDNG::createFilterChainImage(shouldRetainRawImage);
        return filterChainImage(shouldRetainRawImage);
    }
    bk::Ref<bk::Array> renderFilterArray(uint32_t level) override {
        return renderFilters ? renderFilters(level) : CRawImageAdobeDNG::renderFilterArray(level);
    }
    bool upgradesLevelZero() override { return upgradesZero; }
    uint32_t cfaPattern() override { return cfaCode ? *cfaCode : CRawImageAdobeDNG::cfaPattern(); }
    uint32_t channelCount() override { return channels ? *channels : CRawImageAdobeDNG::channelCount(); }
    bool isFujiRawImage() override { return fuji; }
    std::shared_ptr<const superCCDV1Parameters_s> superCCDReconstructionRecord(uint32_t) override {
        return superCCDV1Record;
    }
    bk::Ref<bk::Array> sensorFilterInputs() override {
        return sensorList ? sensorList() : CRawImageAdobeDNG::sensorFilterInputs();
    }
    std::shared_ptr<CImageFilter> createLensCorrectionFilter() override {
        return lensFilter ? lensFilter : CRawImageAdobeDNG::createLensCorrectionFilter();
    }
    std::shared_ptr<const reconstructionDataV0_s> reconstructionRecordV0(uint32_t level, bool keep) override {
        return fakeRecords ? fakeRecord<reconstructionDataV0_s>("V0", level, keep)
                           : CRawImageAdobeDNG::reconstructionRecordV0(level, keep);
    }
    std::shared_ptr<const reconstructionDataV1_s> reconstructionRecordV1(uint32_t level, bool keep) override {
        return fakeRecords ? fakeRecord<reconstructionDataV1_s>("V1", level, keep)
                           : CRawImageAdobeDNG::reconstructionRecordV1(level, keep);
    }
    std::shared_ptr<const reconstructionDataV2_s> reconstructionRecordV2(uint32_t level, bool keep) override {
        return fakeRecords ? fakeRecord<reconstructionDataV2_s>("V2", level, keep)
                           : CRawImageAdobeDNG::reconstructionRecordV2(level, keep);
    }
    std::shared_ptr<const reconstructionDataV3_s> reconstructionRecordV3(uint32_t level, bool keep) override {
        if (noV3Records) return nullptr;
        return fakeRecords ? fakeRecord<reconstructionDataV3_s>("V3", level, keep)
                           : CRawImageAdobeDNG::reconstructionRecordV3(level, keep);
    }
    std::shared_ptr<const reconstructionDataV3_s> reconstructionRecordV3Faux(uint32_t level, bool keep) override {
        if (noV3Records) return nullptr;
        return fakeRecords ? fakeRecord<reconstructionDataV3_s>("V3Faux", level, keep)
                           : CRawImageAdobeDNG::reconstructionRecordV3Faux(level, keep);
    }
    std::shared_ptr<const reconstructionDataV4_s> reconstructionRecordV4(uint32_t level, bool keep) override {
        return fakeRecords ? fakeRecord<reconstructionDataV4_s>("V4", level, keep)
                           : CRawImageAdobeDNG::reconstructionRecordV4(level, keep);
    }
    std::shared_ptr<const reconstructionRecordV4_s> reconstructionRecordV4WithNoiseReduction(uint32_t level,
                                                                                              bool keep) override {
        return fakeRecords ? fakeRecord<reconstructionRecordV4_s>("V4", level, keep)
                           : CRawImageAdobeDNG::reconstructionRecordV4WithNoiseReduction(level, keep);
    }
    std::shared_ptr<const legacyParameterRecord_s> legacyParameterRecord(uint32_t level, bool keep) override {
        return fakeRecords ? fakeRecord<legacyParameterRecord_s>("legacy", level, keep)
                           : CRawImageAdobeDNG::legacyParameterRecord(level, keep);
    }
    // The name of a record the fake answered ("V2"), or "" for another address.
    std::string recordName(const void* record) const {
        std::lock_guard<std::mutex> guard(recordMutex);
        for (const auto& [name, kept] : fakeRecordsMade)
            if (kept.get() == record) return name;
        return "";
    }

    // Any pair of levels, also those setKalvoLevel would not give.
    void setLevels(int32_t effective, int32_t requested) {
        mEffectiveKalvoLevel = effective;
        mRequestedKalvoLevel = requested;
    }

    fakeGeometry_s fake;
    CInterpolator* testInterpolator = nullptr;  // not retained
    std::shared_ptr<CSensorData> sensorData;    // the padded sensor data when set
    std::function<std::shared_ptr<CSensorData>()> processingData;  // the samples processing reads when set
    std::function<bk::Ref<FLImage>(bool shouldRetainRawImage)> filterChainImage;
    std::function<bk::Ref<bk::Array>(uint32_t level)> renderFilters;
    bool upgradesZero = true;
    std::optional<uint32_t> cfaCode;   // the pattern code when set
    std::optional<uint32_t> channels;  // the channel count when set
    bool fuji = false;                 // answers as a Super CCD raw image
    std::shared_ptr<const superCCDV1Parameters_s> superCCDV1Record;  // the Super CCD record of methods 0 and 1
    std::function<bk::Ref<bk::Array>()> sensorList;  // the sensor list of linear data when set
    std::shared_ptr<CImageFilter> lensFilter;  // the lens model when set
    // With fakeRecords the record operations answer empty records and note each question here as
    // "name level keep" ("V2 1 1"); a record lives as long as the raw image.
    bool fakeRecords = false;
    std::vector<std::string> recordQuestions;
    // The V3 record operations answer none.
    bool noV3Records = false;

private:
    explicit CFakeRawImage(CImageParser* parser) : CRawImageAdobeDNG(parser) {}

    template <typename T>
    std::shared_ptr<const T> fakeRecord(const char* name, uint32_t level, bool keep) {
        std::lock_guard<std::mutex> guard(recordMutex);
        recordQuestions.push_back(std::string(name) + " " + std::to_string(level) + " " + (keep ? "1" : "0"));
        auto record = std::make_shared<T>();
        fakeRecordsMade.emplace_back(name, record);
        return record;
    }
    mutable std::mutex recordMutex;
    std::vector<std::pair<std::string, std::shared_ptr<const void>>> fakeRecordsMade;
};

// Renders by writing each block's tile number into its first pixel row; records every call. fail and
// hook let a test make a call fail or hold it.
class CRecordingInterpolator final : public CInterpolator {
public:
    enum class Failure { none, answersFalse, throws };

    static CRecordingInterpolator* make(CRawImage* raw, geomSize_t tile) {
        auto* interpolator = new CRecordingInterpolator(raw, tile);
        interpolator->autorelease();
        return interpolator;
    }

    geomSize_t tileSize() override { return mTile; }

    bool interpolateAndConvertForBlocks(const std::vector<CImageBlock*>& blocks) override {
        size_t call;
        {
            std::lock_guard<std::mutex> guard(mMutex);
            call = calls.size();
            std::vector<int32_t> tiles;
            for (CImageBlock* b : blocks) tiles.push_back(b->tileIndex());
            calls.push_back(tiles);
        }
        if (hook) hook(call);
        if (failingCall && *failingCall == call) {
            if (failure == Failure::throws) throwTelmoraException();
            if (failure == Failure::answersFalse) return false;
        }
        for (CImageBlock* b : blocks) {
            auto* row = reinterpret_cast<uint16_t*>(b->pixels());
            for (int32_t x = 0; x < b->rect().size.width * 3; ++x) row[x] = uint16_t(b->tileIndex());
        }
        return true;
    }

    // How often each tile was handed over, summed over all calls.
    std::vector<int> renderCounts(size_t tileCount) const {
        std::lock_guard<std::mutex> guard(mMutex);
        std::vector<int> counts(tileCount, 0);
        for (const auto& c : calls)
            for (int32_t n : c) ++counts[size_t(n)];
        return counts;
    }

    std::vector<std::vector<int32_t>> calls;
    std::optional<size_t> failingCall;
    Failure failure = Failure::none;
    std::function<void(size_t call)> hook;

private:
    CRecordingInterpolator(CRawImage* raw, geomSize_t tile) : CInterpolator(raw), mTile(tile) {}
    geomSize_t mTile;
    mutable std::mutex mMutex;
};

// A fake raw image over a DNG of the given sensor size whose bytes are kept in files; the camera lookup
// in force gives the parser its record. CTelmoraException when no raw image can be made of the file.
inline CFakeRawImage* makeFakeRawImage(std::vector<std::vector<uint8_t>>& files, const telmora::rawkit::dngSpec_s& s) {
    files.push_back(telmora::rawkit::makeDng(s).bytes());
    CStreamRef stream = CStream::createForMemory(files.back().data(), safeuint32(uint64_t(files.back().size())));
    CAdobeDNGImageParser* parser = createDNGParser(stream, false, nullptr, nullptr);
    parser->parse();
    if (!createRawImageForParser(parser, CMethodRef())) throwTelmoraException();
    return CFakeRawImage::make(parser);
}

inline CFakeRawImage* makeFakeRawImage(std::vector<std::vector<uint8_t>>& files, uint32_t width, uint32_t height) {
    telmora::rawkit::dngSpec_s s;
    s.width = width;
    s.height = height;
    for (uint32_t i = 0; i < width * height; ++i) s.samples.push_back(uint16_t(100 + i % 977));
    return makeFakeRawImage(files, s);
}

}  // namespace tilestest
