#include "tiles/CImageBlockCache.h"

#include <algorithm>

#include "core/SafeInt.h"
#include "rawimage/CRawImage.h"
#include "tiles/CInterpolator.h"
#include "tiles/CScopedBlockUnlock.h"

namespace {

constexpr int32_t kMemoisableLimit = 32767;

bool memoisable(const geomRect_t& r) {
    auto inRange = [](int32_t v) { return v >= 0 && v <= kMemoisableLimit; };
    return inRange(r.origin.x) && inRange(r.origin.y) && inRange(r.size.width) && inRange(r.size.height);
}

uint64_t memoKey(const geomRect_t& r) {
    return (uint64_t(r.origin.x) << 48) + (uint64_t(r.origin.y) << 32) + (uint64_t(r.size.width) << 16) +
           uint64_t(r.size.height);
}

uint32_t tilesAcross(int32_t image, int32_t tile) { return uint32_t((int64_t(image) + tile - 1) / tile); }


}  // namespace

bool rectContainsRect(const geomRect_t& a, const geomRect_t& b) {
    auto within = [](int64_t v, int64_t start, int64_t size) { return start <= v && v <= start + size; };
    return within(a.origin.x, b.origin.x, b.size.width) &&
           within(int64_t(a.origin.x) + a.size.width, b.origin.x, b.size.width) &&
           within(a.origin.y, b.origin.y, b.size.height) &&
           within(int64_t(a.origin.y) + a.size.height, b.origin.y, b.size.height);
}

bool rectsIntersect(const geomRect_t& a, const geomRect_t& b) {
    if (a.size.width <= 0 || a.size.height <= 0 || b.size.width <= 0 || b.size.height <= 0) return false;
    auto overlaps = [](int64_t aStart, int64_t aSize, int64_t bStart, int64_t bSize) {
        return aStart >= bStart ? bStart + bSize > aStart : aStart + aSize > bStart;
    };
    return overlaps(a.origin.x, a.size.width, b.origin.x, b.size.width) &&
           overlaps(a.origin.y, a.size.height, b.origin.y, b.size.height);
}

CImageBlockCache::CImageBlockCache(CRawImage* rawImage, geomSize_t tileSize, geomSize_t imageSize,
                                   geomPoint_t gridOffset)
    : mRawImage(rawImage),
      mTileSize(tileSize),
      mImageSize(imageSize),
      mTilesX(tilesAcross(imageSize.width, tileSize.width)),
      mTilesY(tilesAcross(imageSize.height, tileSize.height)),
      mGridOffset(gridOffset) {
    mRawImage->retain();
}

CImageBlockCache::~CImageBlockCache() {
    for (tile_s& t : mTiles)
        if (t.block) t.block->release();
    mRawImage->release();
}

CImageBlockCache* CImageBlockCache::create(CRawImage* rawImage, int32_t gridOffsetX, int32_t gridOffsetY) {
    if (!rawImage) throwTelmoraException();
    if ((gridOffsetX != 0 && gridOffsetX != -1) || (gridOffsetY != 0 && gridOffsetY != -1)) throwTelmoraException();
    const geomSize_t tile = rawImage->interpolator()->tileSize();
    const geomSize_t image = rawImage->targetSize();
    auto inRange = [](int32_t v, int32_t largest) { return v >= 1 && v <= largest; };
    if (!inRange(tile.width, kLargestTileSide) || !inRange(tile.height, kLargestTileSide) ||
        !inRange(image.width, kLargestImageSide) || !inRange(image.height, kLargestImageSide))
        throwTelmoraException();
    auto* cache = new CImageBlockCache(rawImage, tile, image, geomPoint_t{gridOffsetX, gridOffsetY});
    cache->autorelease();
    return cache;
}

void CImageBlockCache::checkBitDepth(uint32_t bits) {
    std::lock_guard<std::mutex> guard(mMutex);
    if (mBitDepth == 0)
        mBitDepth = bits;
    else if (mBitDepth != bits)
        throwTelmoraException();
}

