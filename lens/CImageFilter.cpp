#include "lens/CImageFilter.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <numbers>

#include "core/CData.h"
#include "core/CObject.h"
#include "core/CTelmoraException.h"
#include "core/ParallelFor.h"
#include "core/SafeInt.h"
#include "platform/basekit/Values.h"

bool isLensCorrectionEnabled() {
    const char* value = std::getenv("TELMORA_LENSCORRECTION");
    return !(value && std::strcmp(value, "0") == 0);
}

double lanczos2Weight(double x) {
    const double a = std::fabs(x);
    if (a < 0.00001) return 1.0;
    if (a > 2.0) return 0.0;
    constexpr double pi = std::numbers::pi;
    return 2.0 * std::sin(pi * a) * std::sin(pi * a / 2.0) / (pi * pi * a * a);
}

const lanczos2Row* lanczos2KernelTable() {
    static lanczos2Row table[256];
    static std::once_flag once;
    std::call_once(once, [] {
        for (int i = 0; i < 256; ++i) {
            const double t = double(i) / 255.0;
            const double l[4] = {lanczos2Weight(t - 2.0), lanczos2Weight(t - 1.0), lanczos2Weight(t),
                                 lanczos2Weight(t + 1.0)};
            const double scale = 16384.0 / (l[0] + l[1] + l[2] + l[3]);
            for (int k = 0; k < 4; ++k) table[i][k] = int64_t(std::round(l[k] * scale));
        }
    });
    return table;
}

namespace {

// The copy of the block in chunks over the work queues, so that its pages are touched in parallel too.
struct copyJob_s {
    uint8_t* destination;
    const uint8_t* source;
    size_t length;
};
constexpr int32_t kCopyChunks = 16;

void copyChunkTask(parallelTask_s* task) {
    const auto* job = static_cast<const copyJob_s*>(task->userContext);
    const size_t chunk = (job->length + kCopyChunks - 1) / kCopyChunks;
    const size_t begin = std::min(job->length, size_t(task->index) * chunk);
    const size_t end = std::min(job->length, begin + chunk);
    if (end > begin) std::memcpy(job->destination + begin, job->source + begin, end - begin);
}

void resampleQuadrantTask(parallelTask_s* task) {
    auto* model = static_cast<CImageFilter*>(task->userContext);
    if (model->bitsPerSample() == 8) model->resampleQuadrant8(task->index);
    else model->resampleQuadrant16(task->index);
}

}  // namespace

void CImageFilter::splitPoint(double& cx, double& cy) const {
    cx = double(mImageSize.width) / 2.0;
    cy = double(mImageSize.height) / 2.0;
}

void CImageFilter::apply(void* pixels, size_t rowBytes, const lensImageSize_s* size, size_t bitsPerSample) {
    if (!isLensCorrectionEnabled()) return;
    lanczos2KernelTable();
    prepareBeforeDepthCheck();
    if (bitsPerSample != 8 && bitsPerSample != 16) throwTelmoraException();
    if (!size) throwTelmoraException();
    const lensImageSize_s block = *size;
    const size_t bytesPerSample = bitsPerSample / 8;
    // Every row must hold its pixels, and 16-bit samples must be aligned.
    if (safeuint64(block.width) * 3u * bytesPerSample > safeuint64(rowBytes)) throwTelmoraException();
    if (bytesPerSample == 2 && (rowBytes % 2 != 0 || reinterpret_cast<uintptr_t>(pixels) % 2 != 0))
        throwTelmoraException();
    const safeuint32 length(safeuint64(block.height) * safeuint64(rowBytes));
    if (length.value() != 0 && !pixels) throwTelmoraException();

    // The copy lives until the parts are done.
    CScopedAutoreleasePool pool;
    void* copy = CData::allocBytes(length);
    copyJob_s job{static_cast<uint8_t*>(copy), static_cast<const uint8_t*>(pixels), length.value()};
    if (job.length >= (1u << 20)) parallelFor(copyChunkTask, kCopyChunks, &job, nullptr, nullptr);
    else if (job.length != 0) std::memcpy(copy, pixels, job.length);
    mSourcePixels = static_cast<const uint8_t*>(copy);
    mDestinationPixels = static_cast<uint8_t*>(pixels);
    mImageSize = block;
    mRowBytes = rowBytes;
    mBitsPerSample = bitsPerSample;
    prepareAfterFieldsSet();
    parallelFor(resampleQuadrantTask, 4, this, nullptr, nullptr);
    mSourcePixels = nullptr;
}

void CImageFilter::describe(bk::MutableDictionary* dictionary) { describeImageFields(dictionary); }

void CImageFilter::describeImageFields(bk::MutableDictionary* dictionary) const {
    lensdescribe::setSize(dictionary, "mImageSize", mImageSize);
    lensdescribe::setInt(dictionary, "mRowBytes", int64_t(mRowBytes));
    lensdescribe::setInt(dictionary, "mBitsPerSample", int64_t(mBitsPerSample));
}

namespace lensdescribe {

std::string doubleText(double value) {
    char text[96];
    std::snprintf(text, sizeof text, "%af\t// %g", value, value);
    return text;
}

void setDouble(bk::MutableDictionary* dictionary, const std::string& key, double value) {
    dictionary->setValue(key, bk::String::create(doubleText(value)));
}

void setInt(bk::MutableDictionary* dictionary, const std::string& key, int64_t value) {
    if (value >= INT32_MIN && value <= INT32_MAX) dictionary->setValue(key, bk::Number::create(int32_t(value)));
    else dictionary->setValue(key, bk::Number::create(value));
}

void setSize(bk::MutableDictionary* dictionary, const std::string& name, const lensImageSize_s& size) {
    setInt(dictionary, name + ".width", int64_t(size.width));
    setInt(dictionary, name + ".height", int64_t(size.height));
}

void setTable(bk::MutableDictionary* dictionary, const char* format, const std::vector<double>& values) {
    for (size_t i = 0; i < values.size(); ++i) {
        char key[96];
        std::snprintf(key, sizeof key, format, i);
        setDouble(dictionary, key, values[i]);
    }
}

}  // namespace lensdescribe
