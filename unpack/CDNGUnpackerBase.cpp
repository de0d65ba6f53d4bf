#include "unpack/CDNGUnpackerBase.h"

#include <algorithm>
#include <atomic>

#include "core/ParallelFor.h"

void CDNGUnpackerBase::setFileSamplesPerPixel(uint32_t count) {
    if (count < 1 || count > 4) throwTelmoraException();
    mFileSamplesPerPixel = count;
}

void CDNGUnpackerBase::setLayoutMode(uint32_t mode) {
    if (mode != 1 && mode != 2) throwTelmoraException();
    mLayoutMode = mode;
    setSamplesPerPixel(mode);
}

uint32_t CDNGUnpackerBase::storedSamplesPerPixel() const {
    return mFileSamplesPerPixel ? mFileSamplesPerPixel : unpackedSamplesPerPixel();
}

CDNGTiledUnpacker::CDNGTiledUnpacker(CStreamRef stream, uint32_t dataOffset, unpackSize_s sensorSize,
                                     unpackSize_s tileAlignedSize, geomRect_t activeRect)
    : CDNGUnpackerBase(std::move(stream), dataOffset, sensorSize, activeRect), mTileAlignedSize(tileAlignedSize) {}

void CDNGTiledUnpacker::setTileLayout(uint32_t tileWidth, uint32_t tileLength, std::vector<uint32_t> offsets,
                                      std::vector<uint32_t> byteCounts) {
    if (tileWidth == 0 || tileLength == 0 || offsets.size() != byteCounts.size()) throwTelmoraException();
    mTileWidth = tileWidth;
    mTileLength = tileLength;
    mOffsets = std::move(offsets);
    mByteCounts = std::move(byteCounts);
}

void CDNGTiledUnpacker::checkParameters() {
    const unpackSize_s s = sensorSize();
    if (mTileWidth == 0) {
        // No layout: the data at the data offset are one tile of the sensor's size.
        setTileLayout(s.width, s.height, {dataOffset()}, {dataSize().value()});
    }
    mTilesAcross = uint32_t((uint64_t(s.width) + mTileWidth - 1) / mTileWidth);
    mTilesDown = uint32_t((uint64_t(s.height) + mTileLength - 1) / mTileLength);
    // The grid must cover the image exactly: one tile per grid cell.
    if (uint64_t(mTilesAcross) * mTilesDown != mOffsets.size()) throwTelmoraException();
    const unpackSize_s area = decodedSize();
    uint64_t bytes = 0;
    for (uint32_t c : mByteCounts) bytes += c;
    const uint64_t samples = uint64_t(area.width) * area.height * std::max(storedSamplesPerPixel(), samplesPerPixel());
    if (samples / maximumSamplesPerByte() > bytes) throwTelmoraException();
}

unpackSize_s CDNGTiledUnpacker::decodedSize() const {
    const uint64_t w = uint64_t(mTilesAcross) * mTileWidth, h = uint64_t(mTilesDown) * mTileLength;
    if (w > UINT32_MAX || h > UINT32_MAX) throwTelmoraException();
    return {uint32_t(w), uint32_t(h)};
}

void CDNGTiledUnpacker::unpack() { unpackTiles(); }

void CDNGTiledUnpacker::unpackTiles() {
    // The stream serves one thread: read every tile first, decode them in parallel afterwards.
    std::vector<std::vector<uint8_t>> tiles(mOffsets.size());
    for (size_t i = 0; i < mOffsets.size(); ++i) tiles[i] = readBytes(mOffsets[i], mByteCounts[i]);

    // Workers record a failure and the rest skip their tiles; one exception follows the join.
    struct Job {
        CDNGTiledUnpacker* self;
        const std::vector<std::vector<uint8_t>>* tiles;
        std::atomic<bool> failed{false};
    } job{this, &tiles};
    auto work = [](parallelTask_s* task) {
        auto* j = static_cast<Job*>(task->userContext);
        if (j->failed.load()) return;
        const uint32_t i = task->index;
        const uint32_t across = j->self->mTilesAcross;
        try {
            j->self->decodeTile((*j->tiles)[i], (i % across) * j->self->mTileWidth, (i / across) * j->self->mTileLength);
        } catch (CTelmoraException* e) {
            delete e;
            j->failed.store(true);
        } catch (...) {
            j->failed.store(true);
        }
    };
    if (tiles.size() == 1)
        decodeTile(tiles[0], 0, 0);
    else
        parallelFor(work, int32_t(tiles.size()), &job, nullptr, nullptr);
    if (job.failed.load()) throwTelmoraException();
    finishTiles();
}