uint32_t CImageBlockCache::bitDepth() const {
    std::lock_guard<std::mutex> guard(mMutex);
    if (mBitDepth == 0) throwTelmoraException();
    return mBitDepth;
}

size_t CImageBlockCache::memoCount() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mMemo.size();
}

bool CImageBlockCache::isTileRendered(uint32_t n) const {
    std::lock_guard<std::mutex> guard(mMutex);
    return n < mTiles.size() && mTiles[n].state == TileState::rendered;
}

CImageBlockCache::tile_s& CImageBlockCache::tileLocked(uint32_t n) {
    if (n >= tileCount()) throwTelmoraException();
    if (mTiles.size() <= n) mTiles.resize(size_t(n) + 1);
    return mTiles[n];
}

geomRect_t CImageBlockCache::tileRect(uint32_t n) {
    std::lock_guard<std::mutex> guard(mMutex);
    return tileRectLocked(n);
}

geomRect_t CImageBlockCache::tileRectLocked(uint32_t n) {
    tile_s& t = tileLocked(n);
    if (t.rect.size.width != 0 && t.rect.size.height != 0) return t.rect;
    const uint32_t row = n / mTilesX, column = n % mTilesX;
    // One axis: start and extent of the tile at index i of count, shifted by offset.
    auto axis = [](uint32_t i, uint32_t count, int32_t tile, int32_t image, int32_t offset, int32_t& start,
                   int32_t& extent) {
        const int32_t s = (safeuint32(tile) * safeuint32(i)).toInt32();
        extent = int64_t(s) + tile > image ? image - s : tile;
        start = s;
        if (i == 0)
            extent += offset;
        else
            start += offset;
        if (i + 1 == count) extent -= offset;
    };
    geomRect_t r;
    axis(column, mTilesX, mTileSize.width, mImageSize.width, mGridOffset.x, r.origin.x, r.size.width);
    axis(row, mTilesY, mTileSize.height, mImageSize.height, mGridOffset.y, r.origin.y, r.size.height);
    if (r.size.width <= 0 || r.size.height <= 0) throwTelmoraException();
    t.rect = r;
    return r;
}

std::vector<uint32_t> CImageBlockCache::tileIndicesForRect(const geomRect_t& rect) {
    std::lock_guard<std::mutex> guard(mMutex);
    const bool memo = memoisable(rect);
    const uint64_t key = memo ? memoKey(rect) : 0;
    if (memo) {
        auto found = mMemo.find(key);
        if (found != mMemo.end()) return found->second;
    }
    if (!rectContainsRect(rect, makeGeomRect(0, 0, mImageSize.width, mImageSize.height))) throwTelmoraException();

    std::vector<uint32_t> tiles;
    const int64_t right = int64_t(rect.origin.x) + rect.size.width;
    const int64_t bottom = int64_t(rect.origin.y) + rect.size.height;
    uint32_t columns = mTilesX;  // tiles from this column on start right of the request
    for (uint32_t row = 0; row < mTilesY; ++row) {
        const geomRect_t first = tileRectLocked(row * mTilesX);
        if (int64_t(first.origin.y) + first.size.height <= rect.origin.y) continue;
        if (first.origin.y >= bottom) break;
        for (uint32_t column = 0; column < columns; ++column) {
            const uint32_t n = row * mTilesX + column;
            const geomRect_t t = tileRectLocked(n);
            if (t.origin.x >= right) {
                columns = column;
                break;
            }
            if (rectsIntersect(t, rect)) tiles.push_back(n);
        }
    }
    if (tiles.empty()) throwTelmoraException();
    if (memo && mMemo.size() < kMemoCapacity) mMemo.emplace(key, tiles);
    return tiles;
}

