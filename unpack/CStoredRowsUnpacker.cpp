#include "unpack/CStoredRowsUnpacker.h"

#include <algorithm>

#include "core/ParallelFor.h"

namespace {

// Rows of a run read at once: about 4 MB, a buffer that stays in the caches.
constexpr uint64_t kBatchBytes = uint64_t(4) << 20;

}  // namespace

std::vector<CStoredRowsUnpacker::storedRowRun_s> CStoredRowsUnpacker::fieldRuns(uint64_t offset, uint64_t limit,
                                                                                uint64_t rowBytes, uint32_t skip,
                                                                                uint32_t fields, uint64_t gap,
                                                                                uint32_t firstColumn,
                                                                                uint32_t columns) const {
    const uint32_t height = sensorSize().height;
    const safeuint64 pitch = safeuint64(rowBytes) + skip;
    if (fields != 2 || height < 2) return {{offset, pitch.value(), rowBytes, limit, height, 0, 1, firstColumn, columns}};
    const uint32_t evenRows = (height + 1) / 2;
    // The first field ends after its last row's bytes (its skip bytes included).
    const safeuint64 secondField = safeuint64(offset) + pitch * evenRows + gap;
    return {{offset, pitch.value(), rowBytes, limit, evenRows, 0, 2, firstColumn, columns},
            {secondField.value(), pitch.value(), rowBytes, limit, height / 2, 1, 2, firstColumn, columns}};
}

std::vector<CStoredRowsUnpacker::storedRowRun_s> CStoredRowsUnpacker::blockRuns(uint32_t secondBlock,
                                                                                uint64_t (*rowBytes)(uint32_t),
                                                                                uint32_t skip, uint32_t fields) const {
    const uint32_t width = sensorSize().width;
    if (!secondBlock) return fieldRuns(dataOffset(), dataEnd(), rowBytes(width), skip, fields, 0, 0, width);
    const uint32_t left = width / 2;
    std::vector<storedRowRun_s> runs = fieldRuns(dataOffset(), dataEnd(), rowBytes(left), skip, fields, 0, 0, left);
    const uint64_t streamEnd = stream() ? stream()->size().value() : 0;
    for (const storedRowRun_s& run :
         fieldRuns(secondBlock, streamEnd, rowBytes(width - left), skip, fields, 0, left, width - left))
        runs.push_back(run);
    return runs;
}

void CStoredRowsUnpacker::checkParameters() {
    if (samplesPerPixel() != outputSamplesPerPixel()) throwTelmoraException();
    mRuns = storedRowRuns();
    const unpackSize_s size = sensorSize();
    for (const storedRowRun_s& run : mRuns) {
        if (run.rows == 0) continue;
        if (run.firstRow + uint64_t(run.rows - 1) * run.rowStep >= size.height ||
            uint64_t(run.firstColumn) + run.columns > size.width || run.rowBytes > run.pitch)
            throwTelmoraException();
        const safeuint64 end = safeuint64(run.offset) + safeuint64(run.pitch) * (run.rows - 1) + run.rowBytes;
        if (end.value() > run.limit) throwTelmoraException();  // the data end before the image does
        // Stream offsets are signed 32-bit.
        if (end.value() > uint64_t(INT32_MAX)) throwTelmoraException();
    }
}

void CStoredRowsUnpacker::unpack() {
    const auto& st = stream();
    if (!st) throwTelmoraException();
    uint16_t* pixels = unpackedPixels();
    const size_t stride = unpackedRowStride();

    struct Job {
        const CStoredRowsUnpacker* self;
        const storedRowRun_s* run;
        const uint8_t* bytes;  // the batch, from its first row
        uint32_t first;        // stored row of the batch's first row
        uint32_t count;        // rows in the batch
        uint32_t bands;
        uint16_t* pixels;
        size_t stride;
    } job{this, nullptr, nullptr, 0, 0, 1, pixels, stride};
    auto work = [](parallelTask_s* task) {
        const Job& j = *static_cast<const Job*>(task->userContext);
        const uint32_t begin = uint32_t(uint64_t(j.count) * task->index / j.bands);
        const uint32_t end = uint32_t(uint64_t(j.count) * (task->index + 1) / j.bands);
        std::vector<uint8_t> scratch;
        for (uint32_t r = begin; r < end; ++r) {
            const uint32_t s = j.first + r;
            uint16_t* out = j.pixels + size_t(j.run->firstRow + size_t(s) * j.run->rowStep) * j.stride +
                            size_t(j.run->firstColumn) * j.self->outputSamplesPerPixel();
            j.self->decodeRow(j.bytes + size_t(r) * j.run->pitch, out, j.run->columns, scratch);
        }
    };

    std::vector<uint8_t> buffer;
    for (const storedRowRun_s& run : mRuns) {
        if (run.rows == 0 || run.columns == 0) continue;
        // Rows as long as whole output rows, one after another, are read into the output itself.
        const bool inPlace = decodesInPlace() && run.firstColumn == 0 && run.columns == sensorSize().width &&
                             run.rowStep == 1 && run.pitch == run.rowBytes && run.rowBytes == stride * 2;
        const uint32_t batchRows = uint32_t(std::clamp<uint64_t>(kBatchBytes / std::max<uint64_t>(run.pitch, 1), 1, run.rows));
        for (uint32_t first = 0; first < run.rows; first += batchRows) {
            const uint32_t count = std::min(batchRows, run.rows - first);
            const uint64_t bytes = run.pitch * (count - 1) + run.rowBytes;
            uint8_t* target = reinterpret_cast<uint8_t*>(pixels + size_t(run.firstRow + first) * stride);
            if (!inPlace) {
                if (buffer.size() < bytes) buffer.resize(size_t(bytes));
                target = buffer.data();
            }
            const safeint32 at = safeint32(run.offset + run.pitch * first);
            const safeuint32 length = safeuint32(bytes);
            if (st->readAt(target, at, length, target, length).value() != length.value()) throwTelmoraException();
            job.run = &run;
            job.bytes = target;
            job.first = first;
            job.count = count;
            job.bands = std::min<uint32_t>(availableCPUCount(), count);
            parallelFor(work, int32_t(job.bands), &job, nullptr, nullptr);
        }
    }
    finishUnpack();
}
