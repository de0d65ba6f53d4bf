#include "parsing/CAdobeDNGImageParser.h"

#include <cmath>
#include <cstring>

#include "color/CWhitePoint.h"
#include "parsing/CEmbeddedThumbnail.h"
#include "parsing/CTIFFIdentificationImageParser.h"
#include "core/HostFacts.h"
#include "unpack/CDNGLosslessJpegUnpacker.h"
#include "unpack/CDNGLossyUnpacker.h"
#include "unpack/CDNGUncompressedUnpacker.h"
#include "unpack/opcodes/COpcodes.h"

namespace {

constexpr const char* kIFD0 = "IFD0";

uint32_t versionFromBytes(const tiffEntry_s& e) {
    return uint32_t(tiffInlineByte(e, 0)) << 24 | uint32_t(tiffInlineByte(e, 1)) << 16 |
           uint32_t(tiffInlineByte(e, 2)) << 8 | tiffInlineByte(e, 3);
}

// A value stored as an unsigned field that must be a non-negative signed 32-bit number.
uint32_t asSigned32(uint64_t v) { return safeuint32(safeint32(v)).value(); }
uint32_t asSigned32(int64_t v) { return safeuint32(safeint32(v)).value(); }

const double kH3D39[9] = {0.473895, -0.0931854, 0.0294884, -0.482881, 1.222, 0.295195, -0.102726, 0.234093, 0.708292};
const double kCF[9] = {0.806794, -0.295878, -0.0108018, -0.578805, 1.36085, 0.238937, -0.100186, 0.223714, 0.816183};

CMatrix matrix3(const double* v) { return CMatrix(3, 3, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]); }

unpackSize_s unpackSizeOf(uint64_t packed) { return {pairLow(packed), pairHigh(packed)}; }

bool inRange(uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi; }

// A rational with a zero denominator reads as a non-finite value; where the tag has a default, that value
// takes it.
void defaultNonFinite(std::vector<double>& values, double fallback) {
    for (double& v : values)
        if (!std::isfinite(v)) v = fallback;
}

// The four sites of the 2x2 cell (row by row) from a BlackLevelRepeatDim cell of rows x cols values
// (row by row): each site takes the mean of the cell values that fall on its row and column parity, so
// 1x1, 1x2, 2x1 and 2x2 cells map directly and larger cells average.
std::vector<double> blackLevelSites(const std::vector<double>& cell, uint32_t rows, uint32_t cols) {
    const uint32_t spanRows = rows % 2 ? 2 * rows : rows, spanCols = cols % 2 ? 2 * cols : cols;
    std::vector<double> sites(4, 0.0);
    for (uint32_t site = 0; site < 4; ++site) {
        double sum = 0;
        uint32_t n = 0;
        for (uint32_t r = site >> 1; r < spanRows; r += 2)
            for (uint32_t c = site & 1; c < spanCols; c += 2, ++n) sum += cell[size_t(r % rows) * cols + c % cols];
        sites[site] = sum / n;
    }
    return sites;
}

geomRect_t toGeomRect(const packedRect_s& r) {
    return makeGeomRect(safeint32(uint64_t(r.x())).value(), safeint32(uint64_t(r.y())).value(),
                        safeint32(uint64_t(r.width())).value(), safeint32(uint64_t(r.height())).value());
}

}  // namespace

CAdobeDNGImageParser::CAdobeDNGImageParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                                           bk::MutableDictionary* properties, bk::Data* xmp)
    : CTIFFImageParser(stream, thumbnailOnly, properties, xmp) {
    CWhitePoint d55 = whitePointD55();
    defaultWhitePoint = {d55.x, d55.y};
}

CAdobeDNGImageParser::~CAdobeDNGImageParser() = default;

uint32_t CAdobeDNGImageParser::versionLimit() { return CSystemInfo::shared()->osBuildMajor > 13 ? 0x01040000u : 0x01020000u; }

bool CAdobeDNGImageParser::isRawPath(const std::string& path) {
    uint32_t t;
    return newSubfileTypes.get(path, t) && t == 0;
}

void CAdobeDNGImageParser::handleTag(const std::string& path, const tiffEntry_s& entry) {
    CTIFFImageParser::handleTag(path, entry);
    handleDNGTag(path, entry);
}

bool CAdobeDNGImageParser::locateMakerNote(const tiffEntry_s&) { return false; }

void CAdobeDNGImageParser::storeColorTag(TTagPathMap<std::vector<double>>& store, const std::string& path,
                                         const tiffEntry_s& e, bool square) {
    if (path != kIFD0 || e.type != kTIFFSRational || store.has(path)) return;
    std::vector<double> v = readTIFFEntryDoubles(e, stream());
    if (colorPlaneCount) {
        size_t want = square ? size_t(colorPlaneCount) * colorPlaneCount : size_t(colorPlaneCount) * 3;
        if (v.size() != want) return;
    } else {
        colorPlaneCount = static_cast<uint16_t>(square ? uint32_t(std::sqrt(double(v.size()))) : v.size() / 3);
    }
    store.set(path, v);
}