CImageBlock* CImageBlockCache::createTileBlockLocked(uint32_t n) {
    if (mBitDepth == 0) throwTelmoraException();
    tile_s& t = tileLocked(n);
    CScopedAutoreleasePool pool;
    CImageBlock* block = CImageBlock::create(tileRectLocked(n), mBitDepth);
    block->setTileIndex(safeint32(n).value());
    block->retain();
    if (t.block) t.block->release();
    t.block = block;
    t.state = TileState::unrendered;
    return block;
}

void CImageBlockCache::setStates(const std::vector<uint32_t>& tiles, size_t from, size_t to, TileState state) {
    {
        std::lock_guard<std::mutex> guard(mMutex);
        for (size_t i = from; i < to; ++i) {
            tile_s& t = mTiles[tiles[i]];
            t.state = state;
            if (state == TileState::rendered) ++mRenderedCount;
        }
    }
    mTilesChanged.notify_all();
}

// Renders the tiles this request claimed, in batches; a batch that fails leaves it and every later one
// unrendered and fails the request.
void CImageBlockCache::renderClaimed(const std::vector<uint32_t>& claimed) {
    if (claimed.empty()) return;
    CInterpolator* interpolator = mRawImage->interpolator();
    size_t done = 0;
    try {
        while (done < claimed.size()) {
            const size_t end = std::min(claimed.size(), done + kRenderBatchLimit);
            std::vector<CImageBlock*> batch;
            {
                std::lock_guard<std::mutex> guard(mMutex);
                for (size_t i = done; i < end; ++i) batch.push_back(mTiles[claimed[i]].block);
            }
            if (!interpolator->interpolateAndConvertForBlocks(batch)) throwTelmoraException();
            setStates(claimed, done, end, TileState::rendered);
            done = end;
        }
    } catch (...) {
        setStates(claimed, done, claimed.size(), TileState::unrendered);
        throw;
    }
}

void CImageBlockCache::waitWhileRendering(std::unique_lock<std::mutex>& lock, const std::vector<uint32_t>& tiles) {
    auto inFlight = [&] {
        return std::any_of(tiles.begin(), tiles.end(),
                           [&](uint32_t n) { return mTiles[n].state == TileState::rendering; });
    };
    if (!inFlight()) return;
    // The request rendering them takes the block lock again before it finishes.
    lock.unlock();
    {
        CScopedBlockUnlock unlocked(mRawImage->blockLock());
        std::unique_lock<std::mutex> waiting(mMutex);
        mTilesChanged.wait(waiting, [&] { return !inFlight(); });
    }
    lock.lock();
}

std::vector<CImageBlock*> CImageBlockCache::blocksForTiles(const std::vector<uint32_t>& tiles) {
    std::vector<uint32_t> claimed;
    {
        std::lock_guard<std::mutex> guard(mMutex);
        for (uint32_t n : tiles) {
            tile_s& t = tileLocked(n);
            if (t.state == TileState::absent) createTileBlockLocked(n);
            if (t.state == TileState::unrendered) {
                t.state = TileState::rendering;
                claimed.push_back(n);
            }
        }
    }
    renderClaimed(claimed);

    std::unique_lock<std::mutex> lock(mMutex);
    waitWhileRendering(lock, tiles);
    std::vector<CImageBlock*> blocks;
    blocks.reserve(tiles.size());
    for (uint32_t n : tiles) {
        const tile_s& t = mTiles[n];
        if (t.state != TileState::rendered) throwTelmoraException();  // its render failed elsewhere
        blocks.push_back(t.block);
    }
    return blocks;
}

bool CImageBlockCache::allTilesRendered() const {
    std::lock_guard<std::mutex> guard(mMutex);
    return mRenderedCount == tileCount();
}

void CImageBlockCache::copyBlocksForRequest(CImageBlockSet* set) {
    if (!set) throwTelmoraException();
    checkBitDepth(set->bitsPerComponent());
    const std::vector<uint32_t> tiles = tileIndicesForRect(set->rect());
    for (CImageBlock* block : blocksForTiles(tiles)) set->addBlock(block);
    if (allTilesRendered()) mRawImage->dropSensorData();
}
