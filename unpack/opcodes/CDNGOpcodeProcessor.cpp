#include "unpack/opcodes/CDNGOpcodeProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/ParallelFor.h"

namespace {

// Normalised values of one list's samples: x = (v - black) / (white - black), stored back rounded and
// limited to 0..65535.
class CLevels {
public:
    CLevels(const opcodeLevels_s& levels, const opcodeImage_s& image) : mMosaic(image.mosaic) {
        for (size_t i = 0; i < 4; ++i) {
            mBlack[i] = levels.black[i];
            mRange[i] = levels.white - levels.black[i];
        }
    }
    // Why no value can be normalised: a phase or plane whose white level is not above its black level.
    const char* reason(uint32_t planes) const {
        const size_t used = mMosaic ? 4 : std::min<size_t>(planes, 4);
        for (size_t i = 0; i < used; ++i)
            if (!(mRange[i] > 0) || !std::isfinite(mRange[i]) || !std::isfinite(mBlack[i]))
                return "its white level is not above its black level";
        return nullptr;
    }
    size_t phase(int64_t c, int64_t r, uint32_t p) const {
        return mMosaic ? size_t((c & 1) | ((r & 1) << 1)) : std::min<size_t>(p, 3);
    }
    double x(uint16_t v, size_t phase) const { return (double(v) - mBlack[phase]) / mRange[phase]; }
    uint16_t store(double x, size_t phase) const {
        const double v = std::round(mBlack[phase] + x * mRange[phase]);
        if (!(v > 0)) return 0;
        return v >= 65535 ? uint16_t(65535) : uint16_t(v);
    }

private:
    bool mMosaic;
    double mBlack[4];
    double mRange[4];
};

// The first position of a pitch grid starting at start that is not below from.
int64_t firstOnGrid(int64_t start, uint32_t pitch, int64_t from) {
    if (from <= start) return start;
    return start + (from - start + pitch - 1) / pitch * pitch;
}

uint16_t* samplePtr(const opcodeSamples_s& s, const opcodeImage_s& image, int64_t c, int64_t r, uint32_t p) {
    return s.origin + size_t(r) * s.rowStride + size_t(c) * image.planes + p;
}

void mapSamples(const COpcodeSampleMap& op, const opcodeSamples_s& s, const opcodeImage_s& image, const CLevels& levels) {
    const opcodeArea_s a = op.mappedArea(image);
    const int64_t r0 = firstOnGrid(a.top, a.rowPitch, image.top), r1 = std::min<int64_t>(a.bottom, image.bottom);
    const int64_t c0 = firstOnGrid(a.left, a.colPitch, image.left), c1 = std::min<int64_t>(a.right, image.right);
    const uint32_t p1 = uint32_t(std::min<uint64_t>(uint64_t(a.plane) + a.planes, image.planes));
    std::vector<int64_t> columns;
    std::vector<double> centres;
    for (int64_t c = c0; c < c1; c += a.colPitch) {
        columns.push_back(c);
        centres.push_back(double(c) + 0.5);
    }
    if (columns.empty()) return;
    std::vector<double> values(columns.size());
    for (int64_t r = r0; r < r1; r += a.rowPitch)
        for (uint32_t p = a.plane; p < p1; ++p) {
            for (size_t i = 0; i < columns.size(); ++i)
                values[i] = levels.x(*samplePtr(s, image, columns[i], r, p), levels.phase(columns[i], r, p));
            op.mapRun(values.data(), columns.data(), centres.data(), columns.size(), r, double(r) + 0.5, p, image);
            for (size_t i = 0; i < columns.size(); ++i)
                *samplePtr(s, image, columns[i], r, p) = levels.store(values[i], levels.phase(columns[i], r, p));
        }
}

void fixBadPixels(const COpcodeBadPixels& op, const opcodeSamples_s& s, const opcodeImage_s& image, const CLevels& levels) {
    const int64_t w = image.width(), h = image.height();
    const int64_t step = image.mosaic ? 2 : 1;
    std::vector<uint8_t> bad(size_t(w * h));
    auto at = [&](int64_t c, int64_t r) -> uint8_t& { return bad[size_t((r - image.top) * w + (c - image.left))]; };
    const auto* listed = dynamic_cast<const COpcodeFixBadPixelsList*>(&op);
    const auto* constant = dynamic_cast<const COpcodeFixBadPixelsConstant*>(&op);
    if (listed) listed->forEachListed(image, [&](int64_t c, int64_t r) { at(c, r) = 1; });
    struct fix_s {
        uint16_t* sample;
        uint16_t value;
    };
    std::vector<fix_s> fixes;
    for (uint32_t p = 0; p < image.planes; ++p) {
        if (constant) {
            for (int64_t r = image.top; r < image.bottom; ++r)
                for (int64_t c = image.left; c < image.right; ++c)
                    at(c, r) = opcodeCode(levels.x(*samplePtr(s, image, c, r, p), levels.phase(c, r, p))) == constant->constant;
        }
        auto good = [&](int64_t c, int64_t r, double& x) {
            if (c < image.left || c >= image.right || r < image.top || r >= image.bottom || at(c, r)) return false;
            x = levels.x(*samplePtr(s, image, c, r, p), levels.phase(c, r, p));
            return true;
        };
        for (int64_t r = image.top; r < image.bottom; ++r)
            for (int64_t c = image.left; c < image.right; ++c) {
                double x;
                if (at(c, r) && interpolateBadSample(c, r, step, good, x))
                    fixes.push_back({samplePtr(s, image, c, r, p), levels.store(x, levels.phase(c, r, p))});
            }
    }
    // Every replacement comes from the samples as they were.
    for (const fix_s& f : fixes) *f.sample = f.value;
}

struct warpJob_s {
    const COpcodeWarp* op;
    const opcodeSamples_s* samples;
    const opcodeImage_s* image;
    const CLevels* levels;
    opcodeFrame_s frame;
    std::vector<uint16_t> source;  // the bounds' samples before the warp, rows of width x planes
    int64_t rowsPerTask;
};

// Bilinear value of plane p at the continuous point (u, v), edges extended.
double sampleSource(const warpJob_s& j, double u, double v, uint32_t p) {
    const opcodeImage_s& im = *j.image;
    const int64_t w = im.width(), h = im.height();
    auto limit = [](double t, double hi) { return !(t > 0) ? 0.0 : t > hi ? hi : t; };
    const double fx = limit(u - 0.5 - double(im.left), double(w - 1)), fy = limit(v - 0.5 - double(im.top), double(h - 1));
    const int64_t x0 = std::min<int64_t>(int64_t(fx), w - 1), y0 = std::min<int64_t>(int64_t(fy), h - 1);
    const int64_t x1 = std::min<int64_t>(x0 + 1, w - 1), y1 = std::min<int64_t>(y0 + 1, h - 1);
    const double tx = fx - double(x0), ty = fy - double(y0);
    auto x = [&](int64_t cx, int64_t cy) {
        const uint16_t s = j.source[size_t((cy * w + cx) * im.planes + p)];
        return j.levels->x(s, j.levels->phase(cx + im.left, cy + im.top, p));
    };
    const double top = x(x0, y0) * (1 - tx) + x(x1, y0) * tx;
    const double bottom = x(x0, y1) * (1 - tx) + x(x1, y1) * tx;
    return top * (1 - ty) + bottom * ty;
}

void warpRows(parallelTask_s* task) {
    const warpJob_s& j = *static_cast<const warpJob_s*>(task->userContext);
    const opcodeImage_s& im = *j.image;
    const int64_t r0 = im.top + int64_t(task->index) * j.rowsPerTask, r1 = std::min(im.bottom, r0 + j.rowsPerTask);
    for (int64_t r = r0; r < r1; ++r)
        for (int64_t c = im.left; c < im.right; ++c)
            for (uint32_t p = 0; p < im.planes; ++p) {
                double su, sv;
                j.op->sourcePoint(double(c) + 0.5, double(r) + 0.5, p, j.frame, su, sv);
                *samplePtr(*j.samples, im, c, r, p) = j.levels->store(sampleSource(j, su, sv, p), j.levels->phase(c, r, p));
            }
}

void warpSamples(const COpcodeWarp& op, const opcodeSamples_s& s, const opcodeImage_s& image, const CLevels& levels) {
    const int64_t w = image.width(), h = image.height();
    warpJob_s job{&op, &s, &image, &levels, op.frame(image), {}, 0};
    job.source.resize(size_t(w * h) * image.planes);
    for (int64_t r = 0; r < h; ++r)
        std::memcpy(&job.source[size_t(r * w) * image.planes], samplePtr(s, image, image.left, image.top + r, 0),
                    size_t(w) * image.planes * 2);
    job.rowsPerTask = std::max<int64_t>(1, (1 << 16) / std::max<int64_t>(w * image.planes, 1));
    parallelFor(warpRows, int32_t((h + job.rowsPerTask - 1) / job.rowsPerTask), &job, nullptr, nullptr);
}

}  // namespace