void CAdobeDNGImageParser::storeBlackLevelDelta(const std::string& path, const tiffEntry_s& e, bool horizontal) {
    std::vector<double> v = readTIFFEntryDoubles(e, stream());
    defaultNonFinite(v, 0.0);
    double s[2] = {0, 0};
    uint32_t c[2] = {0, 0};
    for (size_t i = 0; i < v.size(); ++i) {
        s[i & 1] += v[i];
        ++c[i & 1];
    }
    // A parity class without values contributes 0 rather than a non-finite mean.
    double m0 = c[0] ? s[0] / c[0] : 0.0, m1 = c[1] ? s[1] / c[1] : 0.0;
    if (horizontal)
        blackLevelValues.set(path + ":DeltaH", {m0, m1, m0, m1});
    else
        blackLevelValues.set(path + ":DeltaV", {m0, m0, m1, m1});
}

void CAdobeDNGImageParser::storeCropPair(TTagPathMap<std::vector<uint32_t>>& store, const std::string& path,
                                         const tiffEntry_s& e, bool defaultsToImage) {
    if (e.count != 2) return;
    if (e.type == kTIFFShort) {
        std::vector<uint16_t> v;
        readUInt16Array(e, v, 100000);
        for (size_t i = 0; i < v.size(); ++i) store.setAt(path, i, uint32_t(v[i]));
    } else if (e.type == kTIFFLong) {
        std::vector<uint32_t> v;
        readUInt32Array(e, v, 2000);
        for (size_t i = 0; i < v.size(); ++i) store.setAt(path, i, v[i]);
    } else if (e.type == kTIFFRational) {
        std::vector<float> v;
        readRationalArray(e, v, 2000);
        for (size_t i = 0; i < v.size(); ++i) {
            float t = std::trunc(v[i]);
            // A zero denominator leaves the tag to its default (origin 0, the whole image).
            if (!std::isfinite(t) && defaultsToImage) return;
            uint32_t u = std::isfinite(t) && t >= 0 && t < 4294967296.0f ? static_cast<uint32_t>(t) : 0;
            store.setAt(path, i, u);
        }
    }
}

void CAdobeDNGImageParser::updateMultipliersFromNeutral() {
    if (whiteBalanceMultipliers.size() != colorPlaneCount || colorPlaneCount == 0) return;
    for (size_t i = 0; i < whiteBalanceMultipliers.size(); ++i)
        whiteBalanceMultipliers[i] =
            double(static_cast<float>(whiteBalanceMultipliers[i]) / static_cast<float>(asShotNeutralValues[i]));
}

