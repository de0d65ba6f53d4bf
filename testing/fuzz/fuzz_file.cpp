// Fuzzes whole files through the plug-in as a host opens them: the built bundle is loaded once, each input
// is a file whose extension is picked by its last byte; the record is chosen by extension and header
// match, its full-image entry fills the properties, the sensor data comes in one block, a small image is
// rendered at the method picked by the byte before, and the thumbnail entry runs. A file may be refused;
// nothing may crash, leak or hang.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/CObject.h"
#include "host/HostPlugin.h"
#include "host/HostSession.h"
#include "host/ImageSource.h"
#include "platform/basekit/Collections.h"
#include "platform/sorvex/Sorvex.h"

namespace {

using namespace telmora::host;

// Rendering costs per pixel: larger images stop at their properties and sensor data.
constexpr uint64_t kMaxRenderedPixels = 96 * 96;
constexpr uint64_t kMaxSensorPixels = 1u << 20;
// The byte before last picks the method, the last the extension (make-seeds.py writes the same tables).
const char* const kMethods[] = {"0", "1", "2", "3", "5", "8", "best"};
const char* const kFileExtensions[] = {"3fr", "arw", "cr2", "crw", "dcr", "dng", "dxo", "erf", "fff", "iiq", "mos", "mrw",
                                       "nef", "nrw", "orf", "pef", "raf", "raw", "rw2", "rwl", "sr2", "srf", "srw", "tif"};

const LoadedPlugin& plugin() {
    static const LoadedPlugin* const p = [] {
        auto* made = new LoadedPlugin;
        std::string error;
        if (!made->load(&error)) {
            std::fprintf(stderr, "fuzz_file: %s\n", error.c_str());
            std::abort();
        }
        return made;
    }();
    return *p;
}

bool open(const imagePluginRecord_s* record, const uint8_t* bytes, size_t length, bk::Dictionary* options,
          RequestKind kind, uint64_t maxPixelSize, ReadSessionHolder* session, std::unique_ptr<HostPluginHandle>* handle) {
    *session = ReadSessionHolder(createMemoryReadSession(bytes, length));
    *handle = std::make_unique<HostPluginHandle>(session->get(), options);
    std::string error;
    return runRecordEntry(record, **handle, kind, maxPixelSize, &error);
}

// The full-image entry with the options, then the whole image in one request when it has at most
// maxPixels pixels.
void openAndTakeImage(const imagePluginRecord_s* record, const uint8_t* bytes, size_t length, bk::Dictionary* options,
                      uint64_t maxPixels) {
    ReadSessionHolder session;
    std::unique_ptr<HostPluginHandle> handle;
    if (!open(record, bytes, length, options, RequestKind::FullImage, 0, &session, &handle) || !handle->hasBlockProc())
        return;
    const imageProviderInfo_s& info = handle->providerInfo();
    if (info.width == 0 || info.height == 0 || uint64_t(info.width) * info.height > maxPixels) return;
    HostImage image;
    std::string error;
    consumeWholeImage(*handle, 0, &image, &error);
}

void fuzzFile(const uint8_t* bytes, size_t length, const std::string& extension, const char* method) {
    const LoadedPlugin& p = plugin();
    const imagePluginRecord_s* record =
        chooseRecord(p.records(), extension, bytes, std::min<size_t>(length, p.headerLength()));
    if (!record) return;
    bk::Ref<bk::String> version = bk::String::create(method);
    bk::Ref<bk::Dictionary> rendered = bk::Dictionary::create({{kSXImageSourceShouldUseMethodVersion, version.get()}});
    openAndTakeImage(record, bytes, length, rendered.get(), kMaxRenderedPixels);
    bk::Ref<bk::Dictionary> sensor = bk::Dictionary::create({{kSXImageSourceAltMode, bk::Boolean::trueValue()}});
    openAndTakeImage(record, bytes, length, sensor.get(), kMaxSensorPixels);
    ReadSessionHolder session;
    std::unique_ptr<HostPluginHandle> handle;
    open(record, bytes, length, nullptr, RequestKind::Thumbnail, 160, &session, &handle);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    plugin();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const std::string extension = kFileExtensions[data[size - 1] % std::size(kFileExtensions)];
    const char* method = kMethods[data[size - 2] % std::size(kMethods)];
    bk::AutoreleasePool values;
    CScopedAutoreleasePool pool;
    fuzzFile(data, size - 2, extension, method);
    return 0;
}
