// A whole-process timing subject: opens an ARW or PEF through its family's raw image (the camera record
// of its key made in memory), decodes its sensor data and writes the samples as a 16-bit grey TIFF. With
// "write KIND OUT" it writes the 24 MP benchmark file KIND (arw2 or pef) instead.
// Usage: bench_sony_pentax_decode INPUT OUTPUT.tiff | bench_sony_pentax_decode write arw2|pef OUT

#include "bench/RawFileSubject.h"
#include "bench/SonyPentaxBenchFiles.h"

int main(int argc, char** argv) {
    return runRawFileSubject(argc, argv, "arw", makerbench::benchFile, makerbench::installBenchRecords);
}