void CAdobeDNGImageParser::handleDNGTag(const std::string& path, const tiffEntry_s& e) {
    const bool ifd0 = path == kIFD0;
    const bool raw = isRawPath(path);
    const bool isShort = e.type == kTIFFShort, isLong = e.type == kTIFFLong;
    // Without a SamplesPerPixel tag the TIFF default of one sample applies.
    const uint32_t rawSamples = rawSamplesPerPixel ? rawSamplesPerPixel : 1;
    switch (e.tag) {
        case 277:
            if (raw && isShort && e.count == 1) rawSamplesPerPixel = tiffInlineShort(e, 0);
            break;
        case 50706:
            if (ifd0 && e.type == kTIFFByte && e.count == 4) dngVersions.setAt(path, 0, versionFromBytes(e));
            break;
        case 50707:
            if (ifd0 && e.type == kTIFFByte && e.count == 4) {
                uint32_t v = versionFromBytes(e);
                dngBackwardVersions.set(path, v);
                if (v > versionLimit()) throwTelmoraException();
            }
            break;
        case 50708:
            if (ifd0 && e.type == kTIFFAscii) {
                std::string text;
                if (readASCIIString(e, text, false)) uniqueCameraModels.set(path, text);
            }
            break;
        case 50710:
            if (raw && e.type == kTIFFByte && (e.count == 3 || e.count == 4)) {
                std::vector<uint8_t> colors;
                readUInt8Array(e, colors, 2000);
                if (colorPlaneCount == 0) colorPlaneCount = static_cast<uint16_t>(colors.size());
                if (colors.size() != colorPlaneCount) throwTelmoraException();
                cfaPlaneColors = colors;
            }
            break;
        case 50711:
            if (raw && isShort && e.count == 1) cfaLayouts.set(path, tiffInlineShort(e, 0));
            break;
        case 50712:
            if (raw && isShort && !linearizationTables.has(path)) {
                std::vector<uint16_t> table;
                if (readUInt16Array(e, table, 100000)) linearizationTables.set(path, table);
            }
            break;
        case 50713:
            if (raw && isShort && e.count == 2) {
                uint16_t rows = tiffInlineShort(e, 0), cols = tiffInlineShort(e, 1);
                // A cell whose size does not fit the repeat count is no cell: the tag is ignored.
                const uint32_t cell = uint32_t(rows) * cols;
                if (cell > 0xFFFFu) break;
                blackLevelRepeatDims.setAt(path, 0, rows);
                blackLevelRepeatDims.setAt(path, 1, cols);
                blackLevelRepeatCount = static_cast<uint16_t>(cell);
            }
            break;
        case 50714:
            if (raw && (isShort || isLong || e.type == kTIFFRational) &&
                e.count == rawSamples * blackLevelRepeatCount) {
                std::vector<double> v = readTIFFEntryDoubles(e, stream());
                if (v.empty() || v.size() != e.count) break;
                defaultNonFinite(v, 0.0);
                std::vector<uint16_t> dims;
                if (rawSamples == 1 && blackLevelRepeatDims.get(path, dims) && dims.size() == 2 &&
                    uint32_t(dims[0]) * dims[1] == v.size())
                    v = blackLevelSites(v, dims[0], dims[1]);
                else if (v.size() == 1)
                    v.assign(4, v[0]);
                blackLevelValues.set(path, v);
            }
            break;
        case 50715:
        case 50716:
            if (raw && e.type == kTIFFSRational) storeBlackLevelDelta(path, e, e.tag == 50715);
            break;
        case 50717:
            if (raw && (isShort || isLong || e.type == kTIFFSLong) && e.count == rawSamples) {
                if (e.count == 1) {
                    dngWhiteLevels.setAt(path, 0, isShort ? uint32_t(tiffInlineShort(e, 0)) : e.value);
                } else if (isShort) {
                    std::vector<uint16_t> v;
                    readUInt16Array(e, v, 100000);
                    for (size_t i = 0; i < v.size(); ++i) dngWhiteLevels.setAt(path, i, uint32_t(v[i]));
                } else if (isLong) {
                    std::vector<uint32_t> v;
                    readUInt32Array(e, v, 2000);
                    for (size_t i = 0; i < v.size(); ++i) dngWhiteLevels.setAt(path, i, v[i]);
                }
            }
            break;
        case 50719:
            if (raw) storeCropPair(defaultCropOrigins, path, e, false);
            break;
        case 50720:
            if (raw) storeCropPair(defaultCropSizes, path, e, true);
            break;
        case 50721: storeColorTag(colorMatrices1, path, e, false); break;
        case 50722: storeColorTag(colorMatrices2, path, e, false); break;
        case 50723: storeColorTag(cameraCalibrations1, path, e, true); break;
        case 50724: storeColorTag(cameraCalibrations2, path, e, true); break;
        case 50725: storeColorTag(reductionMatrices1, path, e, false); break;
        case 50726: storeColorTag(reductionMatrices2, path, e, false); break;
        case 50964: storeColorTag(forwardMatrices1, path, e, false); break;
        case 50965: storeColorTag(forwardMatrices2, path, e, false); break;
        case 50727:
            if (ifd0 && e.type == kTIFFRational) {
                std::vector<double> v = readTIFFEntryDoubles(e, stream());
                if (colorPlaneCount && colorPlaneCount != v.size()) break;
                defaultNonFinite(v, 1.0);
                colorPlaneCount = static_cast<uint16_t>(v.size());
                analogBalances.set(path, v);
                for (size_t i = 0; i < whiteBalanceMultipliers.size() && i < v.size(); ++i)
                    whiteBalanceMultipliers[i] *= v[i];
            }
            break;
        case 50728:
            if (ifd0 && (isShort || e.type == kTIFFRational || e.type == kTIFFSRational) &&
                (e.count == 3 || e.count == 4)) {
                if (colorPlaneCount && colorPlaneCount != e.count) break;
                colorPlaneCount = static_cast<uint16_t>(e.count);
                std::vector<double> v = readTIFFEntryDoubles(e, stream());
                if (v.size() == colorPlaneCount) {
                    asShotNeutralValues = v;
                    updateMultipliersFromNeutral();
                }
            }
            break;
        case 50729:
            if (ifd0 && e.type == kTIFFRational) {
                std::vector<double> v = readTIFFEntryDoubles(e, stream());
                if (v.size() == 2) asShotWhitePoint = {v[0], v[1]};
            }
            break;
        case 50730:
            if (ifd0 && e.type == kTIFFSRational && e.count == 1) {
                std::vector<double> v = readTIFFEntryDoubles(e, stream());
                if (v.size() == 1 && std::isfinite(v[0])) baselineExposures.set(path, v[0]);
            }
            break;
        case 50731:
            if (ifd0 && e.type == kTIFFRational && e.count == 1) {
                double noise;
                if (!readTIFFEntryDouble(e, noise, stream())) throwTelmoraException();
                if (std::isfinite(noise)) baselineNoiseValue = noise;
            }
            break;
        case 50778:
            if (ifd0 && isShort && e.count == 1) calibrationIlluminants1.set(path, tiffInlineShort(e, 0));
            break;
        case 50779:
            if (ifd0 && isShort && e.count == 1) calibrationIlluminants2.set(path, tiffInlineShort(e, 0));
            break;
        case 50829:
            if (raw && e.count == 4) {
                if (isShort) {
                    std::vector<uint16_t> v;
                    readUInt16Array(e, v, 100000);
                    for (size_t i = 0; i < v.size(); ++i) activeAreas.setAt(path, i, uint32_t(v[i]));
                } else if (isLong) {
                    std::vector<uint32_t> v;
                    readUInt32Array(e, v, 2000);
                    for (size_t i = 0; i < v.size(); ++i) activeAreas.setAt(path, i, v[i]);
                }
            }
            break;
        case 51008:
        case 51009:
        case 51022: {
            std::vector<COpcodeRef>& list = e.tag == 51008 ? opcodeList1 : e.tag == 51009 ? opcodeList2 : opcodeList3;
            if (CSystemInfo::shared()->osBuildMajor >= 14 && list.empty()) list = parseOpcodeList(e);
            break;
        }
        case 51041:
            if (e.type == kTIFFDouble) {
                std::vector<double> v = readTIFFEntryDoubles(e, stream());
                // The raw SubIFD's profile may come before the tags that fix the plane count: then two
                // values per plane of three or four planes are accepted as well.
                const bool fits = v.size() == 2 || (colorPlaneCount ? v.size() == 2u * colorPlaneCount
                                                                    : v.size() == 6 || v.size() == 8);
                if (!fits) throwTelmoraException();
                noiseProfiles.set(kIFD0, v);
            }
            break;
        default:
            break;
    }
}

