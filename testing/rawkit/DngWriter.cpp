#include "testing/rawkit/DngWriter.h"

#include <cmath>
#include <cstring>

namespace telmora::rawkit {

CBigEndianBytes& CBigEndianBytes::u32(uint32_t v) {
    for (int i = 3; i >= 0; --i) mData.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}
CBigEndianBytes& CBigEndianBytes::f32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return u32(bits);
}
CBigEndianBytes& CBigEndianBytes::f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int i = 7; i >= 0; --i) mData.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    return *this;
}
CBigEndianBytes& CBigEndianBytes::bytes(const std::vector<uint8_t>& b) {
    mData.insert(mData.end(), b.begin(), b.end());
    return *this;
}

std::vector<uint8_t> opcodeList(const std::vector<opcodeRecord_s>& records) {
    CBigEndianBytes b;
    b.u32(static_cast<uint32_t>(records.size()));
    for (const auto& r : records)
        b.u32(r.id).u32(r.version).u32(r.flags).u32(static_cast<uint32_t>(r.parameters.size())).bytes(r.parameters);
    return b.data();
}

namespace {
void area(CBigEndianBytes& b, const opcodeArea_t& a) {
    b.u32(a.top).u32(a.left).u32(a.bottom).u32(a.right).u32(a.plane).u32(a.planes).u32(a.rowPitch).u32(a.colPitch);
}
}  // namespace

std::vector<uint8_t> gainMapParameters(const opcodeArea_t& a, uint32_t pointsV, uint32_t pointsH, double spacingV,
                                       double spacingH, double originV, double originH,
                                       const std::vector<std::vector<float>>& planeGains) {
    CBigEndianBytes b;
    area(b, a);
    b.u32(pointsV).u32(pointsH).f64(spacingV).f64(spacingH).f64(originV).f64(originH);
    b.u32(static_cast<uint32_t>(planeGains.size()));
    // Gains are stored point by point with the map planes interleaved.
    for (uint32_t i = 0; i < pointsV * pointsH; ++i)
        for (const auto& plane : planeGains) b.f32(plane.at(i));
    return b.data();
}

std::vector<uint8_t> mapPolynomialParameters(const opcodeArea_t& a, const std::vector<double>& coefficients) {
    CBigEndianBytes b;
    area(b, a);
    b.u32(static_cast<uint32_t>(coefficients.size() - 1));
    for (double c : coefficients) b.f64(c);
    return b.data();
}

std::vector<uint8_t> fixVignetteRadialParameters(const std::vector<double>& k5, double cx, double cy) {
    CBigEndianBytes b;
    for (double k : k5) b.f64(k);
    b.f64(cx).f64(cy);
    return b.data();
}

std::vector<uint8_t> warpRectilinearParameters(const std::vector<std::vector<double>>& planes, double cx, double cy) {
    CBigEndianBytes b;
    b.u32(static_cast<uint32_t>(planes.size()));
    for (const auto& p : planes)
        for (double c : p) b.f64(c);
    b.f64(cx).f64(cy);
    return b.data();
}

std::vector<uint8_t> trimBoundsParameters(uint32_t top, uint32_t left, uint32_t bottom, uint32_t right) {
    CBigEndianBytes b;
    b.u32(top).u32(left).u32(bottom).u32(right);
    return b.data();
}

std::vector<uint8_t> warpFisheyeParameters(const std::vector<std::vector<double>>& planes, double cx, double cy) {
    return warpRectilinearParameters(planes, cx, cy);
}

std::vector<uint8_t> fixBadPixelsConstantParameters(uint32_t constant, uint32_t bayerPhase) {
    CBigEndianBytes b;
    b.u32(constant).u32(bayerPhase);
    return b.data();
}

std::vector<uint8_t> fixBadPixelsListParameters(uint32_t bayerPhase, const std::vector<std::vector<uint32_t>>& points,
                                                const std::vector<std::vector<uint32_t>>& rects) {
    CBigEndianBytes b;
    b.u32(bayerPhase).u32(static_cast<uint32_t>(points.size())).u32(static_cast<uint32_t>(rects.size()));
    for (const auto& p : points)
        for (uint32_t v : p) b.u32(v);
    for (const auto& r : rects)
        for (uint32_t v : r) b.u32(v);
    return b.data();
}

std::vector<uint8_t> mapTableParameters(const opcodeArea_t& a, const std::vector<uint16_t>& table) {
    CBigEndianBytes b;
    area(b, a);
    b.u32(static_cast<uint32_t>(table.size()));
    std::vector<uint8_t> raw;
    for (uint16_t v : table) {
        raw.push_back(static_cast<uint8_t>(v >> 8));
        raw.push_back(static_cast<uint8_t>(v));
    }
    b.bytes(raw);
    return b.data();
}

