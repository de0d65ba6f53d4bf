#pragma once
// The main of the whole-process decode subjects: "write KIND OUT" writes the benchmark file KIND (when the
// subject has a writer); "INPUT OUTPUT.tiff" installs the subject's records, opens INPUT as a raw image and
// writes its decoded sensor data as a 16-bit grey TIFF.

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/Grey16Tiff.h"
#include "rawimage/RawImageCreation.h"

template <typename Write, typename Install>
int runRawFileSubject(int argc, char** argv, const char* inputKind, const Write& benchFile, const Install& install) {
    if constexpr (!std::is_same_v<Write, std::nullptr_t>) {
        if (argc == 4 && std::strcmp(argv[1], "write") == 0) {
            const std::vector<uint8_t> bytes = benchFile(std::string(argv[2]));
            std::ofstream out(argv[3], std::ios::binary);
            out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
            return out ? 0 : 1;
        }
    }
    return runGrey16Subject(argc, argv, inputKind, [&](const char* path) {
        install();
        bk::Ref<bk::MutableDictionary> properties = bk::MutableDictionary::create();
        CRawImage* raw =
            createRawImageFromStream(CStream::createForPath(path), nullptr, CMethodRef(), false, properties.get(), nullptr);
        if (!raw) throwTelmoraException();
        return raw->unpaddedSensorData();
    });
}
