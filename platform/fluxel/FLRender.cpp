/*
 * Renders a graph of images into a caller's pixel memory. flRender checks the target and makes a
 * Renderer, whose constructor flattens the graph into mNodes, inputs before consumers. run then
 * works in a fixed order: propagate goes from the root to the inputs to find the pixels each node
 * must give, fuse joins per-pixel nodes into shared passes, and a last walk from the inputs to the
 * root fills buffers and writes the root's pixels to the target. Buffers are dropped by use count
 * as consumers finish. Tiles of one node run in parallel and report failure through mFailed.
 */
#include "platform/fluxel/FLRender.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/fluxel/FLFormats.h"
#include "platform/fluxel/FLParallel.h"

namespace {

constexpr int64_t kTileWidth = 256;
constexpr int64_t kTileHeight = 16;
constexpr size_t kChunk = 256;  // pixels per row piece inside a tile

// State of one image in the plan. roi collects what the consumers ask for, before rounding to
// pixels, and rect is the whole-pixel area of it that lies in the image's domain; an empty rect
// means the node is not computed. uses is fixed by build, while remaining counts down as consumers
// finish.
struct PlanNode {
    const FLImage* image = nullptr;
    std::vector<int> inputs;
    int uses = 0;
    FLRect roi = FLRect::null();
    FLIRect rect;
    int fusedInto = -1;
    std::vector<int> members;  // group root: fused members and itself, topological order
    std::shared_ptr<const void> prepared;
    FLBuffer buffer;
    bool hasBuffer = false;
    // True when the buffer's bytes were added to mLiveBytes, so that release takes off just what
    // was added.
    bool counted = false;
    int remaining = 0;
};

// A float area that grows and is reused by later tiles on the same thread. Old contents are not
// cleared, and a later get may move the memory, so pointers from an earlier call must not be kept.
struct Scratch {
    std::vector<float> data;
    float* get(size_t floats) {
        if (data.size() < floats) data.resize(floats);
        return data.data();
    }
};
thread_local Scratch tScratch;

// Float copies of a general node's inputs over one tile.
struct Mirrors {
    std::vector<std::vector<float>> storage;
    std::vector<FLInputView> views;
};
thread_local Mirrors tMirrors;
// Largest mirror, in tile areas.
constexpr int64_t kMirrorFactor = 8;

class Renderer {
public:
    Renderer(const FLImage* root, const FLRenderTarget& target, const FLRenderEnv& env) : mTarget(target), mEnv(env) {
        build(root);
    }

    bool run(FLRenderStats* stats);

private:
    void build(const FLImage* root);
    void propagate();
    void fuse();
    bool evaluate(int index, bool toTarget);
    bool materializeSource(int index);
    void release(int consumer);
    void finishRows(int index, int64_t x, int64_t y, size_t n, float* px, bool toTarget, bool rounded = false);
    void writeTargetZeros();
    void copySourceToTarget(int index);
    void noteBuffer(ptrdiff_t delta);

    const FLRenderTarget& mTarget;
    const FLRenderEnv& mEnv;
    std::vector<PlanNode> mNodes;  // topological order: inputs before consumers; the root is last
    std::atomic<bool> mFailed{false};
    std::mutex mMemoryMutex;
    size_t mLiveBytes = 0, mPeakBytes = 0;
    std::unique_ptr<FLColorMatch> mOutputMatch;
};

// Lists the graph in post-order with its own stack, so a deep graph does not use up the call
// stack. An image reached by several paths becomes one node, and uses counts every edge, so an
// image given twice to one consumer counts 2.
void Renderer::build(const FLImage* root) {
    std::unordered_map<const FLImage*, int> index;
    struct Frame {
        const FLImage* image;
        size_t next;
    };
    std::vector<Frame> stack{{root, 0}};
    std::unordered_map<const FLImage*, bool> onStack{{root, true}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.next < f.image->inputs().size()) {
            // next is advanced before the push, because push_back may move the frames and leave f
            // dangling.
            const FLImage* in = f.image->inputs()[f.next++].get();
            if (!index.count(in) && !onStack[in]) {
                onStack[in] = true;
                stack.push_back({in, 0});
            }
            continue;
        }
        PlanNode node;
        node.image = f.image;
        // An input is numbered before its consumer is popped. In a cyclic graph one would still be
        // missing, at would throw, and flRender would return false.
        for (const FLImageRef& in : f.image->inputs()) node.inputs.push_back(index.at(in.get()));
        index[f.image] = static_cast<int>(mNodes.size());
        mNodes.push_back(std::move(node));
        stack.pop_back();
    }
    for (PlanNode& n : mNodes)
        for (int in : n.inputs) mNodes[in].uses++;
}