std::vector<uint8_t> perLineParameters(const opcodeArea_t& a, const std::vector<float>& values) {
    CBigEndianBytes b;
    area(b, a);
    b.u32(static_cast<uint32_t>(values.size()));
    for (float v : values) b.f32(v);
    return b.data();
}

namespace {

bool allIntegers(const std::vector<double>& v) {
    for (double d : v)
        if (d != std::floor(d) || d < 0 || d > 65535) return false;
    return true;
}

void writeRawImage(CIfd& raw, const dngSpec_s& s) {
    raw.longValue(tag::NewSubfileType, 0);
    const uint32_t spp = s.linearRaw ? 3 : 1;
    const uint16_t photometric = s.linearRaw ? 34892 : 32803;
    std::vector<uint16_t> bps(spp, static_cast<uint16_t>(s.bits));
    std::vector<uint16_t> samples = s.samples.empty() ? testSamples(s.width, s.height, s.bits, spp) : s.samples;
    if (s.tileWidth && s.tileLength) {
        std::vector<std::vector<uint8_t>> tiles =
            s.storedData.empty()
                ? cutTiles(samples, s.width, s.height, s.bits, s.order, s.tileWidth, s.tileLength, spp)
                : std::vector<std::vector<uint8_t>>{s.storedData};
        raw.tileImage(s.width, s.height, bps, s.compression, photometric, tiles, s.tileWidth, s.tileLength);
    } else {
        std::vector<uint8_t> data =
            s.storedData.empty() ? packSamples(samples, s.width, s.height, s.bits, s.order, spp) : s.storedData;
        raw.stripImage(s.width, s.height, bps, s.compression, photometric, data,
                       s.rowsPerStrip ? s.rowsPerStrip : s.height);
    }
    if (!s.linearRaw) {
        raw.shorts(tag::CFARepeatPatternDim, s.cfaRepeat).bytes(tag::CFAPattern, s.cfaPattern);
        if (s.writeCfaPlaneColor) {
            std::vector<uint8_t> colors = s.cfaPlaneColor;
            if (colors.empty()) {
                colors = {0, 1, 2, 3};
                colors.resize(s.planes);
            }
            raw.bytes(tag::CFAPlaneColor, colors);
            raw.shortValue(tag::CFALayout, 1);
        }
    }
    if (!s.blackLevelRepeatDim.empty()) raw.shorts(tag::BlackLevelRepeatDim, s.blackLevelRepeatDim);
    if (!s.blackLevel.empty()) {
        if (allIntegers(s.blackLevel)) {
            std::vector<uint16_t> v(s.blackLevel.begin(), s.blackLevel.end());
            raw.shorts(tag::BlackLevel, v);
        } else {
            raw.rationalsOf(tag::BlackLevel, s.blackLevel);
        }
    }
    if (!s.blackLevelDeltaH.empty()) raw.srationalsOf(tag::BlackLevelDeltaH, s.blackLevelDeltaH);
    if (!s.blackLevelDeltaV.empty()) raw.srationalsOf(tag::BlackLevelDeltaV, s.blackLevelDeltaV);
    if (!s.whiteLevel.empty()) raw.longs(tag::WhiteLevel, s.whiteLevel);
    if (!s.linearizationTable.empty()) raw.shorts(tag::LinearizationTable, s.linearizationTable);
    if (!s.activeArea.empty()) raw.longs(tag::ActiveArea, s.activeArea);
    auto crop = [&](uint16_t t, const std::vector<uint32_t>& v) {
        if (v.empty()) return;
        if (s.cropAsRationals) {
            std::vector<double> d(v.begin(), v.end());
            raw.rationalsOf(t, d);
        } else {
            raw.longs(t, v);
        }
    };
    crop(tag::DefaultCropOrigin, s.defaultCropOrigin);
    crop(tag::DefaultCropSize, s.defaultCropSize);
    if (s.noiseProfileInRawIfd && !s.noiseProfile.empty()) raw.doubles(tag::NoiseProfile, s.noiseProfile);
}

}  // namespace