std::vector<COpcodeRef> CAdobeDNGImageParser::parseOpcodeList(const tiffEntry_s& entry) {
    std::vector<COpcodeRef> result;
    safeuint32 length(tiffEntryByteSize(entry));
    if (length.value() < 5) return result;
    uint32_t offset = tiffEntryDataOffset(entry);
    auto s = stream();
    // The size comes from the file: nothing is allocated for bytes that are not there.
    uint32_t available = s->size().value();
    if (offset > available || length.value() > available - offset) return result;
    std::vector<uint8_t> bytes(length.value());
    {
        CScopedStreamPosition position(s, safeint32(offset), kStreamSeekSet);
        if (s->read(bytes.data(), length, bytes.data(), length) != length) return result;
    }
    return ::parseOpcodeList(bytes.data(), length.value());
}

std::vector<COpcodeRef> CAdobeDNGImageParser::opcodesWithID(uint32_t id) {
    std::vector<COpcodeRef> out;
    for (const auto* list : {&opcodeList1, &opcodeList2, &opcodeList3})
        for (const COpcodeRef& op : *list)
            if (op && op->opcodeID() == id) out.push_back(op);
    return out;
}

std::vector<dngGainMap_s> CAdobeDNGImageParser::gainMaps() {
    std::vector<dngGainMap_s> out;
    for (const COpcodeRef& op : opcodesWithID(kOpcodeGainMap)) {
        auto g = std::dynamic_pointer_cast<COpcodeGainMap>(op);
        if (!g) continue;
        dngGainMap_s m;
        m.left = g->Left;
        m.top = g->Top;
        m.width = uint32_t(g->Right - g->Left);
        m.height = uint32_t(g->Bottom - g->Top);
        m.mapOriginH = g->MapOriginH;
        m.mapOriginV = g->MapOriginV;
        m.mapExtentH = g->MapPointsH * g->MapSpacingH;
        m.mapExtentV = g->MapPointsV * g->MapSpacingV;
        m.mapPointsH = g->MapPointsH;
        m.mapPointsV = g->MapPointsV;
        m.colPitch = g->ColPitch;
        m.rowPitch = g->RowPitch;
        m.plane = g->Plane;
        m.planes = g->Planes;
        for (uint32_t p = 0; p < g->Planes && p < 64; ++p) m.gains.push_back(g->planeGains(p));
        out.push_back(std::move(m));
    }
    return out;
}

void CAdobeDNGImageParser::didReadIFD(const std::string& path) {
    if (path != kIFD0) return;
    if (!asShotNeutral().empty() || colorPlaneCount != 3) return;
    CMatrix identity = CMatrix::identity(3);
    CMatrix m1 = colorMatrix1(), m2 = colorMatrix2();
    CMatrix x1 = m1.isPresent() ? identity * cameraCalibration1() * m1 : CMatrix();
    CMatrix x2 = m2.isPresent() ? identity * cameraCalibration2() * m2 : CMatrix();
    CMatrix m;
    if (x1.isPresent() && x2.isPresent()) {
        const double w = 1.4 - 1.0;
        m = x2 * 1.4 + x1 * -w;
    } else if (x1.isPresent() || x2.isPresent()) {
        // One colour matrix (legal DNG): the default white balance comes from that matrix alone.
        m = x1.isPresent() ? x1 : x2;
    } else {
        return;
    }
    auto [x, y] = defaultWhitePoint;
    if (!(x > 0 && y > 0)) return;
    whiteBalanceMultipliers.resize(4, 1.0);
    CMatrix c = m * CMatrix::columnVector({x * 100.0 / y, 100.0, (1.0 - x - y) * 100.0 / y});
    whiteBalanceMultipliers[0] = c[1][0] / c[0][0];
    whiteBalanceMultipliers[2] = c[1][0] / c[2][0];
    whiteBalanceMultipliers[1] = 1.0;
}

CMatrix CAdobeDNGImageParser::matrixFrom(const TTagPathMap<std::vector<double>>& store, uint32_t rows, uint32_t cols,
                                         bool identityWhenAbsent) {
    std::vector<double> v;
    if (!store.get(kIFD0, v)) return identityWhenAbsent ? CMatrix::identity(rows) : CMatrix();
    CMatrix m(rows, cols);
    m.setValues(v);
    return m;
}