void Renderer::propagate() {
    mNodes.back().roi = mTarget.bounds.rect();
    // Going from the root down, a node's turn comes after all its consumers, so its roi is
    // complete by then. A node with an empty rect asks for nothing, and inputs that serve just
    // such nodes keep the null roi and drop out too.
    for (size_t k = mNodes.size(); k-- > 0;) {
        PlanNode& n = mNodes[k];
        n.rect = flIntegralRect(n.roi).intersection(n.image->pixelDomain());
        if (n.rect.isEmpty()) continue;
        for (size_t i = 0; i < n.inputs.size(); ++i) {
            FLRect need = n.image->roiForInput(i, n.rect.rect());
            PlanNode& in = mNodes[n.inputs[i]];
            in.roi = in.roi.unionWith(need);
        }
    }
}

void Renderer::fuse() {
    // A per-pixel node whose only use is by a per-pixel consumer is computed inside the consumer's pass.
    for (size_t k = 0; k + 1 < mNodes.size(); ++k) {
        PlanNode& n = mNodes[k];
        // A node with a second use keeps its own buffer, so that it is not computed twice; an
        // input listed twice by one consumer counts as two uses. The rect test needs propagate to
        // have run.
        if (n.image->kind() != FLImage::Kind::PerPixel || n.uses != 1 || n.rect.isEmpty()) continue;
        for (size_t c = k + 1; c < mNodes.size(); ++c) {
            PlanNode& consumer = mNodes[c];
            bool uses = std::find(consumer.inputs.begin(), consumer.inputs.end(), static_cast<int>(k)) != consumer.inputs.end();
            if (!uses) continue;
            if (consumer.image->kind() == FLImage::Kind::PerPixel) n.fusedInto = static_cast<int>(c);
            break;
        }
    }
    for (size_t k = 0; k < mNodes.size(); ++k) {
        if (mNodes[k].fusedInto >= 0) continue;
        // Members: this node and, transitively, the nodes fused into it, in topological order.
        std::vector<char> in(mNodes.size(), 0);
        in[k] = 1;
        // Consumers have higher indices, so walking down settles in[j] before j is reached. For a
        // chain 0, 1, 2 of per-pixel nodes, 0 is fused into 1 and 1 into 2, and node 2 gets the
        // members 0, 1, 2.
        for (size_t j = k + 1; j-- > 0;) {
            if (!in[j]) continue;
            for (int src : mNodes[j].inputs)
                if (mNodes[src].fusedInto == static_cast<int>(j)) in[src] = 1;
        }
        for (size_t j = 0; j <= k; ++j)
            if (in[j]) mNodes[k].members.push_back(static_cast<int>(j));
    }
}

void Renderer::noteBuffer(ptrdiff_t delta) {
    std::lock_guard<std::mutex> lock(mMemoryMutex);
    mLiveBytes = static_cast<size_t>(static_cast<ptrdiff_t>(mLiveBytes) + delta);
    mPeakBytes = std::max(mPeakBytes, mLiveBytes);
}

static size_t bufferBytes(const FLBuffer& b) {
    return static_cast<size_t>(b.rect.width * b.rect.height) * flBytesPerPixel(b.format);
}

