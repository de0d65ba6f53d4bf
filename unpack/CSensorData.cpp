#include "unpack/CSensorData.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/sys/Digest.h"

extern "C" void dgels_(const char* trans, const int* m, const int* n, const int* nrhs, double* a, const int* lda,
                       double* b, const int* ldb, double* work, const int* lwork, int* info);

namespace {

std::string digestForm(const sys::Sha256Digest& d) {
    static const char* hex = "0123456789abcdef";
    std::string s;
    s.reserve(79);
    for (size_t i = 0; i < d.size(); ++i) {
        s += hex[d[i] >> 4];
        s += hex[d[i] & 15];
        if ((i & 1) && i + 1 < d.size()) s += ':';
    }
    return s;
}

}  // namespace

std::string sensorDigestString(const void* bytes, size_t length) { return digestForm(sys::sha256(bytes, length)); }

CSensorData::CSensorData(std::shared_ptr<CSensorStorage> data, safeuint32 byteOffset, uint32_t height,
                         uint32_t width, uint32_t rowStride, uint32_t samplesPerPixel)
    : mData(std::move(data)),
      mByteOffset(byteOffset),
      mHeight(height),
      mWidth(width),
      mRowStride(rowStride),
      mSamplesPerPixel(samplesPerPixel) {
    if (!mData || samplesPerPixel < 1 || samplesPerPixel > 4 || (byteOffset.value() & 1)) throwTelmoraException();
    if (height == 0 || width == 0) {
        if (byteOffset.value() > mData->size()) throwTelmoraException();
        return;
    }
    const safeuint64 rowSamples = safeuint64(width) * samplesPerPixel;
    if (safeuint64(rowStride) < rowSamples) throwTelmoraException();
    const safeuint64 end = safeuint64(byteOffset) + (safeuint64(height - 1) * rowStride + rowSamples) * 2u;
    if (end.value() > mData->size()) throwTelmoraException();
}

uint16_t* CSensorData::baseAddress() const {
    return reinterpret_cast<uint16_t*>(mData->bytes() + mByteOffset.value());
}

void CSensorData::checkInside(const geomRect_t& r) const {
    if (r.origin.x < 0 || r.origin.y < 0 || r.size.width < 0 || r.size.height < 0 ||
        int64_t(r.origin.x) + r.size.width > int64_t(mWidth) || int64_t(r.origin.y) + r.size.height > int64_t(mHeight))
        throwTelmoraException();
}

std::shared_ptr<CSensorData> CSensorData::copyRect(const std::shared_ptr<CSensorData>& sd, const geomRect_t& r) {
    if (!sd || r.size.width <= 0 || r.size.height <= 0) throwTelmoraException();
    const uint32_t spp = sd->mSamplesPerPixel;
    const int64_t x0 = r.origin.x, y0 = r.origin.y, x1 = x0 + r.size.width, y1 = y0 + r.size.height;
    if (x0 >= 0 && y0 >= 0 && x1 <= int64_t(sd->mWidth) && y1 <= int64_t(sd->mHeight)) {
        const safeuint32 offset =
            sd->mByteOffset + (safeuint64(uint64_t(y0)) * sd->mRowStride + safeuint64(uint64_t(x0)) * spp) * 2u;
        return std::make_shared<CSensorData>(sd->mData, offset, uint32_t(r.size.height), uint32_t(r.size.width),
                                             sd->mRowStride, spp);
    }
    const safeuint32 stride = safeuint32(r.size.width) * spp;
    const safeuint64 bytes = safeuint64(stride) * uint32_t(r.size.height) * 2u;
    auto storage = allocateSensorStorage(size_t(bytes.value()));
    std::memset(storage->bytes(), 0, storage->size());
    auto out = std::make_shared<CSensorData>(storage, 0u, uint32_t(r.size.height), uint32_t(r.size.width),
                                             stride.value(), spp);
    const int64_t ox0 = std::max<int64_t>(x0, 0), oy0 = std::max<int64_t>(y0, 0);
    const int64_t ox1 = std::min<int64_t>(x1, sd->mWidth), oy1 = std::min<int64_t>(y1, sd->mHeight);
    if (ox0 < ox1 && oy0 < oy1) {
        for (int64_t y = oy0; y < oy1; ++y) {
            const uint16_t* src = sd->row(uint32_t(y)) + ox0 * spp;
            uint16_t* dst = out->row(uint32_t(y - y0)) + (ox0 - x0) * spp;
            std::memcpy(dst, src, size_t(ox1 - ox0) * spp * 2);
        }
    }
    return out;
}

std::array<double, 4> CSensorData::meanPerCFAPhase(const geomRect_t& r) const {
    checkInside(r);
    std::array<double, 4> sum{}, count{};
    for (int32_t y = r.origin.y; y < r.origin.y + r.size.height; ++y) {
        const uint16_t* p = row(uint32_t(y));
        for (int32_t x = r.origin.x; x < r.origin.x + r.size.width; ++x) {
            const uint16_t v = p[size_t(x) * mSamplesPerPixel];
            if (!v) continue;
            const int phase = (x & 1) | ((y & 1) << 1);
            sum[size_t(phase)] += v;
            count[size_t(phase)] += 1;
        }
    }
    std::array<double, 4> mean{};
    for (size_t i = 0; i < 4; ++i) mean[i] = count[i] ? sum[i] / count[i] : 0.0;
    return mean;
}