CMatrix CAdobeDNGImageParser::colorMatrix1() {
    if (colorPlaneCount == 0) return CMatrix::identity(3);
    return matrixFrom(colorMatrices1, colorPlaneCount, 3, false);
}
CMatrix CAdobeDNGImageParser::colorMatrix2() {
    if (colorPlaneCount == 0) return CMatrix::identity(3);
    return matrixFrom(colorMatrices2, colorPlaneCount, 3, false);
}
CMatrix CAdobeDNGImageParser::forwardMatrix1() { return matrixFrom(forwardMatrices1, colorPlaneCount, 3, false); }
CMatrix CAdobeDNGImageParser::forwardMatrix2() { return matrixFrom(forwardMatrices2, colorPlaneCount, 3, false); }
CMatrix CAdobeDNGImageParser::cameraCalibration1() {
    return matrixFrom(cameraCalibrations1, colorPlaneCount, colorPlaneCount, true);
}
CMatrix CAdobeDNGImageParser::cameraCalibration2() {
    return matrixFrom(cameraCalibrations2, colorPlaneCount, colorPlaneCount, true);
}
// A stored reduction matrix maps the planes to three values (3 x planes); without one, the identity.
CMatrix CAdobeDNGImageParser::reductionMatrix1() { return reductionMatrix(reductionMatrices1); }
CMatrix CAdobeDNGImageParser::reductionMatrix2() { return reductionMatrix(reductionMatrices2); }
CMatrix CAdobeDNGImageParser::reductionMatrix(const TTagPathMap<std::vector<double>>& store) {
    if (!store.has(kIFD0)) return CMatrix::identity(colorPlaneCount);
    return matrixFrom(store, 3, colorPlaneCount, false);
}
uint16_t CAdobeDNGImageParser::calibrationIlluminant1() {
    uint16_t v;
    return calibrationIlluminants1.get(kIFD0, v) ? v : 17;
}
uint16_t CAdobeDNGImageParser::calibrationIlluminant2() {
    uint16_t v;
    return calibrationIlluminants2.get(kIFD0, v) ? v : 21;
}
std::vector<double> CAdobeDNGImageParser::analogBalance() {
    std::vector<double> v;
    analogBalances.get(kIFD0, v);
    return v;
}

bool CAdobeDNGImageParser::colorCalibration(CCameraProfile& profile) {
    CMatrix m1 = colorMatrix1();
    if (m1.isPresent()) {
        profile.calibrationIlluminant1 = calibrationIlluminant1();
        profile.colorMatrix1 = m1;
    }
    CMatrix m2 = colorMatrix2();
    if (m2.isPresent()) {
        profile.calibrationIlluminant2 = calibrationIlluminant2();
        profile.colorMatrix2 = m2;
    }
    CMatrix f1 = forwardMatrix1(), f2 = forwardMatrix2();
    if (f1.isPresent()) profile.forwardMatrix1 = f1;
    if (f2.isPresent()) profile.forwardMatrix2 = f2;
    profile.reductionMatrix1 = reductionMatrix1();
    profile.reductionMatrix2 = reductionMatrix2();
    profile.cameraCalibration1 = cameraCalibration1();
    profile.cameraCalibration2 = cameraCalibration2();
    conditionCameraProfile(profile, analogBalance());
    return true;
}

std::vector<std::string> CAdobeDNGImageParser::cameraKeyParts() { return {"dng", "adobe", cameraModelWithoutSpaces()}; }

uint32_t CAdobeDNGImageParser::cfaPatternCode() {
    const uint32_t code = CTIFFImageParser::cfaPatternCode();
    std::vector<uint8_t> pattern;
    if (code != 0 || colorPlaneCount != 4 || cfaPlaneColors.size() != 4 || !rawCFAPatternBytes(pattern) ||
        pattern.size() != 4)
        return code;
    uint32_t cell = 0, planesSeen = 0;
    for (uint32_t site = 0; site < 4; ++site) {
        uint32_t plane = 0;
        while (plane < 4 && cfaPlaneColors[plane] != pattern[site]) ++plane;
        if (plane == 4) return 0;
        cell |= plane << (2 * site);
        planesSeen |= 1u << plane;
    }
    return planesSeen == 0xFu ? cell * 0x01010101u : 0;
}

bool CAdobeDNGImageParser::canDecode() {
    uint32_t p;
    return photometricForPath(rawPath(), p) && (p == 32803 || p == 34892);
}

bool CAdobeDNGImageParser::isLinearRaw() {
    uint32_t p;
    return photometricForPath(rawPath(), p) && p == 34892;
}

uint32_t CAdobeDNGImageParser::dngVersion() {
    uint32_t v = 0;
    dngVersions.getAt(kIFD0, 0, v);
    return v;
}

bool CAdobeDNGImageParser::isSupportedVersion() {
    uint32_t version = 0x01000000;
    dngVersions.getAt(kIFD0, 0, version);
    uint32_t backward;
    if (!dngBackwardVersions.get(kIFD0, backward)) backward = version & 0xFFFF0000u;
    if (backward > 0x01010000u) return false;
    return !isLinearRaw();
}

std::string CAdobeDNGImageParser::cameraModel() {
    std::string v;
    if (uniqueCameraModels.get(kIFD0, v)) return v;
    return CImageParser::cameraModel();
}

