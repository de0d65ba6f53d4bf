#include "filters/RAWDNGOpcodeList3.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/mw/MW.h"

namespace {

constexpr const char* kListName = "OpcodeList3";

// Chain coordinates (y up) to list coordinates (y down) and back.
struct chainMap_s {
    double ox = 0, oy = 0, sx = 1, sy = 1, du = 0, dv = 0;
    double u(double X) const { return du + (X - ox) / sx; }
    double v(double Y) const { return dv + (oy - Y) / sy; }
    double X(double u) const { return ox + (u - du) * sx; }
    double Y(double v) const { return oy - (v - dv) * sy; }
};

float component(const FLPixel& p, uint32_t plane) { return plane == 0 ? p.r : plane == 1 ? p.g : p.b; }
float& component(float* rgba, uint32_t plane) { return rgba[plane]; }

double limited(double t, double lo, double hi) { return !(t > lo) ? lo : t > hi ? hi : t; }

// The list pixel under the chain pixel (X, Y), and whether it lies inside the image's bounds.
bool listPixel(const chainMap_s& m, const opcodeImage_s& image, int64_t X, int64_t Y, int64_t& c, int64_t& r) {
    c = FLInputView::floorToInt(m.u(double(X) + 0.5));
    r = FLInputView::floorToInt(m.v(double(Y) + 0.5));
    return c >= image.left && c < image.right && r >= image.top && r < image.bottom;
}

std::string nodeName(const COpcodeBase& op) { return std::string("RAWDNGOpcodeList3 ") + op.name(); }

FLImageRef mapNode(COpcodeRef keep, const COpcodeSampleMap& op, const FLImageRef& in, const opcodeImage_s& image,
                   const chainMap_s& m) {
    const opcodeArea_s area = op.mappedArea(image);
    const COpcodeSampleMap* map = &op;
    return FLImage::perPixel(
        [keep, map, image, m, area](const FLPixelRowArgs& a) {
            std::copy(a.inputs[0], a.inputs[0] + 4 * a.n, a.out);
            const double v = m.v(double(a.y) + 0.5);
            const int64_t row = FLInputView::floorToInt(v);
            std::vector<int64_t> columns;
            std::vector<double> centres, values;
            std::vector<size_t> at;
            for (uint32_t p = 0; p < std::min<uint32_t>(image.planes, 3); ++p) {
                columns.clear(), centres.clear(), values.clear(), at.clear();
                for (size_t i = 0; i < a.n; ++i) {
                    const double u = m.u(double(a.x + int64_t(i)) + 0.5);
                    const int64_t c = FLInputView::floorToInt(u);
                    if (!COpcodeSampleMap::mapsSample(area, image, c, row, p)) continue;
                    columns.push_back(c);
                    centres.push_back(u);
                    values.push_back(a.out[4 * i + p]);
                    at.push_back(i);
                }
                if (at.empty()) continue;
                map->mapRun(values.data(), columns.data(), centres.data(), at.size(), row, v, p, image);
                for (size_t k = 0; k < at.size(); ++k) component(a.out + 4 * at[k], p) = float(values[k]);
            }
        },
        {in}, kFLFormatRGBAh, nullptr, false, nodeName(op));
}

FLImageRef badPixelNode(COpcodeRef keep, const COpcodeBadPixels& op, const FLImageRef& in, const opcodeImage_s& image,
                        const chainMap_s& m) {
    // The listed pixels as a mask over the image's bounds; the constant's test reads the values.
    std::shared_ptr<std::vector<uint8_t>> listed;
    uint32_t constant = 0;
    if (const auto* list = dynamic_cast<const COpcodeFixBadPixelsList*>(&op)) {
        listed = std::make_shared<std::vector<uint8_t>>(size_t(image.width() * image.height()));
        list->forEachListed(image, [&](int64_t c, int64_t r) {
            (*listed)[size_t((r - image.top) * image.width() + (c - image.left))] = 1;
        });
    } else if (const auto* k = dynamic_cast<const COpcodeFixBadPixelsConstant*>(&op)) {
        constant = k->constant;
    }
    const double radius = double(COpcodeBadPixels::kSearchSteps + 1);
    return FLImage::general(
        [keep, listed, constant, image, m](const FLGeneralRowArgs& a) {
            const FLInputView& view = a.inputs[0];
            auto bad = [&](int64_t X, int64_t Y, uint32_t p, const FLPixel& px) {
                int64_t c, r;
                if (!listPixel(m, image, X, Y, c, r)) return false;
                if (listed) return (*listed)[size_t((r - image.top) * image.width() + (c - image.left))] != 0;
                return opcodeCode(component(px, p)) == constant;
            };
            for (size_t i = 0; i < a.n; ++i) {
                const int64_t X = a.x + int64_t(i), Y = a.y;
                const FLPixel px = view.pixel(X, Y);
                float* out = a.out + 4 * i;
                out[0] = px.r, out[1] = px.g, out[2] = px.b, out[3] = px.a;
                for (uint32_t p = 0; p < 3; ++p) {
                    if (!bad(X, Y, p, px)) continue;
                    auto good = [&](int64_t X2, int64_t Y2, double& x) {
                        const FLIRect& v = view.valid;
                        if (X2 < v.x || X2 >= v.maxX() || Y2 < v.y || Y2 >= v.maxY()) return false;
                        int64_t c, r;
                        const FLPixel q = view.pixel(X2, Y2);
                        if (!listPixel(m, image, X2, Y2, c, r) || bad(X2, Y2, p, q)) return false;
                        x = component(q, p);
                        return true;
                    };
                    double x;
                    if (interpolateBadSample(X, Y, 1, good, x)) component(out, p) = float(x);
                }
            }
        },
        {in}, in->extent(), [radius](size_t, const FLRect& d) { return d.insetBy(-radius, -radius); }, kFLFormatRGBAh,
        false, nodeName(op));
}

FLImageRef warpNode(COpcodeRef keep, const COpcodeWarp& op, const FLImageRef& in, const opcodeImage_s& image,
                    const chainMap_s& m) {
    const opcodeFrame_s frame = op.frame(image);
    const FLRect extent = in->extent();
    const COpcodeWarp* warp = &op;
    // The chain point whose value plane p of the chain point (X, Y) takes: edges of the image extended.
    auto source = [warp, frame, image, m, extent](double X, double Y, uint32_t p, double& Xs, double& Ys) {
        double su, sv;
        warp->sourcePoint(m.u(X), m.v(Y), p, frame, su, sv);
        su = limited(su, double(image.left) + 0.5, double(image.right) - 0.5);
        sv = limited(sv, double(image.top) + 0.5, double(image.bottom) - 0.5);
        Xs = limited(m.X(su), extent.x + 0.5, extent.maxX() - 0.5);
        Ys = limited(m.Y(sv), extent.y + 0.5, extent.maxY() - 0.5);
    };
    const uint32_t planes = std::min<uint32_t>(image.planes, 3);
    // The sources of a grid over the destination (at most 16 pixels apart, edges included), grown by the
    // interpolation's reach and a margin for what lies between grid points.
    auto roi = [source, planes, extent](size_t, const FLRect& d) {
        if (d.isEmpty() || d.isInfinite()) return d;
        const int nx = int(std::min(std::ceil(d.width / 16.0), 4096.0)) + 1, ny = int(std::min(std::ceil(d.height / 16.0), 4096.0)) + 1;
        double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i)
                for (uint32_t p = 0; p < planes; ++p) {
                    double Xs, Ys;
                    source(d.x + d.width * i / (nx - 1), d.y + d.height * j / (ny - 1), p, Xs, Ys);
                    x0 = std::min(x0, Xs), x1 = std::max(x1, Xs), y0 = std::min(y0, Ys), y1 = std::max(y1, Ys);
                }
        return FLRect::make(x0 - 4, y0 - 4, x1 - x0 + 8, y1 - y0 + 8).intersection(extent).integral();
    };
    return FLImage::general(
        [keep, source, planes, image, m](const FLGeneralRowArgs& a) {
            const FLInputView& view = a.inputs[0];
            for (size_t i = 0; i < a.n; ++i) {
                const int64_t X = a.x + int64_t(i);
                float* out = a.out + 4 * i;
                const FLPixel px = view.pixel(X, a.y);
                out[0] = px.r, out[1] = px.g, out[2] = px.b, out[3] = px.a;
                int64_t c, r;
                if (!listPixel(m, image, X, a.y, c, r)) continue;
                for (uint32_t p = 0; p < planes; ++p) {
                    double Xs, Ys;
                    source(double(X) + 0.5, double(a.y) + 0.5, p, Xs, Ys);
                    component(out, p) = component(view.sampleLinear(Xs, Ys), p);
                }
            }
        },
        {in}, extent, roi, kFLFormatRGBAh, false, nodeName(op));
}

}  // namespace