std::array<double, 4> CSensorData::robustStdDevPerCFAPhase(const geomRect_t& r, const std::array<double, 4>& means,
                                                           bool singlePrecision) const {
    checkInside(r);
    std::array<std::vector<double>, 4> dev;
    for (int32_t y = r.origin.y; y < r.origin.y + r.size.height; ++y) {
        const uint16_t* p = row(uint32_t(y));
        for (int32_t x = r.origin.x; x < r.origin.x + r.size.width; ++x) {
            const uint16_t v = p[size_t(x) * mSamplesPerPixel];
            if (!v) continue;
            const size_t phase = size_t((x & 1) | ((y & 1) << 1));
            dev[phase].push_back(std::fabs(double(v) - means[phase]));
        }
    }
    std::array<double, 4> out{};
    for (size_t i = 0; i < 4; ++i) {
        auto& d = dev[i];
        if (d.empty()) continue;
        const size_t mid = d.size() / 2;
        std::nth_element(d.begin(), d.begin() + long(mid), d.end());
        double median = d[mid];
        if (d.size() % 2 == 0) median = (median + *std::max_element(d.begin(), d.begin() + long(mid))) / 2;
        out[i] = 1.4826 * median;
        if (singlePrecision) out[i] = double(float(out[i]));
    }
    return out;
}

uint16_t CSensorData::maxGreenBelow(const std::array<uint32_t, 4>& greenSites, uint16_t limit) const {
    uint16_t best = 0;
    for (uint32_t y = 0; y < mHeight; ++y) {
        const uint16_t* p = row(y);
        for (uint32_t x = 0; x < mWidth; ++x) {
            if (!greenSites[(x & 1) | ((y & 1) << 1)]) continue;
            const uint16_t v = p[size_t(x) * mSamplesPerPixel];
            if (v < limit && v > best) best = v;
        }
    }
    return best;
}

bool CSensorData::stitch(uint32_t split) {
    if (split == 0) split = mWidth / 2;
    if (mSamplesPerPixel != 1 || split < 2 || split + 2 > mWidth || mHeight < 4) return false;
    struct Fit {
        double a, b;
    };
    std::array<Fit, 4> fits{};
    for (uint32_t phase = 0; phase < 4; ++phase) {
        const uint32_t px = phase & 1, py = phase >> 1;
        // Same-phase columns nearest the seam: right column cr (first of this parity at or after the split),
        // left column cl two before it.
        const uint32_t cr = split + ((split & 1) != px ? 1 : 0);
        if (cr >= mWidth || cr < 2) return false;
        const uint32_t cl = cr - 2;
        std::vector<double> a, b;
        for (uint32_t y = py; y < mHeight; y += 2) {
            a.push_back(row(y)[cr]);
            b.push_back(row(y)[cl]);
        }
        // Without spread in the samples the line is not determined.
        const auto [lo, hi] = std::minmax_element(a.begin(), a.end());
        if (a.size() < 2 || *hi - *lo < 2.0) return false;
        const int m = int(a.size()), n = 2, nrhs = 1;
        std::vector<double> A(size_t(m) * 2);
        for (int i = 0; i < m; ++i) {
            A[size_t(i)] = a[size_t(i)];
            A[size_t(m + i)] = 1.0;
        }
        int info = 0, lwork = -1;
        double query = 0;
        dgels_("N", &m, &n, &nrhs, A.data(), &m, b.data(), &m, &query, &lwork, &info);
        if (info != 0) return false;
        lwork = int(query);
        std::vector<double> work(size_t(std::max(lwork, 1)));
        dgels_("N", &m, &n, &nrhs, A.data(), &m, b.data(), &m, work.data(), &lwork, &info);
        if (info != 0 || !std::isfinite(b[0]) || !std::isfinite(b[1]) || b[0] < 0.5 || b[0] > 2.0) return false;
        fits[phase] = {b[0], b[1]};
    }
    for (uint32_t y = 0; y < mHeight; ++y) {
        uint16_t* p = row(y);
        for (uint32_t x = split; x < mWidth; ++x) {
            const Fit& f = fits[(x & 1) | ((y & 1) << 1)];
            const double v = std::nearbyint(f.a * p[x] + f.b);
            p[x] = uint16_t(std::clamp(v, 0.0, 65535.0));
        }
    }
    return true;
}

std::string CSensorData::digestString() const {
    sys::Sha256 sha;
    const size_t rowBytes = size_t(mWidth) * mSamplesPerPixel * 2;
    for (uint32_t y = 0; y < mHeight; ++y) sha.update(row(y), rowBytes);
    return digestForm(sha.finish());
}
