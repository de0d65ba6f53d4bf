// A whole-process timing subject: opens an RW2 or ORF through its family's raw image (the camera record of
// its key made in memory), decodes its sensor data and writes the samples as a 16-bit grey TIFF. With
// "write KIND OUT" it writes the benchmark file KIND (lx3 or e410) instead.
// Usage: bench_olympus_panasonic_decode INPUT OUTPUT.tiff | bench_olympus_panasonic_decode write lx3|e410 OUT

#include <cstring>
#include <fstream>

#include "bench/Grey16Tiff.h"
#include "bench/OlympusPanasonicBenchFiles.h"
#include "makers/olympus/CRawImageOlympus.h"
#include "makers/panasonic/CRawImageLeicaPanasonic.h"

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "write") == 0) {
        const std::vector<uint8_t> bytes = makerbench::olympusPanasonicBenchFile(argv[2]);
        std::ofstream out(argv[3], std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return out ? 0 : 1;
    }
    return runGrey16Subject(argc, argv, "raw", [](const char* path) {
        makerbench::installOlympusPanasonicBenchRecords();
        installOlympusFamily();
        installPanasonicFamily();
        bk::Ref<bk::MutableDictionary> properties = bk::MutableDictionary::create();
        CRawImage* raw =
            createRawImageFromStream(CStream::createForPath(path), nullptr, CMethodRef(), false, properties.get(), nullptr);
        if (!raw) throwTelmoraException();
        return raw->unpaddedSensorData();
    });
}
