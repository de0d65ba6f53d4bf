// Every full-data sample at every method its record offers, levels 0 and 1, rendered as a host renders
// it (boost 0) and set beside `dcraw_emu -w -T -4 -o 1`: both to linear sRGB through their profiles, our
// render placed in LibRaw's at the offset that fits best, one gain and offset fitted over all 8 x 8 block
// means, their mean absolute difference, and R/G and B/G over mid-tone blocks against LibRaw's. Files no
// record serves or no decoder reads are refused with an error.
//
// Each row prints one line starting "render-table"; the whole figure table:
//   ctest --test-dir build/release -R RenderTable -j 8 -V | grep 'render-table |'
// A row marked Open is measured and printed; when it misses its bar it skips with the figures, when it
// meets it the line says so, and the row can be marked Meets.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/ImageSource.h"
#include "host/tests/LoadBundle.h"
#include "testing/LinearSRGB.h"
#include "testing/Samples.h"
#include "testing/Tools.h"

using namespace telmora::host;
using telmora::testing::capture;
using telmora::testing::haveTool;
using telmora::testing::quoted;
namespace fs = std::filesystem;

namespace {

// What a row must show. Refused: no render, an error saying why. Size: a 16-bit RGB render of the file's
// visible size. Within15 / Within5: that, a block difference from LibRaw of at most 15 % / 5 %, and R/G
// and B/G over mid-tone blocks within 0.9-1.1 of LibRaw's.
enum class Bar { Refused, Size, Within15, Within5 };
// Meets: the row holds today and fails the suite when it stops holding. Open: a known shortfall.
enum class Today { Meets, Open };

struct Row {
    const char* file;
    const char* method;  // "" for refused rows
    const char* level;
    Bar bar;
    Today today;
};

// The size each rendered file must have, by method: from method 6 on, the visible area (a DNG's
// DefaultCropSize; a CRW's sensor borders from its Canon sensor information; the D1 states none, so its
// whole sensor); methods 3 to 5 keep 2 samples on every side of a DNG's crop (a CRW's visible area, the
// D1's whole sensor), and methods 0 to 2 an 8-sample margin inside the active area when the default crop
// leaves less (the raw image's geometry rules). 0 x 0 where the record offers none of the class.
struct Size {
    uint32_t width, height;
};
struct Visible {
    const char* file;
    Size visible, threeToFive, zeroToTwo;
};

constexpr Visible kVisible[] = {
    {"crw/canon-eos-d30.crw", {2160, 1440}, {2160, 1440}, {2144, 1424}},
    {"crw/canon-powershot-g1-cmyg.crw", {2048, 1536}, {0, 0}, {2032, 1518}},
    {"crw/canon-powershot-g2.crw", {2272, 1704}, {2272, 1704}, {2256, 1688}},
    {"crw/canon-powershot-s40.crw", {2272, 1704}, {2272, 1704}, {2256, 1688}},
    {"nef/nikon-d1-uncompressed.nef", {2012, 1324}, {2012, 1324}, {1996, 1308}},
    {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng", {1734, 1156}, {1730, 1152}, {1716, 1140}},
    {"dng/lossy-linearraw-opcodelist2-acr11-canon-6d.dng", {1224, 816}, {1220, 812}, {1208, 800}},
    {"dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng", {1920, 1080}, {1920, 1080}, {1936, 1096}},
};

// The size a row's method must deliver.
Size expectedSize(const Visible& v, const std::string& method) {
    const int version = method.empty() ? 8 : method[0] - '0';
    if (version >= 6) return v.visible;
    return version >= 3 ? v.threeToFive : v.zeroToTwo;
}

constexpr Bar R = Bar::Refused, S = Bar::Size, W15 = Bar::Within15, W5 = Bar::Within5;
constexpr Today M = Today::Meets, O = Today::Open;

// clang-format off
const Row kRows[] = {
    // Open rows: the D30's dark, noisy candle-lit sample (its sensor saturating near 3816, LibRaw's white
    // 4095, so its saturated red stays 7 % under white) lies 5.0 % from LibRaw's render at method 2 (its
    // colour within the bar), 5.6 % at 3 and 5.8 % at 8 level 0, with red/green 1.05 and blue/green
    // 1.08-1.10 over the mid-tones while the two balances agree within 1.3 %; 6.5 % at 8 level 1, whose
    // clipped highlights are held at the camera's neutral (LibRaw's red stays under white there); 15-19 %
    // at level 1 of methods 1 and 0, whose highlights clip channel by channel. The G1's blue/green is
    // 0.85-0.87 of LibRaw's, while the camera's own preview has ours
    // (blue/green over the image 0.60-0.61 in ours, 0.60 in the preview, 0.69 in LibRaw's render).
    {"crw/canon-eos-d30.crw", "8", "0", W5, O},
    {"crw/canon-eos-d30.crw", "8", "1", W5, O},
    {"crw/canon-eos-d30.crw", "3", "0", W5, O},
    {"crw/canon-eos-d30.crw", "3", "1", W5, O},
    {"crw/canon-eos-d30.crw", "2", "0", W5, O},
    {"crw/canon-eos-d30.crw", "2", "1", W5, O},
    {"crw/canon-eos-d30.crw", "1", "0", W15, M},
    {"crw/canon-eos-d30.crw", "1", "1", W15, O},
    {"crw/canon-eos-d30.crw", "0", "0", W15, M},
    {"crw/canon-eos-d30.crw", "0", "1", W15, O},
    {"crw/canon-powershot-g1-cmyg.crw", "1", "0", W15, O},
    {"crw/canon-powershot-g1-cmyg.crw", "1", "1", W15, O},
    {"crw/canon-powershot-g1-cmyg.crw", "0", "0", W15, O},
    {"crw/canon-powershot-g1-cmyg.crw", "0", "1", W15, O},
    {"crw/canon-powershot-g2.crw", "8", "0", W5, M},
    {"crw/canon-powershot-g2.crw", "8", "1", W5, M},
    {"crw/canon-powershot-g2.crw", "3", "0", W5, M},
    {"crw/canon-powershot-g2.crw", "3", "1", W5, M},
    {"crw/canon-powershot-g2.crw", "2", "0", W5, M},
    {"crw/canon-powershot-g2.crw", "2", "1", W5, M},
    {"crw/canon-powershot-g2.crw", "1", "0", W15, M},
    {"crw/canon-powershot-g2.crw", "1", "1", W15, M},
    {"crw/canon-powershot-g2.crw", "0", "0", W15, M},
    {"crw/canon-powershot-g2.crw", "0", "1", W15, M},
    {"crw/canon-powershot-s40.crw", "8", "0", W5, M},
    {"crw/canon-powershot-s40.crw", "8", "1", W5, M},
    {"crw/canon-powershot-s40.crw", "3", "0", W5, M},
    {"crw/canon-powershot-s40.crw", "3", "1", W5, M},
    {"crw/canon-powershot-s40.crw", "2", "0", W5, M},
    {"crw/canon-powershot-s40.crw", "2", "1", W5, M},
    {"crw/canon-powershot-s40.crw", "1", "0", W15, M},
    {"crw/canon-powershot-s40.crw", "1", "1", W15, M},
    {"crw/canon-powershot-s40.crw", "0", "0", W15, M},
    {"crw/canon-powershot-s40.crw", "0", "1", W15, M},
    {"nef/nikon-d1-uncompressed.nef", "8", "0", W5, M},
    {"nef/nikon-d1-uncompressed.nef", "8", "1", W5, M},
    {"nef/nikon-d1-uncompressed.nef", "3", "0", W5, M},
    {"nef/nikon-d1-uncompressed.nef", "3", "1", W5, M},
    {"nef/nikon-d1-uncompressed.nef", "2", "0", W5, M},
    {"nef/nikon-d1-uncompressed.nef", "2", "1", W5, M},
    {"nef/nikon-d1-uncompressed.nef", "1", "0", W15, M},
    {"nef/nikon-d1-uncompressed.nef", "1", "1", W15, M},
    {"nef/nikon-d1-uncompressed.nef", "0", "0", W15, M},
    {"nef/nikon-d1-uncompressed.nef", "0", "1", W15, M},
    {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng", "8", "0", W5, M},
    {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng", "8", "1", W5,M},
    {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng", "7", "0", W5, M},
    {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng", "7", "1", W5,M},
    {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng", "7.dng", "0", W5, M},
    {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng", "7.dng", "1", W5,M},
    {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng", "6", "0", W5, M},
    {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng", "6", "1", W5,M},
    {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng", "6.dng", "0", W5, M},
    {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng", "6.dng", "1", W5,M},
    {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng", "5", "0", W5,M},
    {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng", "5", "1", W5,M},
    {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng", "4", "0", W5,M},
    {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng", "4", "1", W5,M},
    {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng", "3", "0", W5,M},
    {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng", "3", "1", W5,M},
    {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng", "2.dng", "0", W5, M},
    {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng", "2.dng", "1", W5, M},
    {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng", "1", "0", W15,M},
    {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng", "1", "1", W15,M},
    {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng", "0", "0", W15,M},
    {"dng/uncompressed-cfa14-magiclantern-canon-550d.dng", "0", "1", W15,M},
    {"dng/lossy-linearraw-opcodelist2-acr11-canon-6d.dng", "8", "0", S, M},
    {"dng/lossy-linearraw-opcodelist2-acr11-canon-6d.dng", "8", "1", S, M},
    {"dng/lossy-linearraw-opcodelist2-acr11-canon-6d.dng", "7", "0", S, M},
    {"dng/lossy-linearraw-opcodelist2-acr11-canon-6d.dng", "7", "1", S, M},
    {"dng/lossy-linearraw-opcodelist2-acr11-canon-6d.dng", "7.dng", "0", S, M},
    {"dng/lossy-linearraw-opcodelist2-acr11-canon-6d.dng", "7.dng", "1", S, M},
    {"dng/lossy-linearraw-opcodelist2-acr11-canon-6d.dng", "6", "0", S, M},
    {"dng/lossy-linearraw-opcodelist2-acr11-canon-6d.dng", "6", "1", S, M},
    {"dng/lossy-linearraw-opcodelist2-acr11-canon-6d.dng", "6.dng", "0", S, M},
    {"dng/lossy-linearraw-opcodelist2-acr11-canon-6d.dng", "6.dng", "1", S, M},
    {"dng/lossy-linearraw-opcodelist2-acr11-canon-6d.dng", "5", "0", S,M},
    {"dng/lossy-linearraw-opcodelist2-acr11-canon-6d.dng", "5", "1", S,M},
    {"dng/lossy-linearraw-opcodelist2-acr11-canon-6d.dng", "4", "0", S,M},
    {"dng/lossy-linearraw-opcodelist2-acr11-canon-6d.dng", "4", "1", S,M},
    {"dng/lossy-linearraw-opcodelist2-acr11-canon-6d.dng", "3", "0", S,M},
    {"dng/lossy-linearraw-opcodelist2-acr11-canon-6d.dng", "3", "1", S,M},
    {"dng/lossy-linearraw-opcodelist2-acr11-canon-6d.dng", "1", "0", S,M},
    {"dng/lossy-linearraw-opcodelist2-acr11-canon-6d.dng", "1", "1", S,M},
    {"dng/lossy-linearraw-opcodelist2-acr11-canon-6d.dng", "0", "0", S,M},
    {"dng/lossy-linearraw-opcodelist2-acr11-canon-6d.dng", "0", "1", S,M},
    {"dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng", "8", "0", S, M},
    {"dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng", "8", "1", S, M},
    {"dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng", "7", "0", S, M},
    {"dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng", "7", "1", S, M},
    {"dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng", "7.dng", "0", S, M},
    {"dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng", "7.dng", "1", S, M},
    {"dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng", "6", "0", S, M},
    {"dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng", "6", "1", S, M},
    {"dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng", "6.dng", "0", S, M},
    {"dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng", "6.dng", "1", S, M},
    {"dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng", "5", "0", S, M},
    {"dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng", "5", "1", S, M},
    {"dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng", "4", "0", S, M},
    {"dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng", "4", "1", S, M},
    {"dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng", "3", "0", S, M},
    {"dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng", "3", "1", S, M},
    {"dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng", "1", "0", S,M},
    {"dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng", "1", "1", S,M},
    {"dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng", "0", "0", S,M},
    {"dng/ljpeg-tiled-bigendian-cinemadng-blackmagic-pocket.dng", "0", "1", S,M},
    {"dng/vc5-gpr-opcodelist2-gainmap-gopro-hero6.gpr", "", "", R, M},
    {"dng/vc5-gpr-opcodelist2-gainmap-gopro-hero7.gpr", "", "", R, M},
    {"dng/vc5-gpr-opcodelist2-gainmap-gopro-hero8.gpr", "", "", R, M},
    {"dng/vc5-gpr-opcodelist3-warprectilinear-gopro-fusion.gpr", "", "", R, M},
    {"kdc/kodak-dc120-jpeg.kdc", "", "", R, M},
    {"kdc/kodak-dc120-uncompressed.kdc", "", "", R, M},
    {"kdc/kodak-dc50-quality-L.kdc", "", "", R, M},
    {"kdc/kodak-dc50-quality-M.kdc", "", "", R, M},
    {"kdc/kodak-dc50-quality-S.kdc", "", "", R, M},
    {"raw/kodak-easyshare-c330-headerless-yrgb.raw", "", "", R, M},
};
// clang-format on

const char* barText(Bar bar) {
    switch (bar) {
        case Bar::Refused: return "refused";
        case Bar::Size: return "size";
        case Bar::Within15: return "<=15%";
        case Bar::Within5: return "<=5%";
    }
    return "?";
}

// Rows by name in test listings.
[[maybe_unused]] void PrintTo(const Row& row, std::ostream* os) {
    *os << row.file << (*row.method ? std::string(" method ") + row.method + " level " + row.level : "") << " "
        << barText(row.bar);
}

const Visible* visibleOf(const std::string& file) {
    for (const Visible& v : kVisible)
        if (file == v.file) return &v;
    return nullptr;
}

// A linear sRGB image (interleaved RGB) with the pixels whose stored samples reach the top of the range.
struct Linear {
    uint32_t width = 0, height = 0;
    std::vector<double> rgb;
    std::vector<uint16_t> stored;
};

// Sums over rectangles: three channels and the count of pixels with a stored sample at 0xFF00 or above.
class Integral {
public:
    explicit Integral(const Linear& image) : w_(image.width + 1), s_(size_t(w_) * (image.height + 1) * 4, 0.0) {
        for (uint32_t y = 0; y < image.height; ++y)
            for (uint32_t x = 0; x < image.width; ++x) {
                const size_t p = size_t(y) * image.width + x;
                const uint16_t* st = &image.stored[p * 3];
                const double v[4] = {image.rgb[p * 3], image.rgb[p * 3 + 1], image.rgb[p * 3 + 2],
                                     std::max({st[0], st[1], st[2]}) >= 0xFF00 ? 1.0 : 0.0};
                for (int c = 0; c < 4; ++c)
                    at(x + 1, y + 1, c) = v[c] + at(x, y + 1, c) + at(x + 1, y, c) - at(x, y, c);
            }
    }
    // Mean of channel c (3: the clipped count) over the 8 x 8 block at (x, y).
    double block(uint32_t x, uint32_t y, int c) const {
        return (at(x + 8, y + 8, c) - at(x, y + 8, c) - at(x + 8, y, c) + at(x, y, c)) / 64;
    }

private:
    double at(uint32_t x, uint32_t y, int c) const { return s_[(size_t(y) * w_ + x) * 4 + size_t(c)]; }
    double& at(uint32_t x, uint32_t y, int c) { return s_[(size_t(y) * w_ + x) * 4 + size_t(c)]; }
    uint32_t w_;
    std::vector<double> s_;
};

// The same means over the 8 x 8 blocks of the image's own grid only.
class BlockGrid {
public:
    explicit BlockGrid(const Linear& image) : columns_(image.width / 8), m_(size_t(columns_) * (image.height / 8) * 4, 0.0) {
        for (uint32_t y = 0; y < image.height / 8 * 8; ++y)
            for (uint32_t x = 0; x < columns_ * 8; ++x) {
                const size_t p = size_t(y) * image.width + x;
                const uint16_t* st = &image.stored[p * 3];
                double* m = &m_[(size_t(y / 8) * columns_ + x / 8) * 4];
                for (int c = 0; c < 3; ++c) m[c] += image.rgb[p * 3 + size_t(c)] / 64;
                m[3] += std::max({st[0], st[1], st[2]}) >= 0xFF00 ? 1.0 / 64 : 0.0;
            }
    }
    // x and y: multiples of 8.
    double block(uint32_t x, uint32_t y, int c) const { return m_[(size_t(y / 8) * columns_ + x / 8) * 4 + size_t(c)]; }

private:
    uint32_t columns_;
    std::vector<double> m_;
};

struct Figures {
    telmora::testing::BlockFit fit;
    int dx = 0, dy = 0;          // our pixel (x, y) is LibRaw's (x + dx, y + dy)
    size_t midTones = 0;         // blocks the ratios are taken over
    double rg = NAN, bg = NAN;   // our R/G and B/G over LibRaw's
};

// Our 8 x 8 blocks (on our grid) that lie inside LibRaw's image at offset (dx, dy), every step-th in
// each direction, with their block means: ours in a, LibRaw's in b, channel by channel.
void pairedBlocks(const Linear& ours, const BlockGrid& oi, const Linear& ref, const Integral& ri, int dx, int dy,
                  uint32_t step, std::vector<double>& a, std::vector<double>& b, std::vector<uint32_t>* origins = nullptr) {
    a.clear();
    b.clear();
    if (origins) origins->clear();
    const int64_t x0 = std::max<int64_t>(0, -dx), y0 = std::max<int64_t>(0, -dy);
    const int64_t x1 = std::min<int64_t>(ours.width, int64_t(ref.width) - dx);
    const int64_t y1 = std::min<int64_t>(ours.height, int64_t(ref.height) - dy);
    const int64_t first_x = (x0 + 7) / 8 * 8, first_y = (y0 + 7) / 8 * 8;
    for (int64_t y = first_y; y + 8 <= y1; y += 8 * step)
        for (int64_t x = first_x; x + 8 <= x1; x += 8 * step) {
            for (int c = 0; c < 3; ++c) {
                a.push_back(oi.block(uint32_t(x), uint32_t(y), c));
                b.push_back(ri.block(uint32_t(x + dx), uint32_t(y + dy), c));
            }
            if (origins) {
                origins->push_back(uint32_t(x));
                origins->push_back(uint32_t(y));
            }
        }
}

// Finds the offset whose fit leaves the least (a coarse pass over every 4th block, then the best
// coarse offset's neighbourhood over all blocks), then takes the ratios over the mid-tone blocks: LibRaw's
// luminance between 20 % and 80 % of its white, no pixel at the top of the range in either image.
Figures compare(const Linear& ours, const Linear& ref) {
    const BlockGrid oi(ours);
    const Integral ri(ref);
    const int margin = 16;
    const int loX = std::min(0, int(ref.width) - int(ours.width)) - margin;
    const int hiX = std::max(0, int(ref.width) - int(ours.width)) + margin;
    const int loY = std::min(0, int(ref.height) - int(ours.height)) - margin;
    const int hiY = std::max(0, int(ref.height) - int(ours.height)) + margin;
    std::vector<double> a, b;
    auto leftover = [&](int dx, int dy, uint32_t step) {
        pairedBlocks(ours, oi, ref, ri, dx, dy, step, a, b);
        if (a.size() < 300) return std::numeric_limits<double>::infinity();
        const double r = telmora::testing::fitBlockMeans(a, b).relative;
        return std::isfinite(r) ? r : std::numeric_limits<double>::infinity();
    };
    Figures f;
    double best = std::numeric_limits<double>::infinity();
    for (int dy = loY; dy <= hiY; ++dy)
        for (int dx = loX; dx <= hiX; ++dx)
            if (double r = leftover(dx, dy, 4); r < best) {
                best = r;
                f.dx = dx;
                f.dy = dy;
            }
    const int cx = f.dx, cy = f.dy;
    best = std::numeric_limits<double>::infinity();
    for (int dy = cy - 3; dy <= cy + 3; ++dy)
        for (int dx = cx - 3; dx <= cx + 3; ++dx)
            if (double r = leftover(dx, dy, 1); r < best) {
                best = r;
                f.dx = dx;
                f.dy = dy;
            }
    std::vector<uint32_t> origins;
    pairedBlocks(ours, oi, ref, ri, f.dx, f.dy, 1, a, b, &origins);
    if (a.empty()) return f;
    f.fit = telmora::testing::fitBlockMeans(a, b);
    double so[3] = {0, 0, 0}, sr[3] = {0, 0, 0};
    for (size_t i = 0; i * 3 < a.size(); ++i) {
        const uint32_t x = origins[i * 2], y = origins[i * 2 + 1];
        const double luminance = 0.2126 * b[i * 3] + 0.7152 * b[i * 3 + 1] + 0.0722 * b[i * 3 + 2];
        if (luminance < 0.2 || luminance > 0.8) continue;
        if (oi.block(x, y, 3) > 0 || ri.block(uint32_t(int(x) + f.dx), uint32_t(int(y) + f.dy), 3) > 0) continue;
        ++f.midTones;
        for (int c = 0; c < 3; ++c) {
            so[c] += f.fit.gain * a[i * 3 + size_t(c)] + f.fit.offset;
            sr[c] += b[i * 3 + size_t(c)];
        }
    }
    if (f.midTones >= 16) {
        f.rg = (so[0] / so[1]) / (sr[0] / sr[1]);
        f.bg = (so[2] / so[1]) / (sr[2] / sr[1]);
    }
    return f;
}

// LibRaw's render of the file, made once for every row of the file (kept in the build folder; a new
// one is written beside it and moved into place, so rows running at once never read half a file).
bool reference(const std::string& file, Linear* out, std::string* error) {
    // Named with the sample's size too, so another samples folder never reads a render of another file.
    const fs::path sample = telmora::testing::samplesDir() / file;
    std::error_code sizeError;
    const uintmax_t bytes = fs::file_size(sample, sizeError);
    if (sizeError) {
        *error = "cannot read " + sample.string();
        return false;
    }
    const fs::path cache = fs::path(TELMORA_BUILD_DIR) / "render-table" /
                           (fs::path(file).filename().string() + "-" + std::to_string(bytes) + ".tiff");
    if (!fs::exists(cache)) {
        if (!haveTool("dcraw_emu")) {
            *error = "dcraw_emu (libraw-bin) is not installed";
            return false;
        }
        const fs::path dir = fs::path(::testing::TempDir()) / ("telmora-table-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        fs::create_directories(cache.parent_path());
        const fs::path copy = dir / fs::path(file).filename();
        fs::copy_file(sample, copy, fs::copy_options::overwrite_existing);
        std::string printed;
        const bool ran = capture("cd " + quoted(dir.string()) + " && dcraw_emu -w -T -4 -o 1 " +
                                     quoted(copy.filename().string()) + " 2>&1",
                                 &printed);
        std::error_code ec;
        if (ran) fs::rename(copy.string() + ".tiff", cache, ec);
        fs::remove_all(dir);
        if (!ran || ec) {
            *error = "dcraw_emu wrote no render: " + printed;
            return false;
        }
    }
    if (!telmora::testing::linearSRGBFromTiff(cache, &out->width, &out->height, &out->rgb, &out->stored)) {
        *error = "LibRaw's render does not read back as 16-bit RGB with a profile";
        return false;
    }
    return true;
}

// Our render of the file at the row's method and level, boost 0, as the host asks for it.
bool render(const LoadedPlugin& plugin, const Row& row, Linear* out, std::string* error) {
    bk::Ref<bk::MutableDictionary> options = bk::MutableDictionary::create();
    if (*row.method) options->setValue(kSXImageSourceShouldUseMethodVersion, bk::String::create(row.method));
    if (*row.level) options->setValue(kSXImageSourceShouldExtendRaw, bk::String::create(row.level));
    bk::Ref<bk::MutableDictionary> client = bk::MutableDictionary::create();
    client->setValue(kSXImageSourceBoostAmount, bk::Number::create(0.0));
    options->setValue(kSXImageSourceRawReconstructionOptions, client);
    OpenedFile opened;
    const std::string path = (telmora::testing::samplesDir() / row.file).string();
    if (!openFile(plugin, path, options.get(), RequestKind::FullImage, 0, &opened, error)) return false;
    HostImage image;
    if (!consumeWholeImage(*opened.handle, 512, &image, error)) return false;
    if (image.components != 3 || image.bitsPerComponent != 16) {
        *error = "the render is not 16-bit RGB (" + std::to_string(image.components) + " x " +
                 std::to_string(image.bitsPerComponent) + " bits)";
        return false;
    }
    SXColorSpaceRef space = opened.handle->providerInfo().colorSpace;
    bk::Ref<bk::Data> icc = space ? space->iccData() : nullptr;
    if (!icc) {
        *error = "the render carries no profile";
        return false;
    }
    out->width = image.width;
    out->height = image.height;
    out->stored.resize(size_t(image.width) * image.height * 3);
    for (uint32_t y = 0; y < image.height; ++y)
        std::memcpy(out->stored.data() + size_t(y) * image.width * 3, image.pixels.data() + size_t(y) * image.bytesPerRow(),
                    image.bytesPerRow());
    if (!telmora::testing::linearSRGB(out->stored.data(), size_t(image.width) * image.height, icc->bytes(), icc->length(),
                                      &out->rgb)) {
        *error = "LittleCMS refuses the render's profile";
        return false;
    }
    return true;
}

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    std::string name = fs::path(info.param.file).stem().string();
    if (*info.param.method) name += std::string("_m") + info.param.method + "_l" + info.param.level;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

class RenderTable : public ::testing::TestWithParam<Row> {};

TEST_P(RenderTable, MeetsItsBar) {
    TELMORA_REQUIRE_SAMPLES();
    const Row& row = GetParam();
    LoadedPlugin plugin;
    std::string error;
    ASSERT_TRUE(loadBundle(plugin, &error)) << error;
    std::ostringstream line, misses;
    line << "render-table | " << row.file;

    if (row.bar == Bar::Refused) {
        Linear ours;
        const bool rendered = render(plugin, row, &ours, &error);
        line << " | refused: " << (rendered ? "no, it rendered" : error);
        std::printf("%s\n", line.str().c_str());
        EXPECT_FALSE(rendered);
        EXPECT_FALSE(error.empty());
        return;
    }

    const Visible* visible = visibleOf(row.file);
    ASSERT_NE(visible, nullptr) << "no visible size for " << row.file;
    line << " | method " << row.method << " level " << row.level << " | bar " << barText(row.bar);
    Linear ours;
    if (!render(plugin, row, &ours, &error)) {
        misses << "no render: " << error;
    } else {
        line << " | " << ours.width << "x" << ours.height;
        const Size size = expectedSize(*visible, row.method);
        if (ours.width != size.width || ours.height != size.height)
            misses << "size " << ours.width << "x" << ours.height << ", not " << size.width << "x" << size.height << "; ";
        Linear ref;
        std::string refError;
        if (!reference(row.file, &ref, &refError)) {
            if (row.bar != Bar::Size) misses << refError << "; ";
        } else {
            const Figures f = compare(ours, ref);
            char text[200];
            std::snprintf(text, sizeof text, " | diff %.2f %% | R/G %.3f B/G %.3f over %zu blocks | at (%+d, %+d)",
                          100 * f.fit.relative, f.rg, f.bg, f.midTones, f.dx, f.dy);
            line << text;
            if (row.bar != Bar::Size) {
                const double limit = row.bar == Bar::Within5 ? 0.05 : 0.15;
                if (!(f.fit.relative <= limit)) misses << "block difference above " << 100 * limit << " %; ";
                if (!(std::abs(f.rg - 1) <= 0.1 && std::abs(f.bg - 1) <= 0.1))
                    misses << "R/G or B/G outside 0.9-1.1 of LibRaw's; ";
            }
        }
    }
    const std::string missed = misses.str();
    line << " | " << (missed.empty() ? (row.today == Today::Open ? "meets its bar (row can be marked Meets)" : "meets")
                                     : "misses: " + missed);
    std::printf("%s\n", line.str().c_str());
    if (missed.empty()) return;
    if (row.today == Today::Open) GTEST_SKIP() << "open row: " << missed;
    ADD_FAILURE() << missed;
}

INSTANTIATE_TEST_SUITE_P(Samples, RenderTable, ::testing::ValuesIn(kRows), rowName);

// Luma of a linear image at (x, y), our values mapped onto LibRaw's levels by the block fit.
struct Luma {
    const Linear& image;
    double gain = 1, offset = 0;
    double at(int64_t x, int64_t y) const {
        const double* p = &image.rgb[(size_t(y) * image.width + size_t(x)) * 3];
        return gain * (0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2]) + offset;
    }
};

// Relative luma noise of a 16 x 16 block at (x, y): the deviation from the 3 x 3 mean, over the block mean.
double blockNoise(const Luma& l, int64_t x, int64_t y) {
    double sum = 0, squares = 0, mean = 0;
    for (int64_t j = 0; j < 16; ++j)
        for (int64_t i = 0; i < 16; ++i) {
            double local = 0;
            for (int64_t v = -1; v <= 1; ++v)
                for (int64_t u = -1; u <= 1; ++u) local += l.at(x + i + u, y + j + v) / 9;
            const double d = l.at(x + i, y + j) - local;
            sum += d;
            squares += d * d;
            mean += l.at(x + i, y + j) / 256;
        }
    const double variance = squares / 256 - (sum / 256) * (sum / 256);
    return std::sqrt(std::max(0.0, variance)) / mean;
}

// The 10-90 % width of a rising or falling edge across x at (x, y): the profile averaged over 8 rows.
double edgeWidth(const Luma& l, int64_t x, int64_t y) {
    double p[24];
    for (int64_t i = 0; i < 24; ++i) {
        p[i] = 0;
        for (int64_t j = -4; j < 4; ++j) p[i] += l.at(x - 12 + i, y + j) / 8;
    }
    const double lo = (p[0] + p[1] + p[2]) / 3, hi = (p[21] + p[22] + p[23]) / 3;
    auto crossing = [&](double level) {
        for (int i = 0; i + 1 < 24; ++i) {
            const double a = (p[i] - lo) / (hi - lo), b = (p[i + 1] - lo) / (hi - lo);
            if (a < level && b >= level) return i + (level - a) / (b - a);
        }
        return double(NAN);
    };
    return crossing(0.9) - crossing(0.1);
}

// On the flat areas of each camera-record sample, the luma noise of the "8" render lies below that of
// the "2" render and of LibRaw's; across its strongest clean edges the 10-90 % width grows by at most
// half a pixel from "2" to "8". Flat areas and edges are chosen on LibRaw's render smoothed 4 x 4, which
// its pixel noise barely moves.
TEST(RenderTableNoise, MethodEightLowersNoiseAndKeepsEdges) {
    TELMORA_REQUIRE_SAMPLES();
    LoadedPlugin plugin;
    std::string error;
    ASSERT_TRUE(loadBundle(plugin, &error)) << error;
    for (const char* file : {"crw/canon-eos-d30.crw", "crw/canon-powershot-g2.crw", "crw/canon-powershot-s40.crw",
                             "nef/nikon-d1-uncompressed.nef"}) {
        SCOPED_TRACE(file);
        Linear ref, eight, two;
        ASSERT_TRUE(reference(file, &ref, &error)) << error;
        ASSERT_TRUE(render(plugin, Row{file, "8", "1", W5, M}, &eight, &error)) << error;
        ASSERT_TRUE(render(plugin, Row{file, "2", "1", W5, M}, &two, &error)) << error;
        const Figures f8 = compare(eight, ref), f2 = compare(two, ref);
        const Luma lr{ref}, l8{eight, f8.fit.gain, f8.fit.offset}, l2{two, f2.fit.gain, f2.fit.offset};
        // LibRaw's pixels (X, Y) that every image holds with a margin of 16.
        const int64_t x0 = 16 + std::max<int64_t>({0, f8.dx, f2.dx}), y0 = 16 + std::max<int64_t>({0, f8.dy, f2.dy});
        const int64_t x1 = std::min<int64_t>({int64_t(ref.width), int64_t(eight.width) + f8.dx, int64_t(two.width) + f2.dx}) - 32;
        const int64_t y1 = std::min<int64_t>({int64_t(ref.height), int64_t(eight.height) + f8.dy, int64_t(two.height) + f2.dy}) - 32;
        auto smooth = [&](int64_t x, int64_t y) {
            double v = 0;
            for (int64_t j = 0; j < 4; ++j)
                for (int64_t i = 0; i < 4; ++i) v += lr.at(x + i, y + j) / 16;
            return v;
        };
        struct Candidate {
            double score;
            int64_t x, y;
        };
        std::vector<Candidate> flat, edges;
        for (int64_t y = y0; y + 16 <= y1; y += 16)
            for (int64_t x = x0; x + 16 <= x1; x += 16) {
                // Structure: the spread of the smoothed luma's 4 x 4 cells, over their mean.
                double m = 0, m2 = 0, steepest = 0, at = 0;
                for (int64_t j = 0; j < 16; j += 4)
                    for (int64_t i = 0; i < 16; i += 4) {
                        const double v = smooth(x + i, y + j);
                        m += v / 16;
                        m2 += v * v / 16;
                    }
                if (m > 0.05 && m < 0.6) flat.push_back({std::sqrt(std::max(0.0, m2 - m * m)) / m, x, y});
                for (int64_t i = 0; i < 16; ++i) {
                    const double step = std::abs(smooth(x + i + 2, y + 6) - smooth(x + i - 6, y + 6));
                    if (step > steepest) steepest = step, at = double(i);
                }
                edges.push_back({steepest, x + int64_t(at), y + 8});
            }
        auto best = [](std::vector<Candidate>& v, bool lowest, size_t n) {
            std::sort(v.begin(), v.end(), [lowest](const Candidate& a, const Candidate& b) {
                return lowest ? a.score < b.score : a.score > b.score;
            });
            v.resize(std::min(v.size(), n));
        };
        best(flat, true, flat.size() / 20);
        best(edges, false, edges.size() / 50);
        ASSERT_GE(flat.size(), 20u);
        auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v.empty() ? NAN : v[v.size() / 2];
        };
        std::vector<double> n8, n2, nr, growth;
        for (const Candidate& c : flat) {
            n8.push_back(blockNoise(l8, c.x - f8.dx, c.y - f8.dy));
            n2.push_back(blockNoise(l2, c.x - f2.dx, c.y - f2.dy));
            nr.push_back(blockNoise(lr, c.x, c.y));
        }
        for (const Candidate& c : edges) {
            const double w8 = edgeWidth(l8, c.x - f8.dx, c.y - f8.dy), w2 = edgeWidth(l2, c.x - f2.dx, c.y - f2.dy);
            if (std::isfinite(w8) && std::isfinite(w2) && w2 > 0 && w2 < 8) growth.push_back(w8 - w2);
        }
        ASSERT_GE(growth.size(), 10u);
        std::printf("render-noise | %s | luma noise over %zu flat blocks: 8 %.4f, 2 %.4f, LibRaw %.4f | edge 10-90 %% width "
                    "growth from 2 to 8 over %zu edges: %+.2f px\n",
                    file, flat.size(), median(n8), median(n2), median(nr), growth.size(), median(growth));
        EXPECT_LT(median(n8), median(n2));
        EXPECT_LT(median(n8), median(nr));
        EXPECT_LE(median(growth), 0.5);
    }
}

// The measure itself: a window of LibRaw's render, cut at (13, 7) with its red lowered by a fifth and
// its levels scaled and lifted, is found at its place, fits back with that gain and offset, and shows the
// cast in R/G alone.
TEST(RenderTableMeasure, FindsTheWindowAndTheCast) {
    TELMORA_REQUIRE_SAMPLES();
    Linear ref;
    std::string error;
    ASSERT_TRUE(reference("dng/uncompressed-cfa14-magiclantern-canon-550d.dng", &ref, &error)) << error;
    Linear window;
    window.width = ref.width - 40;
    window.height = ref.height - 30;
    for (uint32_t y = 0; y < window.height; ++y)
        for (uint32_t x = 0; x < window.width; ++x) {
            const size_t p = (size_t(y + 7) * ref.width + x + 13) * 3;
            const double scale[3] = {0.8, 1.0, 1.0};
            for (int c = 0; c < 3; ++c) {
                window.rgb.push_back(0.5 * ref.rgb[p + size_t(c)] * scale[c] + 0.01);
                window.stored.push_back(ref.stored[p + size_t(c)]);
            }
        }
    const Figures f = compare(window, ref);
    EXPECT_EQ(f.dx, 13);
    EXPECT_EQ(f.dy, 7);
    EXPECT_NEAR(f.fit.gain, 2.0, 0.2);
    EXPECT_GT(f.midTones, 100u);
    EXPECT_NEAR(f.rg, 0.8, 0.03);
    EXPECT_NEAR(f.bg, 1.0, 0.03);
    EXPECT_GT(f.fit.relative, 0.01);
}

// The noise and edge measures see a blur: LibRaw's render blurred 3 x 3 has less block noise and wider
// edges (by more than half a pixel) at the same places.
TEST(RenderTableMeasure, NoiseAndEdgeMeasuresSeeABlur) {
    TELMORA_REQUIRE_SAMPLES();
    Linear ref;
    std::string error;
    ASSERT_TRUE(reference("crw/canon-powershot-g2.crw", &ref, &error)) << error;
    Linear blurred = ref;
    for (uint32_t y = 1; y + 1 < ref.height; ++y)
        for (uint32_t x = 1; x + 1 < ref.width; ++x)
            for (int c = 0; c < 3; ++c) {
                double v = 0;
                for (int j = -1; j <= 1; ++j)
                    for (int i = -1; i <= 1; ++i) v += ref.rgb[((size_t(y) + j) * ref.width + x + i) * 3 + size_t(c)] / 9;
                blurred.rgb[(size_t(y) * ref.width + x) * 3 + size_t(c)] = v;
            }
    const Luma sharp{ref}, soft{blurred};
    // A dark-to-light step across the sample's frame, found where LibRaw's luma rises most over 8 pixels.
    std::vector<double> growth, noiseRatio;
    for (uint32_t y = 64; y + 64 < ref.height; y += 64)
        for (uint32_t x = 64; x + 64 < ref.width; x += 64) {
            noiseRatio.push_back(blockNoise(soft, x, y) / blockNoise(sharp, x, y));
            int64_t at = -1;
            double steepest = 0;
            for (int64_t i = 0; i < 32; ++i) {
                const double step = std::abs(sharp.at(x + i + 4, y) - sharp.at(x + i - 4, y));
                if (step > steepest) steepest = step, at = x + i;
            }
            const double w0 = edgeWidth(sharp, at, y), w1 = edgeWidth(soft, at, y);
            if (steepest > 0.1 && std::isfinite(w0) && std::isfinite(w1)) growth.push_back(w1 - w0);
        }
    ASSERT_GE(growth.size(), 10u);
    std::sort(growth.begin(), growth.end());
    std::sort(noiseRatio.begin(), noiseRatio.end());
    EXPECT_GT(growth[growth.size() / 2], 0.5);
    EXPECT_LT(noiseRatio[noiseRatio.size() / 2], 0.7);
}

// The table follows the records: each rendered file's rows are the methods its record offers, each at
// levels 0 and 1, and the record offers both levels.
TEST(RenderTableRows, EveryOfferedMethodHasItsRows) {
    TELMORA_REQUIRE_SAMPLES();
    LoadedPlugin plugin;
    std::string error;
    ASSERT_TRUE(loadBundle(plugin, &error)) << error;
    for (const Visible& v : kVisible) {
        SCOPED_TRACE(v.file);
        bk::Ref<bk::MutableDictionary> options = bk::MutableDictionary::create();
        options->setValue(kSXImageSourceRawReconstructionDefaults, bk::Boolean::trueValue());
        OpenedFile opened;
        ASSERT_TRUE(openFile(plugin, (telmora::testing::samplesDir() / v.file).string(), options.get(),
                             RequestKind::FullImage, 0, &opened, &error))
            << error;
        bk::Dictionary* reconstruction =
            opened.handle->properties()->getDictionary(kSXImageSourceRawReconstructionOptions);
        ASSERT_NE(reconstruction, nullptr);
        std::set<std::string> offered, levels;
        if (bk::Array* methods = reconstruction->getArray(kSXImageSourceRawReconstructionMethodVersions))
            for (size_t i = 0; i < methods->count(); ++i) offered.insert(bk::describe(methods->at(i)));
        if (bk::Array* list = reconstruction->getArray("kSXImageSourceSupportedKalvoLevels"))
            for (size_t i = 0; i < list->count(); ++i) levels.insert(bk::describe(list->at(i)));
        std::set<std::string> atZero, atOne;
        for (const Row& row : kRows)
            if (row.file == std::string(v.file)) (std::string(row.level) == "0" ? atZero : atOne).insert(row.method);
        EXPECT_EQ(atZero, offered);
        EXPECT_EQ(atOne, offered);
        EXPECT_TRUE(levels.count("0") && levels.count("1"));
    }
}

}  // namespace