// Called for an unfused node after its turn, computed or not. It counts down the inputs of the
// whole group, since members read theirs in the group root's pass; inputs that are themselves
// fused own no buffer and are skipped. A buffer read by two groups goes when the second is done.
void Renderer::release(int consumer) {
    const PlanNode& c = mNodes[consumer];
    for (int m : c.members)
        for (int in : mNodes[m].inputs) {
            PlanNode& src = mNodes[in];
            if (src.fusedInto >= 0) continue;
            if (--src.remaining == 0 && src.hasBuffer) {
                if (src.counted) noteBuffer(-static_cast<ptrdiff_t>(bufferBytes(src.buffer)));
                src.buffer = FLBuffer{};
                src.hasBuffer = false;
            }
        }
}

bool Renderer::materializeSource(int index) {
    PlanNode& n = mNodes[index];
    if (!n.image->materialize(n.rect, n.buffer)) return false;
    n.hasBuffer = true;
    n.counted = n.buffer.storage.use_count() == 1;  // a view of caller memory counts nothing
    if (n.counted) noteBuffer(static_cast<ptrdiff_t>(bufferBytes(n.buffer)));
    return true;
}

// Rounds a computed row to the node's format (unless it was read in that format) and hands it on (to its
// buffer or to the target).
void Renderer::finishRows(int index, int64_t x, int64_t y, size_t n, float* px, bool toTarget, bool rounded) {
    PlanNode& node = mNodes[index];
    if (!toTarget) {
        flWriteRow(node.buffer.format, px, n, node.buffer.rowAt(y) + (x - node.buffer.rect.x) * static_cast<int64_t>(flBytesPerPixel(node.buffer.format)));
        return;
    }
    // Rounding comes before colour matching, so the target gets the values that a buffer of the
    // node's format would have held.
    if (!rounded) flRoundTripRow(node.image->format(), px, n);
    if (mOutputMatch) mOutputMatch->apply(px, n);
    // The target's first row in memory holds the largest y: for bounds covering y 0 to 3, y = 3
    // goes to row 0 and y = 0 to row 3.
    uint8_t* row = static_cast<uint8_t*>(mTarget.data) + static_cast<size_t>(mTarget.bounds.maxY() - 1 - y) * mTarget.rowBytes;
    flWriteRow(mTarget.format, px, n, row + static_cast<size_t>(x - mTarget.bounds.x) * flBytesPerPixel(mTarget.format));
}