bk::Ref<RAWDNGOpcodeList> RAWDNGOpcodeList::create(std::vector<COpcodeRef> opcodes, const opcodeImage_s& image,
                                                   double offsetX, double offsetY) {
    auto made = bk::adopt(new RAWDNGOpcodeList());
    made->mOpcodes = std::move(opcodes);
    made->mImage = image;
    made->mOffsetX = offsetX;
    made->mOffsetY = offsetY;
    return made;
}

bool RAWDNGOpcodeList::needsFilter() const {
    return std::any_of(mOpcodes.begin(), mOpcodes.end(),
                       [](const COpcodeRef& op) { return op && op->opcodeID() != kOpcodeTrimBounds; });
}

std::string RAWDNGOpcodeList::description() const {
    return bk::format("<RAWDNGOpcodeList %u opcodes>", unsigned(mOpcodes.size()));
}

FLImageRef RAWDNGOpcodeList3::outputImage() const {
    FLImage* input = imageInput(kFLInputImageKey);
    if (!input) return nullptr;
    const RAWDNGOpcodeList* list = flAs<RAWDNGOpcodeList>(inputValue("inputDNGOpcodes"));
    if (!list || !list->needsFilter()) return bk::retained(input);
    const FLRect extent = input->extent();
    if (extent.isInfinite()) {
        mw::log("RAWDNGOpcodeList3 disabled because inputImage is infinite");
        return bk::retained(input);
    }
    chainMap_s m;
    m.du = list->offsetX(), m.dv = list->offsetY();
    const FLVector* scale = vectorInput("inputScale");
    m.sx = scale ? scale->X() : 1.0, m.sy = scale ? scale->Y() : 1.0;
    const FLVector* origin = vectorInput("inputOrigin");
    m.ox = origin ? origin->X() : extent.x, m.oy = origin ? origin->Y() : extent.maxY();
    const double all[6] = {m.ox, m.oy, m.sx, m.sy, m.du, m.dv};
    if (!(m.sx > 0) || !(m.sy > 0) || !std::all_of(all, all + 6, [](double d) { return std::isfinite(d); })) {
        mw::log("RAWDNGOpcodeList3 disabled because of incorrect arguments");
        return bk::retained(input);
    }
    opcodeImage_s image = list->image();
    FLImageRef current = bk::retained(input);
    try {
        for (size_t i = 0; i < list->opcodes().size(); ++i) {
            const COpcodeRef& op = list->opcodes()[i];
            if (!op || !opcodeRunsOn(*op, image, kListName, i)) continue;
            if (const auto* trim = dynamic_cast<const COpcodeTrimBounds*>(op.get()))
                trim->narrow(image);
            else if (const auto* map = dynamic_cast<const COpcodeSampleMap*>(op.get()))
                current = mapNode(op, *map, current, image, m);
            else if (const auto* fix = dynamic_cast<const COpcodeBadPixels*>(op.get()))
                current = badPixelNode(op, *fix, current, image, m);
            else if (const auto* warp = dynamic_cast<const COpcodeWarp*>(op.get()))
                current = warpNode(op, *warp, current, image, m);
        }
    } catch (CTelmoraException* e) {
        // An opcode that must run cannot: the render is refused (the log names it).
        delete e;
        return nullptr;
    }
    return current;
}

const FLFilterClass& RAWDNGOpcodeList3::filterClass() {
    static const FLFilterClass c{
        "RAWDNGOpcodeList3",
        [] { return bk::adopt<FLFilter>(new RAWDNGOpcodeList3(&filterClass())); },
        {"inputImage", "inputDNGOpcodes", "inputScale", "inputOrigin"},
        [] {
            auto unit = FLVector::create({1.0, 1.0});
            auto scale = flAttributes({{kFLAttributeDefault, unit.get()}, {kFLAttributeClass, bk::str("FLVector").get()}});
            return flAttributes({{"inputScale", scale.get()}, {kFLRAWFilterDoesClip, bk::Boolean::falseValue()}});
        }};
    static std::once_flag once;
    std::call_once(once, [] { FLFilter::registerFilterClass(&c); });
    return c;
}
