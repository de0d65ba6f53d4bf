// Fuzz target of the support archive reader: the bytes as a stored zip, read through a memory stream and
// through a mapped file, every entry of the directory read. Only CTelmoraException may leave the reader.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "core/CObject.h"
#include "core/CStream.h"
#include "core/CTelmoraException.h"
#include "platform/basekit/Basekit.h"
#include "support/CZipFile.h"

namespace {

template <typename Zip>
void readEntries(Zip& zip) {
    bk::Ref<bk::Array> names = zip.copyEntryNames();
    if (!names) return;
    for (bk::Object* name : *names) {
        try {
            if (CData* entry = zip.copyEntryData(bk::as<bk::String>(name))) {
                // Touch every byte the entry claims to have.
                volatile uint8_t sum = 0;
                const auto* bytes = static_cast<const uint8_t*>(entry->bytes());
                for (size_t i = 0; i < entry->length(); ++i) sum = uint8_t(sum + bytes[i]);
            }
        } catch (CTelmoraException* e) {
            delete e;
        }
    }
    // A name that is not in the directory.
    bk::Ref<bk::String> missing = bk::String::create("not-there.cam");
    try {
        (void)zip.copyEntryData(missing.get());
    } catch (CTelmoraException* e) {
        delete e;
    }
}

std::string temporaryPath() {
    static std::string path;
    if (path.empty()) {
        const char* dir = getenv("TMPDIR");
        path = std::string(dir && *dir ? dir : "/tmp") + "/fuzz-zip-" + std::to_string(getpid()) + ".assets";
    }
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    CScopedAutoreleasePool pool;
    bk::AutoreleasePool valuePool;
    try {
        CStreamRef stream = CStream::createForMemory(data, safeuint32(uint64_t(size)));
        std::shared_ptr<CZipFile> zip = CZipFile::create(stream);
        readEntries(*zip);
    } catch (CTelmoraException* e) {
        delete e;
    }

    const std::string path = temporaryPath();
    if (FILE* f = fopen(path.c_str(), "wb")) {
        const bool written = fwrite(data, 1, size, f) == size;
        fclose(f);
        if (written) {
            try {
                if (CMappedZipFile* zip = CMappedZipFile::createWithPath(path.c_str())) readEntries(*zip);
            } catch (CTelmoraException* e) {
                delete e;
            }
        }
        unlink(path.c_str());
    }
    return 0;
}