// Computes a node, with its fused members, over its rect, tile by tile in parallel. Tiles do not
// overlap, so the threads write separate pixels and need no lock for them. False means that the
// allocation failed or a tile threw.
bool Renderer::evaluate(int index, bool toTarget) {
    PlanNode& n = mNodes[index];
    const FLIRect r = n.rect;
    if (!toTarget) {
        if (!n.buffer.allocate(n.image->format(), r)) return false;
        n.hasBuffer = true;
        n.counted = true;
        noteBuffer(static_cast<ptrdiff_t>(bufferBytes(n.buffer)));
    }
    // External inputs of the pass, seen as views.
    std::vector<int> members = n.members;
    if (n.image->kind() != FLImage::Kind::PerPixel) members = {index};
    std::unordered_map<int, size_t> slot;  // plan index -> position among members
    for (size_t i = 0; i < members.size(); ++i) slot[members[i]] = i;
    struct MemberInfo {
        const FLImage* image;
        FLIRect domain;
        std::vector<int> inputs;
        std::vector<FLInputView> views;  // for every input: external view (unused for members)
        std::vector<int> memberSlot;     // member position of each input, or -1
        const void* prepared;
    };
    std::vector<MemberInfo> info;
    size_t maxInputs = 0;
    for (int m : members) {
        MemberInfo mi;
        mi.image = mNodes[m].image;
        mi.domain = mi.image->pixelDomain();
        mi.inputs = mNodes[m].inputs;
        mi.prepared = mNodes[m].prepared.get();
        for (int in : mi.inputs) {
            auto it = slot.find(in);
            bool member = it != slot.end() && mNodes[in].fusedInto >= 0;
            mi.memberSlot.push_back(member ? static_cast<int>(it->second) : -1);
            const PlanNode& src = mNodes[in];
            mi.views.push_back(src.hasBuffer ? src.buffer.view(src.image->samplesNearest(), src.image->alphaOne())
                                             : FLInputView{});
        }
        maxInputs = std::max(maxInputs, mi.inputs.size());
        info.push_back(std::move(mi));
    }
    const bool general = n.image->kind() == FLImage::Kind::General;
    // Rounds up, so a rect of 600 by 40 gives 3 by 3 tiles; tileRect then cuts the last column to
    // 88 pixels and the last row to 8.
    const int64_t tilesX = (r.width + kTileWidth - 1) / kTileWidth;
    const int64_t tilesY = (r.height + kTileHeight - 1) / kTileHeight;
    const size_t tileCount = static_cast<size_t>(tilesX * tilesY);
    auto tileRect = [&](size_t t) {
        const int64_t tx = static_cast<int64_t>(t) % tilesX, ty = static_cast<int64_t>(t) / tilesX;
        const int64_t x0 = r.x + tx * kTileWidth, y0 = r.y + ty * kTileHeight;
        return FLIRect{x0, y0, std::min(r.maxX(), x0 + kTileWidth) - x0, std::min(r.maxY(), y0 + kTileHeight) - y0};
    };
    // Inputs in converted formats that a node samples many times per pixel are copied to floats once per
    // tile, over what the tile needs of them.
    std::vector<FLIRect> mirrorRects;
    const size_t inputCount = info.front().inputs.size();
    if (general && n.image->readsInputsOften()) {
        mirrorRects.assign(tileCount * inputCount, FLIRect{});
        for (size_t t = 0; t < tileCount; ++t) {
            const FLIRect tr = tileRect(t);
            for (size_t k = 0; k < inputCount; ++k) {
                const FLInputView& v = info.front().views[k];
                if (!v.origin || v.format == FLFormat::RGBAf) continue;
                const FLIRect need = flIntegralRect(n.image->roiForInput(k, tr.rect())).intersection(v.valid);
                // A full tile has 4096 pixels, so its mirror may cover up to 32768; an input that
                // needs more is left unmirrored, which bounds the float memory a thread holds for
                // it.
                if (!need.isEmpty() && need.width * need.height <= kMirrorFactor * tr.width * tr.height)
                    mirrorRects[t * inputCount + k] = need;
            }
        }
    }
    flParallelFor(tileCount, [&](size_t t) {
        if (mFailed.load(std::memory_order_relaxed)) return;
        try {
            const FLIRect tr = tileRect(t);
            const int64_t x0 = tr.x, x1 = tr.maxX(), y0 = tr.y, y1 = tr.maxY();
            const FLInputView* mirrors = nullptr;
            if (!mirrorRects.empty()) {
                if (tMirrors.storage.size() < inputCount) tMirrors.storage.resize(inputCount);
                tMirrors.views.assign(inputCount, FLInputView{});
                for (size_t k = 0; k < inputCount; ++k)
                    if (!mirrorRects[t * inputCount + k].isEmpty())
                        flMirrorView(info.front().views[k], mirrorRects[t * inputCount + k], tMirrors.storage[k], tMirrors.views[k]);
                mirrors = tMirrors.views.data();
            }
            const size_t rowFloats = 4 * kChunk;
            // One row of 4 * kChunk floats per member, then one per input: 3 members with at most
            // 2 inputs each take 5 rows, 5120 floats. The input rows are filled anew for each
            // member.
            float* scratch = tScratch.get(rowFloats * (info.size() + maxInputs));
            float* inputRows = scratch + rowFloats * info.size();
            std::vector<const float*> inPtrs(maxInputs);
            for (int64_t y = y0; y < y1; ++y) {
                for (int64_t x = x0; x < x1; x += static_cast<int64_t>(kChunk)) {
                    const size_t cnt = static_cast<size_t>(std::min<int64_t>(kChunk, x1 - x));
                    for (size_t mIdx = 0; mIdx < info.size(); ++mIdx) {
                        const MemberInfo& mi = info[mIdx];
                        float* out = scratch + rowFloats * mIdx;
                        if (general) {
                            FLGeneralRowArgs a{mi.views.data(), mi.views.size(), out, cnt, x, y, mi.prepared, mirrors};
                            mi.image->evalGeneralRow(a);
                        } else {
                            for (size_t k = 0; k < mi.inputs.size(); ++k) {
                                if (mi.memberSlot[k] >= 0) {
                                    // The producer stands earlier in info, so its row for this
                                    // same piece is already done.
                                    inPtrs[k] = scratch + rowFloats * static_cast<size_t>(mi.memberSlot[k]);
                                } else {
                                    float* dst = inputRows + rowFloats * k;
                                    mi.views[k].readRow(x, y, cnt, dst);
                                    inPtrs[k] = dst;
                                }
                            }
                            FLPixelRowArgs a{inPtrs.data(), mi.inputs.size(), out, cnt, x, y, mi.prepared};
                            mi.image->evalRow(a);
                        }
                        // Must come before the clearing below; afterwards it would make pixels
                        // outside the domain opaque.
                        if (mi.image->alphaOne())
                            for (size_t i = 0; i < cnt; ++i) out[4 * i + 3] = 1.0f;
                        const bool last = mIdx + 1 == info.size();
                        if (!last) {
                            // Rounds to the member's format, so the consumer sees the values it
                            // would have read from a stored buffer.
                            flRoundTripRow(mi.image->format(), out, cnt);
                            // Outside a member's domain it is transparent black.
                            const FLIRect& d = mi.domain;
                            if (y < d.y || y >= d.maxY()) {
                                std::memset(out, 0, 16 * cnt);
                            } else {
                                for (size_t i = 0; i < cnt; ++i) {
                                    int64_t px = x + static_cast<int64_t>(i);
                                    if (px < d.x || px >= d.maxX()) std::memset(out + 4 * i, 0, 16);
                                }
                            }
                        } else {
                            // The last member is the group's root; its rect was cut to its domain
                            // in propagate, so it needs no clearing.
                            finishRows(index, x, y, cnt, out, toTarget);
                        }
                    }
                }
            }
        } catch (std::exception* e) {
            delete e;
            mFailed = true;
        } catch (...) {
            mFailed = true;
        }
    });
    return !mFailed;
}