void applyOpcodeList(const std::vector<COpcodeRef>& list, const opcodeSamples_s& samples, opcodeImage_s& image,
                     const opcodeSelection_s& selection, const char* listName) {
    const CLevels levels(samples.levels, image);
    const char* levelsReason = levels.reason(image.planes);
    for (size_t i = 0; i < list.size(); ++i) {
        const COpcodeBase* op = list[i].get();
        if (!op || selection.skips(*op)) continue;
        if (const auto* trim = dynamic_cast<const COpcodeTrimBounds*>(op)) {
            if (opcodeRunsOn(*op, image, listName, i)) trim->narrow(image);
            continue;
        }
        if (!opcodeRunsOn(*op, image, listName, i, levelsReason)) continue;
        if (const auto* m = dynamic_cast<const COpcodeSampleMap*>(op))
            mapSamples(*m, samples, image, levels);
        else if (const auto* b = dynamic_cast<const COpcodeBadPixels*>(op))
            fixBadPixels(*b, samples, image, levels);
        else if (const auto* w = dynamic_cast<const COpcodeWarp*>(op))
            warpSamples(*w, samples, image, levels);
    }
}

void narrowToTrimBounds(const std::vector<COpcodeRef>& list, opcodeImage_s& image) {
    for (const COpcodeRef& op : list) {
        const auto* trim = dynamic_cast<const COpcodeTrimBounds*>(op.get());
        if (!trim) continue;
        if (!trim->unusableReason(image) && !image.isEmpty())
            trim->narrow(image);
        else if (!trim->isOptional())
            throwTelmoraException();
    }
}

