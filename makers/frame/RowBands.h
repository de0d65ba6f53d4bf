#pragma once
// Runs a function over bands of rows in parallel: fn(firstRow, endRow) for consecutive bands covering
// 0..rows-1. The bands must not depend on one another.

#include <cstdint>

#include "core/ParallelFor.h"

template <typename Fn>
void forRowBands(uint32_t rows, const Fn& fn, uint32_t rowsPerBand = 64) {
    struct job_s {
        const Fn* fn;
        uint32_t rows, rowsPerBand;
    } job{&fn, rows, rowsPerBand};
    const uint32_t bands = (rows + rowsPerBand - 1) / rowsPerBand;
    if (bands <= 1) {
        if (rows) fn(0u, rows);
        return;
    }
    parallelFor(
        [](parallelTask_s* task) {
            const auto* j = static_cast<const job_s*>(task->userContext);
            const uint32_t first = task->index * j->rowsPerBand;
            const uint32_t end = first + j->rowsPerBand < j->rows ? first + j->rowsPerBand : j->rows;
            (*j->fn)(first, end);
        },
        int32_t(bands), &job, nullptr, nullptr);
}