// Copies the source's pixels out through the target conversion, bands of rows in parallel.
void Renderer::copySourceToTarget(int index) {
    const PlanNode& n = mNodes[index];
    const FLInputView v = n.buffer.view(false, n.image->alphaOne());
    // When the storage format is the image's own, the values read are already rounded and
    // finishRows can skip that step.
    const bool rounded = n.buffer.format == n.image->format();
    const int64_t bands = (n.rect.height + kTileHeight - 1) / kTileHeight;
    flParallelFor(static_cast<size_t>(bands), [&](size_t band) {
        if (mFailed.load(std::memory_order_relaxed)) return;
        try {
            const int64_t y0 = n.rect.y + static_cast<int64_t>(band) * kTileHeight;
            const int64_t y1 = std::min(n.rect.maxY(), y0 + kTileHeight);
            float* row = tScratch.get(4 * kChunk);
            for (int64_t y = y0; y < y1; ++y)
                for (int64_t x = n.rect.x; x < n.rect.maxX(); x += static_cast<int64_t>(kChunk)) {
                    const size_t count = static_cast<size_t>(std::min<int64_t>(kChunk, n.rect.maxX() - x));
                    v.readRow(x, y, count, row);
                    finishRows(index, x, y, count, row, true, rounded);
                }
        } catch (std::exception* e) {
            delete e;
            mFailed = true;
        } catch (...) {
            mFailed = true;
        }
    });
}

