// A whole-process timing subject: opens an RW2 or ORF through its family's raw image (the camera record of
// its key made in memory), decodes its sensor data and writes the samples as a 16-bit grey TIFF. With
// "write KIND OUT" it writes the benchmark file KIND (lx3 or e410) instead.
// Usage: bench_olympus_panasonic_decode INPUT OUTPUT.tiff | bench_olympus_panasonic_decode write lx3|e410 OUT

#include "bench/RawFileSubject.h"
#include "bench/OlympusPanasonicBenchFiles.h"
#include "makers/olympus/CRawImageOlympus.h"
#include "makers/panasonic/CRawImageLeicaPanasonic.h"

int main(int argc, char** argv) {
    return runRawFileSubject(argc, argv, "raw", makerbench::olympusPanasonicBenchFile, [] {
        makerbench::installOlympusPanasonicBenchRecords();
        installOlympusFamily();
        installPanasonicFamily();
    });
}
