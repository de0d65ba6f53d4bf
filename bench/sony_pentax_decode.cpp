// A whole-process timing subject: opens an ARW or PEF through its family's raw image (the camera record
// of its key made in memory), decodes its sensor data and writes the samples as a 16-bit grey TIFF. With
// "write KIND OUT" it writes the 24 MP benchmark file KIND (arw2 or pef) instead.
// Usage: bench_sony_pentax_decode INPUT OUTPUT.tiff | bench_sony_pentax_decode write arw2|pef OUT

#include <cstring>
#include <fstream>

#include "bench/Grey16Tiff.h"
#include "bench/SonyPentaxBenchFiles.h"

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "write") == 0) {
        const std::vector<uint8_t> bytes = makerbench::benchFile(argv[2]);
        std::ofstream out(argv[3], std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return out ? 0 : 1;
    }
    return runGrey16Subject(argc, argv, "arw", [](const char* path) {
        makerbench::installBenchRecords();
        bk::Ref<bk::MutableDictionary> properties = bk::MutableDictionary::create();
        CRawImage* raw =
            createRawImageFromStream(CStream::createForPath(path), nullptr, CMethodRef(), false, properties.get(), nullptr);
        if (!raw) throwTelmoraException();
        return raw->unpaddedSensorData();
    });
}
