#pragma once
// 16-bit sensor samples in host byte order over a storage it keeps alive: the byte offset of the first
// sample, height and width (pixels), the row stride in samples and the samples per pixel (1 for CFA data,
// 3 for linear raw). Sample (x, y), component c, lives at baseAddress()[y * rowStride + x * spp + c].

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/SafeInt.h"
#include "unpack/CSensorStorage.h"
#include "unpack/UnpackGeometry.h"

class CSensorData : public std::enable_shared_from_this<CSensorData> {
public:
    // Throws when the described samples do not lie inside the storage or the stride is below the row.
    CSensorData(std::shared_ptr<CSensorStorage> data, safeuint32 byteOffset, uint32_t height, uint32_t width,
                uint32_t rowStride, uint32_t samplesPerPixel = 1);

    uint16_t* baseAddress() const;
    uint32_t height() const { return mHeight; }
    uint32_t width() const { return mWidth; }
    uint32_t rowStride() const { return mRowStride; }
    uint32_t samplesPerPixel() const { return mSamplesPerPixel; }
    safeuint32 byteOffset() const { return mByteOffset; }
    const std::shared_ptr<CSensorStorage>& data() const { return mData; }
    uint16_t* row(uint32_t y) const { return baseAddress() + size_t(y) * mRowStride; }

    // A view of rect sharing the storage when rect lies inside; otherwise new storage of rect's size with
    // the overlapping samples copied and the rest zero.
    static std::shared_ptr<CSensorData> copyRect(const std::shared_ptr<CSensorData>& sensorData, const geomRect_t& rect);

    // Counted access to the storage; false when it was discarded.
    bool beginAccess() const { return mData->beginAccess(); }
    void endAccess() const { mData->endAccess(); }

    // Means of the non-zero samples of the four 2x2 phases (bit 0 odd column, bit 1 odd row; 0 for a phase
    // without non-zero samples) over rect, which must lie inside.
    std::array<double, 4> meanPerCFAPhase(const geomRect_t& rect) const;
    // Per phase, 1.4826 x the median absolute deviation of the non-zero samples from the given means; with
    // singlePrecision the results are rounded to float.
    std::array<double, 4> robustStdDevPerCFAPhase(const geomRect_t& rect, const std::array<double, 4>& means,
                                                  bool singlePrecision) const;
    // The largest sample below limit at the phases whose greenSites entry is non-zero, over the whole view.
    uint16_t maxGreenBelow(const std::array<uint32_t, 4>& greenSites, uint16_t limit) const;

    // Evens out a sensor read through two outputs split at splitColumn (0: half the width): per 2x2 phase
    // the samples right of the split are mapped by the least-squares line (LAPACK dgels) that takes the
    // same-phase columns right of the seam onto those left of it. Leaves the data when no sound fit exists.
    // Answers whether the samples were changed.
    bool stitch(uint32_t splitColumn = 0);

    // SHA-256 of the rows in order, each row's width x spp samples as held in memory, as 16 groups of four
    // lower-case hex digits joined by ':'.
    std::string digestString() const;

private:
    void checkInside(const geomRect_t& rect) const;

    std::shared_ptr<CSensorStorage> mData;
    safeuint32 mByteOffset;
    uint32_t mHeight;
    uint32_t mWidth;
    uint32_t mRowStride;
    uint32_t mSamplesPerPixel;
};

// Sensor-data digest form of 32 bytes: "xxxx:xxxx:...", 79 characters.
std::string sensorDigestString(const void* bytes, size_t length);