uint32_t CAdobeDNGImageParser::isoSpeed(const std::string&) { return CImageParser::isoSpeed("IFD0:EXIF"); }

double CAdobeDNGImageParser::exposureTime(const std::string&, bool deriveFromShutter) {
    return CImageParser::exposureTime("IFD0:EXIF", deriveFromShutter);
}

double CAdobeDNGImageParser::baselineExposure() {
    double v;
    return baselineExposures.get(kIFD0, v) ? v : 0.0;
}

uint32_t CAdobeDNGImageParser::dngUInt32Property() { return 0; }

std::vector<double> CAdobeDNGImageParser::asShotNeutral() {
    if (isLinearRaw() && samplesPerPixel() == 1) return {1.0, 1.0, 1.0};
    return asShotNeutralValues;
}

std::pair<double, double> CAdobeDNGImageParser::asShotWhiteXY() {
    if (isValidWhitePoint(CWhitePoint{asShotWhitePoint.first, asShotWhitePoint.second})) return asShotWhitePoint;
    if (asShotNeutral().empty()) {
        CWhitePoint d55 = whitePointD55();
        return {d55.x, d55.y};
    }
    return asShotWhitePoint;
}

bool CAdobeDNGImageParser::isDNG() { return true; }
uint32_t CAdobeDNGImageParser::rawDataOffset() { return firstDataOffset(rawPath()); }
uint32_t CAdobeDNGImageParser::rawDataLength() { return dataByteCount(rawPath()); }
uint64_t CAdobeDNGImageParser::rawSize() { return imageSizeForPath(rawPath()); }

bool CAdobeDNGImageParser::hasActiveArea() { return activeAreas.size(rawPath()) == 4u; }
bool CAdobeDNGImageParser::hasDefaultCropOrigin() { return defaultCropOrigins.size(rawPath()) == 2u; }
bool CAdobeDNGImageParser::hasDefaultCropSize() { return defaultCropSizes.size(rawPath()) == 2u; }

packedRect_s CAdobeDNGImageParser::activeArea() {
    std::vector<uint32_t> a;
    if (!activeAreas.get(rawPath(), a) || a.size() != 4) return {0, rawSize()};
    const uint64_t top = a[0], left = a[1], bottom = a[2], right = a[3];
    uint32_t x = asSigned32(left), y = asSigned32(top);
    asSigned32(bottom);
    asSigned32(right);
    uint32_t w = asSigned32(int64_t(right) - int64_t(left)), h = asSigned32(int64_t(bottom) - int64_t(top));
    return {packPair(x, y), packPair(w, h)};
}

packedRect_s CAdobeDNGImageParser::cropOrigin() {
    packedRect_s r = activeArea();
    std::vector<uint32_t> v;
    const std::string raw = rawPath();
    if (defaultCropOrigins.get(raw, v) && v.size() == 2)
        r.origin = packPair(asSigned32(uint64_t(v[0])), asSigned32(uint64_t(v[1])));
    if (defaultCropSizes.get(raw, v) && v.size() == 2)
        r.size = packPair(asSigned32(uint64_t(v[0])), asSigned32(uint64_t(v[1])));
    return r;
}

packedRect_s CAdobeDNGImageParser::defaultCrop() {
    packedRect_s active = activeArea();
    packedRect_s r{0, rawSize()};
    std::vector<uint32_t> v;
    const std::string raw = rawPath();
    if (defaultCropOrigins.get(raw, v) && v.size() == 2)
        r.origin = packPair(active.x() + v[0], active.y() + v[1]);
    if (defaultCropSizes.get(raw, v) && v.size() == 2)
        r.size = packPair(asSigned32(uint64_t(v[0])), asSigned32(uint64_t(v[1])));
    return r;
}

uint32_t CAdobeDNGImageParser::whiteLevel() {
    if (compression() == 34892) return 65535;
    uint32_t v;
    if (dngWhiteLevels.getAt(rawPath(), 0, v) && v < 65536) return v;
    return 65535;
}

uint32_t CAdobeDNGImageParser::bitsPerSample() {
    uint32_t v;
    return uint32ForPathAtIndex(rawPath(), 0, v) ? v : 16;
}

uint32_t CAdobeDNGImageParser::samplesPerPixel() {
    uint32_t v;
    return samplesPerPixels.get(rawPath(), v) ? v : 1;
}

uint32_t CAdobeDNGImageParser::compression() {
    uint32_t v;
    return compressionForPath(rawPath(), v) ? v : 0;
}

std::shared_ptr<CEmbeddedThumbnail> CAdobeDNGImageParser::embeddedThumbnail(uint64_t requestedMaximumSize) {
    std::vector<std::shared_ptr<CEmbeddedThumbnail>> candidates;
    if (auto t = CTIFFImageParser::embeddedThumbnail(requestedMaximumSize)) candidates.push_back(t);
    if (auto t = thumbnailForIFD(pathOfIFDWithSubfileType(1))) candidates.push_back(t);
    return chooseThumbnail(candidates, requestedMaximumSize);
}