CTiffFile makeDng(const dngSpec_s& s) {
    CTiffFile file(s.order);
    IfdPtr ifd0 = file.addIfd();
    ifd0->ascii(tag::Make, s.make).ascii(tag::Model, s.model).shortValue(tag::Orientation, 1);
    ifd0->bytes(tag::DNGVersion, s.version);
    if (s.backwardVersion) ifd0->bytes(tag::DNGBackwardVersion, *s.backwardVersion);
    if (s.uniqueCameraModel) ifd0->ascii(tag::UniqueCameraModel, *s.uniqueCameraModel);
    if (!s.colorMatrix1.empty()) ifd0->srationalsOf(tag::ColorMatrix1, s.colorMatrix1);
    if (!s.colorMatrix2.empty()) ifd0->srationalsOf(tag::ColorMatrix2, s.colorMatrix2);
    if (!s.forwardMatrix1.empty()) ifd0->srationalsOf(tag::ForwardMatrix1, s.forwardMatrix1);
    if (!s.forwardMatrix2.empty()) ifd0->srationalsOf(tag::ForwardMatrix2, s.forwardMatrix2);
    if (!s.cameraCalibration1.empty()) ifd0->srationalsOf(tag::CameraCalibration1, s.cameraCalibration1);
    if (!s.cameraCalibration2.empty()) ifd0->srationalsOf(tag::CameraCalibration2, s.cameraCalibration2);
    if (!s.reductionMatrix1.empty()) ifd0->srationalsOf(tag::ReductionMatrix1, s.reductionMatrix1);
    if (s.illuminant1) ifd0->shortValue(tag::CalibrationIlluminant1, *s.illuminant1);
    if (s.illuminant2) ifd0->shortValue(tag::CalibrationIlluminant2, *s.illuminant2);
    if (!s.analogBalance.empty()) ifd0->rationalsOf(tag::AnalogBalance, s.analogBalance);
    if (!s.asShotNeutral.empty()) ifd0->rationalsOf(tag::AsShotNeutral, s.asShotNeutral);
    if (!s.asShotWhiteXY.empty()) ifd0->rationalsOf(tag::AsShotWhiteXY, s.asShotWhiteXY);
    if (s.baselineExposure) ifd0->srationalsOf(tag::BaselineExposure, {*s.baselineExposure});
    if (s.baselineNoise) ifd0->rationalsOf(tag::BaselineNoise, {*s.baselineNoise});
    if (!s.noiseProfileInRawIfd && !s.noiseProfile.empty()) ifd0->doubles(tag::NoiseProfile, s.noiseProfile);
    auto lists = [&](CIfd& ifd) {
        if (!s.opcodeList1.empty()) ifd.bytes(tag::OpcodeList1, s.opcodeList1, kUndefined);
        if (!s.opcodeList2.empty()) ifd.bytes(tag::OpcodeList2, s.opcodeList2, kUndefined);
        if (!s.opcodeList3.empty()) ifd.bytes(tag::OpcodeList3, s.opcodeList3, kUndefined);
    };
    if (s.rawSubIFD < 0) {
        writeRawImage(*ifd0, s);
        lists(*ifd0);
        return file;
    }
    ifd0->longValue(tag::NewSubfileType, 1);
    ifd0->stripImage(8, 6, {8, 8, 8}, 1, 2, rgbGradient(8, 6), 6);
    std::vector<IfdPtr> subs;
    for (uint32_t i = 0; i < s.previewSubIFDs; ++i) {
        auto p = CIfd::create();
        p->longValue(tag::NewSubfileType, 1).stripImage(4, 3, {8, 8, 8}, 1, 2, rgbGradient(4, 3), 3);
        subs.push_back(p);
    }
    auto raw = CIfd::create();
    writeRawImage(*raw, s);
    lists(*raw);
    while (static_cast<int>(subs.size()) < s.rawSubIFD) {
        auto p = CIfd::create();
        p->longValue(tag::NewSubfileType, 1);
        subs.push_back(p);
    }
    subs.insert(subs.begin() + std::min<size_t>(subs.size(), size_t(s.rawSubIFD)), raw);
    ifd0->subIFDs(subs);
    return file;
}

IfdPtr rawIfdOf(CTiffFile& file, const dngSpec_s& s) {
    IfdPtr ifd0 = file.ifd(0);
    if (s.rawSubIFD < 0) return ifd0;
    for (auto& e : ifd0->entries)
        if (e.tag == tag::SubIFDs)
            for (auto& k : e.kids)
                if (k->has(tag::CFARepeatPatternDim) || k->has(tag::Photometric)) {
                    for (auto& f : k->entries)
                        if (f.tag == tag::NewSubfileType && f.host.size() == 4 && f.host[0] == 0) return k;
                }
    return nullptr;
}

}  // namespace telmora::rawkit