opcodeImage_s activeAreaImage(const opcodeImage_s& afterList1, const geomRect_t& a) {
    opcodeImage_s image = afterList1;
    image.left = std::clamp<int64_t>(afterList1.left - a.origin.x, 0, a.size.width);
    image.top = std::clamp<int64_t>(afterList1.top - a.origin.y, 0, a.size.height);
    image.right = std::clamp<int64_t>(afterList1.right - a.origin.x, 0, a.size.width);
    image.bottom = std::clamp<int64_t>(afterList1.bottom - a.origin.y, 0, a.size.height);
    return image;
}

bool opcodeStage_s::changesSamples() const {
    if (!linearizationTable.empty()) return true;
    for (const auto* list : {&list1, &list2})
        for (const COpcodeRef& op : *list)
            if (op && op->opcodeID() != kOpcodeTrimBounds && !selection.skips(*op)) return true;
    return false;
}

CDNGOpcodeProcessor::CDNGOpcodeProcessor(decodedSource_t decoded, unpackSize_s sensorSize, uint32_t samplesPerPixel,
                                         geomRect_t activeRect, opcodeStage_s stage)
    : CUnpacker(nullptr, 0, sensorSize, activeRect), mDecoded(std::move(decoded)), mStage(std::move(stage)) {
    setSamplesPerPixel(samplesPerPixel);
    setLinearizationTable(mStage.linearizationTable);
}

void CDNGOpcodeProcessor::unpack() {
    const unpackSize_s size = sensorSize();
    const uint32_t planes = samplesPerPixel();
    {
        std::shared_ptr<CSensorData> decoded = mDecoded ? mDecoded() : nullptr;
        if (!decoded || decoded->width() != size.width || decoded->height() != size.height ||
            decoded->samplesPerPixel() != planes)
            throwTelmoraException();
        for (uint32_t y = 0; y < size.height; ++y)
            std::memcpy(unpackedPixels() + y * unpackedRowStride(), decoded->row(y), size_t(size.width) * planes * 2);
    }

    opcodeImage_s stored{0, 0, size.width, size.height, planes, mStage.mosaic};
    applyOpcodeList(mStage.list1, opcodeSamples_s{unpackedPixels(), unpackedRowStride(), opcodeLevels_s{}}, stored,
                    mStage.selection, "OpcodeList1");
    linearizeUnpacked();

    // The active area as far as it lies on the stored image.
    geomRect_t a = mStage.activeArea;
    const int64_t x0 = std::clamp<int64_t>(a.origin.x, 0, size.width), y0 = std::clamp<int64_t>(a.origin.y, 0, size.height);
    const int64_t x1 = std::clamp<int64_t>(int64_t(a.origin.x) + a.size.width, x0, size.width);
    const int64_t y1 = std::clamp<int64_t>(int64_t(a.origin.y) + a.size.height, y0, size.height);
    a = makeGeomRect(int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0));
    opcodeImage_s active = activeAreaImage(stored, a);
    uint16_t* origin = unpackedPixels() + size_t(y0) * unpackedRowStride() + size_t(x0) * planes;
    applyOpcodeList(mStage.list2, opcodeSamples_s{origin, unpackedRowStride(), mStage.levels}, active,
                    mStage.selection, "OpcodeList2");
}
