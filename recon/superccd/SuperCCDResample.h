#pragma once
// Resamplers of the Super CCD engines' intermediate RGB images into the block: a fixed 7:5 reduction of
// 16-bit RGB by a separable five-phase filter with Q14 taps (bands of destination rows on worker threads),
// and an area average of 8-bit RGB at the ratio of the widths.

#include <cstdint>

#include <pthread.h>

// One band of the threaded 16-bit resampling.
struct superCCDResampleBand_s {
    uint64_t columns;      // window columns
    uint64_t sourceRows;   // rows of the band from its window origin; later rows repeat the last one
    const uint8_t* origin;  // the band's first window sample
    uint64_t sourceRowBytes;
    uint64_t destinationWidth;
    uint64_t destinationRows;
    uint8_t* destination;
    uint64_t destinationRowBytes;
    pthread_t thread;
    int32_t result;
};

// 1 when every band was written; 0 for a geometry the window does not fit (nothing written) or when a
// band could not get its scratch (that band's rows are not written).
int32_t superCCDResample16(uint64_t srcW, uint64_t srcH, const uint16_t* source, uint64_t srcRowBytes, uint64_t dstW,
                           uint64_t dstH, uint16_t* destination, uint64_t dstRowBytes);
// 1, or 0 for a geometry it cannot average or missing scratch (nothing written).
int32_t superCCDResample8(uint64_t srcW, uint64_t srcH, const uint8_t* source, uint64_t srcRowBytes, uint64_t dstW,
                          uint64_t dstH, uint8_t* destination, uint64_t dstRowBytes);

// The whole-image routines of one band (portable and SSE2, same results) and their thread bodies.
int32_t superCCDResampleScalar16(uint64_t columns, uint64_t sourceRows, const uint8_t* origin, uint64_t srcRowBytes,
                                 uint64_t dstW, uint64_t dstRows, uint8_t* destination, uint64_t dstRowBytes);
int32_t superCCDResampleSSE16(uint64_t columns, uint64_t sourceRows, const uint8_t* origin, uint64_t srcRowBytes,
                              uint64_t dstW, uint64_t dstRows, uint8_t* destination, uint64_t dstRowBytes);
void* superCCDResampleBand16(void* band);
void* superCCDResampleBandSSE16(void* band);
// The horizontal pass: the window row of 32-bit vertical sums into dstW pixels.
void superCCDResampleRows16(uint8_t* destination, const int32_t* accumulator, uint64_t dstW);
void superCCDResampleRowsSSE16(uint8_t* destination, const int32_t* accumulator, uint64_t dstW);
// One 8-bit row averaged from srcW pixels into dstW.
void superCCDResampleRows8(uint64_t srcW, const uint8_t* source, uint64_t dstW, uint8_t* destination);

// The 7:5 window of a destination size inside a source size: its columns and its origin row and column
// (negative when the source is too small).
struct superCCDResampleWindow_s {
    uint64_t columns;
    int64_t row, column;
};
superCCDResampleWindow_s superCCDResampleWindow(uint64_t srcW, uint64_t srcH, uint64_t dstW, uint64_t dstH);
