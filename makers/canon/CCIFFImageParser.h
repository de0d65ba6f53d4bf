#pragma once
// Parser of Canon CRW files: the CIFF heap walked once (each heap ends with a directory of 10-byte record
// descriptors; sub-heaps are walked recursively), keeping the camera identifier, make and model, the sensor
// geometry, the raw data position, the decoder table, the shot values, the colour tables, the previews and
// the 8 x 8 white sample. The CIFF metadata reader fills the host's dictionaries before the walk.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CData.h"
#include "parsing/CImageParser.h"

class CSensorData;

class CCIFFImageParser : public CImageParser {
public:
    // Heaps this deep or deeper are not read (the root heap is depth 1).
    static constexpr uint32_t kMaxHeapDepth = 13;
    // Heaps read in one parse at most: sub-heaps that overlap their parents would otherwise be read again
    // and again, their number growing with every level.
    static constexpr uint32_t kMaxHeaps = 1024;

    CCIFFImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly, bk::MutableDictionary* properties,
                     bk::Data* xmp);
    ~CCIFFImageParser() override;

    // The recogniser: "II", 1A 00 00 00, "HEAPCCDR"; a new autoreleased parser, or null.
    static CImageParser* create(const std::shared_ptr<CStream>& stream, CData* header, uint64_t* identificationSlot,
                                bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp);

    std::vector<std::string> cameraKeyParts() override;
    void parse() override;
    std::string make() override { return mMake; }
    std::string model() override { return mModel; }
    // "CIFFv2": the ISO of shot word 2 alone; "CIFF": that times the automatic factor of word 1; any other
    // key the stored ISO (0 without).
    uint32_t isoSpeed(const std::string& key) override;
    uint32_t rawDataOffset() override { return mRawDataOffset; }
    uint32_t rawDataLength() override { return mRawDataLength; }
    uint64_t rawSize() override;
    // The image area of the sensor record (canonImageArea); the whole sensor without one.
    packedRect_s activeArea() override;
    packedRect_s defaultCrop() override;
    uint32_t cfaPatternCode() override { return 0x94949494; }
    std::shared_ptr<CEmbeddedThumbnail> embeddedThumbnail(uint64_t requestedMaximumSize) override;

    uint32_t decoderTable() const { return mDecoderTable; }
    uint32_t cameraIdentifier() const { return mCameraIdentifier; }
    // The 8 x 8 white sample, or empty.
    const std::shared_ptr<CSensorData>& whiteSample() const { return mWhiteSample; }

private:
    void walkHeap(uint32_t start, uint32_t length, uint32_t depth);
    void handleRecord(uint32_t start, uint16_t type, uint32_t length, uint32_t offset);
    void readWhiteSample();

    uint32_t mCameraIdentifier = 0xFFFFFFFF;
    std::string mMake, mModel;
    uint32_t mRawDataOffset = 0, mRawDataLength = 0;
    uint32_t mSensorWidth = 0, mSensorHeight = 0;
    uint32_t mCropLeft = 0, mCropTop = 0, mCropRight = 0, mCropBottom = 0;
    int32_t mRotation = 0;
    uint32_t mPreviewOffset = 0, mPreviewLength = 0;
    uint32_t mThumbnailOffset = 0, mThumbnailLength = 0;
    uint16_t mShotWord1 = 0, mShotWord2 = 0;
    uint32_t mDecoderTable = 0;
    std::shared_ptr<CSensorData> mWhiteSample;
    uint32_t mHeapsRead = 0;
};