std::vector<double> CAdobeDNGImageParser::makerArrayAsDoubles(const std::string&, CTagValueParser<unsigned int>&,
                                                              uint32_t count) {
    if (whiteBalanceMultipliers.size() == count) return whiteBalanceMultipliers;
    return std::vector<double>(count, 1.0);
}

CCameraPlugin* CAdobeDNGImageParser::supportEntryForDNGKey(CCameraPlugin* entry, const bk::String*) {
    if (make().find("Hasselblad") == std::string::npos) return entry;
    uint64_t size = rawSize();
    uint32_t w = pairLow(size), h = pairHigh(size);
    CMatrix k = colorMatrix1();
    CRawImageCreation* creation = CRawImageCreation::installed();
    if (!creation) return nullptr;
    if (inRange(w, 7134, 7390) && inRange(h, 5328, 5584) && k.isEqual(matrix3(kH3D39), 0.0001))
        return creation->cameraPluginForKey("dng.adobe.HasselbladH3D-39");
    if (inRange(w, 3968, 4224) && inRange(h, 5328, 5584) && k.isEqual(matrix3(kCF), 0.0001))
        return creation->cameraPluginForKey("dng.adobe.HasselbladCF");
    return nullptr;
}

bool CAdobeDNGImageParser::hasNoiseProfile() {
    std::vector<double> v;
    return noiseProfiles.get(kIFD0, v) && !v.empty();
}

std::vector<double> CAdobeDNGImageParser::noiseProfile() {
    std::vector<double> v;
    noiseProfiles.get(kIFD0, v);
    return v;
}

uint64_t CAdobeDNGImageParser::tileAlignedSize(uint64_t sensorSize) {
    uint32_t tw, th;
    const std::string raw = rawPath();
    if (!tileWidths.get(raw, tw) || !tileLengths.get(raw, th)) return sensorSize;
    // A tile size of 0 is invalid DNG.
    if (tw == 0 || th == 0) throwTelmoraException();
    auto align = [](uint32_t v, uint32_t t) {
        uint64_t up = uint64_t(v) + t - 1;
        return asSigned32(up - up % t);
    };
    return packPair(align(pairLow(sensorSize), tw), align(pairHigh(sensorSize), th));
}