// Covers the target pixels outside the root's rect: left and right of it, and whole rows above and
// below. With an empty rect that is the entire target. Pixels inside are left for the root's own
// pass.
void Renderer::writeTargetZeros() {
    const FLIRect& b = mTarget.bounds;
    const FLIRect& r = mNodes.back().rect;
    std::vector<float> zeros(4 * static_cast<size_t>(b.width), 0.0f);
    for (int64_t y = b.y; y < b.maxY(); ++y) {
        uint8_t* row = static_cast<uint8_t*>(mTarget.data) + static_cast<size_t>(b.maxY() - 1 - y) * mTarget.rowBytes;
        auto put = [&](int64_t x0, int64_t x1) {
            if (x1 <= x0) return;
            size_t n = static_cast<size_t>(x1 - x0);
            // apply works in place, so the row may no longer be zero after the previous call.
            std::fill(zeros.begin(), zeros.begin() + 4 * n, 0.0f);
            if (mOutputMatch) mOutputMatch->apply(zeros.data(), n);
            flWriteRow(mTarget.format, zeros.data(), n, row + static_cast<size_t>(x0 - b.x) * flBytesPerPixel(mTarget.format));
        };
        if (r.isEmpty() || y < r.y || y >= r.maxY()) {
            put(b.x, b.maxX());
        } else {
            put(b.x, std::min(b.maxX(), r.x));
            put(std::max(b.x, r.maxX()), b.maxX());
        }
    }
}

bool Renderer::run(FLRenderStats* stats) {
    if (mTarget.bounds.isEmpty()) return true;
    if (mTarget.colorSpace && mEnv.workingSpace) {
        FLColorMatch m = flColorMatchBetween(mEnv.workingSpace, mTarget.colorSpace);
        if (!m.identity) mOutputMatch = std::make_unique<FLColorMatch>(m);
    }
    // The order matters: fuse tests the rects that propagate sets, and prepare is called just for
    // nodes that turned out to be needed.
    propagate();
    fuse();
    size_t computing = 0, fusedCount = 0, materialized = 0;
    for (PlanNode& n : mNodes) {
        n.remaining = n.uses;
        if (!n.rect.isEmpty()) {
            n.prepared = n.image->prepare(mEnv);
            ++computing;
            if (n.fusedInto >= 0) ++fusedCount;
        }
    }
    writeTargetZeros();
    const int rootIndex = static_cast<int>(mNodes.size()) - 1;
    for (int k = 0; k <= rootIndex && !mFailed; ++k) {
        PlanNode& n = mNodes[k];
        if (n.fusedInto >= 0) continue;
        const bool root = k == rootIndex;
        if (!n.rect.isEmpty()) {
            if (n.image->kind() == FLImage::Kind::Source) {
                if (!materializeSource(k)) mFailed = true;
                ++materialized;
                if (root && !mFailed) copySourceToTarget(k);
            } else {
                // A computed root goes straight to the target and takes no buffer, so it is not
                // counted.
                if (!root) ++materialized;
                if (!evaluate(k, root)) mFailed = true;
            }
        }
        release(k);
    }
    if (stats) {
        stats->nodes = computing;
        stats->fused = fusedCount;
        stats->materialized = materialized;
        stats->peakBufferBytes = mPeakBytes;
    }
    return !mFailed;
}

}  // namespace

// Returns false for a null image or target memory, rows too short for the width, or a failure
// while rendering, when the target may be partly written. An empty target succeeds without its
// memory being touched.
bool flRender(const FLImage* image, const FLRenderTarget& target, const FLRenderEnv& env, FLRenderStats* stats) {
    if (!image || !target.data) return false;
    if (target.bounds.isEmpty()) return true;
    size_t rowNeed;
    // A product too large for size_t would wrap and could pass the comparison, so overflow is
    // refused first.
    if (__builtin_mul_overflow(static_cast<size_t>(target.bounds.width), flBytesPerPixel(target.format), &rowNeed) ||
        rowNeed > target.rowBytes)
        return false;
    try {
        Renderer r(image, target, env);
        return r.run(stats);
    } catch (std::exception* e) {
        delete e;
    } catch (...) {
    }
    return false;
}