std::shared_ptr<CUnpacker> CAdobeDNGImageParser::createUnpacker(uint64_t sensorSize, const packedRect_s& activeRect) {
    const uint32_t comp = compression();
    const bool linear = isLinearRaw();
    const std::string raw = rawPath();
    uint32_t version = 0;
    const bool hasVersion = dngVersions.getAt(kIFD0, 0, version);
    auto s = stream();
    const unpackSize_s size{pairLow(sensorSize), pairHigh(sensorSize)};
    const geomRect_t rect = toGeomRect(activeRect);
    const safeuint32 dataSize(rawDataLength());
    const uint32_t order = static_cast<uint32_t>(rawDataByteOrder());
    std::vector<uint16_t> table;
    const bool hasTable = linearizationTables.get(raw, table);
    auto blacks4 = [this] {
        std::vector<double> b = rawBlackLevels(false);
        return std::array<double, 4>{b[0], b[1], b[2], b[3]};
    };

    // The tile layout of the compressed forms, checked against the file.
    uint32_t tw = 0, th = 0;
    std::vector<uint32_t> offsets, counts;
    auto tileLayout = [&](bool fillFromStrips) {
        // Every lookup runs (each fills its output), so the results are combined without short-circuit.
        const bool hasWidth = tileWidths.get(raw, tw), hasLength = tileLengths.get(raw, th);
        const bool hasOffsets = tileOffsets.get(raw, offsets), hasCounts = tileByteCounts.get(raw, counts);
        bool complete = hasWidth && hasLength && hasOffsets && hasCounts;
        if (fillFromStrips) {
            // Without tile tags each strip is one JPEG of RowsPerStrip rows (the last may be shorter): a
            // grid of tiles one image wide.
            std::vector<uint32_t> stripStarts, stripCounts;
            const bool strips = !hasWidth && !hasLength && !hasOffsets && stripOffsets.get(raw, stripStarts) &&
                                stripStarts.size() > 1;
            if (strips) {
                stripByteCounts.get(raw, stripCounts);
                tw = size.width;
                th = size.height;
                rowsPerStrips.get(raw, th);
                offsets = std::move(stripStarts);
                counts = std::move(stripCounts);
            } else {
                if (!hasWidth) tw = size.width;
                if (!hasLength) th = size.height;
                if (!hasOffsets) offsets = {rawDataOffset()};
                if (!hasCounts) counts = {rawDataLength()};
            }
            complete = true;
        }
        if (!complete) return false;
        if (tw == 0 || th == 0) throwTelmoraException();
        if (offsets.size() != counts.size()) throwTelmoraException();
        const uint32_t total = s->size().value();
        for (size_t i = 0; i < offsets.size(); ++i)
            if (offsets[i] >= total || counts[i] >= total || uint64_t(offsets[i]) + counts[i] > total)
                throwTelmoraException();
        return true;
    };
    uint32_t backward = 0;
    if (!dngBackwardVersions.get(kIFD0, backward)) backward = version & 0xFFFF0000u;
    // Uncompressed data of several strips: each strip is read from its own offset.
    auto stripLayout = [&](CDNGUncompressedUnpacker& u) {
        std::vector<uint32_t> stripStarts, stripCounts;
        if (!stripOffsets.get(raw, stripStarts) || stripStarts.size() < 2) return;
        stripByteCounts.get(raw, stripCounts);
        if (stripStarts.size() != stripCounts.size()) throwTelmoraException();
        uint32_t rows = size.height;
        rowsPerStrips.get(raw, rows);
        u.setStripLayout(rows, std::move(stripStarts), std::move(stripCounts));
    };

    switch (comp) {
        case 34892: {
            if (!linear || !hasVersion || !tileLayout(false)) return nullptr;
            auto u = std::make_shared<CDNGLossyUnpacker>(s, rawDataOffset(), size, unpackSizeOf(tileAlignedSize(sensorSize)),
                                                         rect, opcodesWithID(kOpcodeMapPolynomial));
            u->setDataSize(dataSize);
            u->setByteOrder(order);
            u->setTileLayout(tw, th, offsets, counts);
            u->setUnpackedSamplesPerPixel(samplesPerPixel());
            u->setSamplesPerPixel(3);
            return u;
        }
        case 7: {
            unpackSize_s aligned = unpackSizeOf(tileAlignedSize(sensorSize));
            if (!hasVersion) {
                auto u = std::make_shared<CLjpgUnpacker>(s, rawDataOffset(), aligned, rect, make(), model());
                u->setDataSize(dataSize);
                u->setByteOrder(order);
                return u;
            }
            tileLayout(true);
            // Strips as tiles: the grid's last row of tiles reaches past the image.
            aligned.height = uint32_t(std::min<uint64_t>(UINT32_MAX, (uint64_t(size.height) + th - 1) / th * th));
            aligned.width = std::max(aligned.width, tw);
            if (!linear) {
                auto u = std::make_shared<CDNGLosslessJpegUnpacker>(s, rawDataOffset(), size, aligned, rect);
                u->setDataSize(dataSize);
                u->setByteOrder(order);
                u->setDNGVersion(backward);
                u->setTileLayout(tw, th, offsets, counts);
                u->setFileSamplesPerPixel(samplesPerPixel());
                if (hasTable) u->setLinearizationTable(table);
                return u;
            }
            auto u = std::make_shared<CDNGLosslessJpegLinearizedUnpacker>(s, rawDataOffset(), size, aligned, rect,
                                                                          blacks4());
            u->setDataSize(dataSize);
            u->setByteOrder(order);
            u->setDNGVersion(backward);
            u->setTileLayout(tw, th, offsets, counts);
            u->setUnpackedSamplesPerPixel(samplesPerPixel());
            u->setSamplesPerPixel(3);
            return u;
        }
        case 1: {
            if (!linear) {
                auto u = std::make_shared<CDNGUncompressedUnpacker>(s, rawDataOffset(), size, rect);
                u->setDataSize(dataSize);
                u->setByteOrder(order);
                u->setBitsPerSample(bitsPerSample());
                u->setFileSamplesPerPixel(samplesPerPixel());
                if (tileLayout(false))
                    u->setTileLayout(tw, th, offsets, counts);
                else
                    stripLayout(*u);
                if (hasTable) u->setLinearizationTable(table);
                return u;
            }
            auto u = std::make_shared<CDNGUncompressedLinearizedUnpacker>(s, rawDataOffset(), size, rect, blacks4());
            u->setDataSize(dataSize);
            u->setByteOrder(order);
            u->setBitsPerSample(bitsPerSample());
            if (tileLayout(false))
                u->setTileLayout(tw, th, offsets, counts);
            else
                stripLayout(*u);
            u->setUnpackedSamplesPerPixel(samplesPerPixel());
            u->setSamplesPerPixel(3);
            return u;
        }
        default:
            return nullptr;
    }
}

CAdobeDNGImageParser* createDNGParser(const std::shared_ptr<CStream>& stream, bool thumbnailOnly,
                                      bk::MutableDictionary* properties, bk::Data* xmp) {
    auto* parser = new CAdobeDNGImageParser(stream, thumbnailOnly, properties, xmp);
    parser->autorelease();
    return parser;
}

CAdobeDNGImageParser* isDNGFile(const std::shared_ptr<CStream>& stream, const uint8_t*, CImageParser*& slot,
                                bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp) {
    CTIFFIdentificationImageParser* id = identificationParserFor(stream, thumbnailOnly, slot);
    if (!id || !id->hasTag(50706) || !id->hasTag(50708)) return nullptr;
    return createDNGParser(stream, thumbnailOnly, properties, xmp);
}

CImageParser* CAdobeDNGImageParser::create(const std::shared_ptr<CStream>& stream, CData*, uint64_t* identificationSlot,
                                           bool thumbnailOnly, bk::MutableDictionary* properties, bk::Data* xmp) {
    CImageParser* slot = identificationSlot ? reinterpret_cast<CImageParser*>(*identificationSlot) : nullptr;
    CAdobeDNGImageParser* parser = isDNGFile(stream, nullptr, slot, thumbnailOnly, properties, xmp);
    if (identificationSlot) *identificationSlot = reinterpret_cast<uint64_t>(slot);
    return parser;
}
