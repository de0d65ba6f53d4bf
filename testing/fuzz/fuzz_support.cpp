// Fuzz target of the camera support database over an archive of records. The input is a property list
// whose root dictionary maps entry names to records: each becomes "<name>.cam" (and, for names ending in
// ".ln", a lens entry as it stands) in a stored archive of a temporary support bundle. Every name is then
// looked up (alias chains and cycles included), made a camera plug-in whose methods and class are read,
// and both supported-camera lists are built. Only null answers or CTelmoraException may come of it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/CObject.h"
#include "core/CTelmoraException.h"
#include "platform/basekit/Basekit.h"
#include "platform/basekit/PropertyList.h"
#include "support/CCameraPlugin.h"
#include "support/CTelmoraSupport.h"
#include "support/tests/ZipWriter.h"

namespace {

// A support bundle in a temporary folder, made once per process.
const std::string& bundlePath() {
    static const std::string path = [] {
        const char* tmp = getenv("TMPDIR");
        std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-support-XXXXXX";
        if (!mkdtemp(dir.data())) abort();
        const std::string bundle = dir + "/TelmoraSupport.bundle";
        mkdir(bundle.c_str(), 0755);
        mkdir((bundle + "/Resources").c_str(), 0755);
        writeFile(bundle + "/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>BKBundleShortVersionString</key><string>1.0</string></dict></plist>\n");
        static std::string removed;
        removed = dir;
        atexit([] {
            const std::string b = removed + "/TelmoraSupport.bundle";
            unlink((b + "/Resources/PlugIns.assets").c_str());
            unlink((b + "/Info.plist").c_str());
            rmdir((b + "/Resources").c_str());
            rmdir(b.c_str());
            rmdir(removed.c_str());
        });
        return bundle;
    }();
    return path;
}

template <typename Fn>
void guarded(Fn&& fn) {
    try {
        fn();
    } catch (CTelmoraException* e) {
        delete e;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    CScopedAutoreleasePool pool;
    bk::AutoreleasePool valuePool;
    bk::Ref<bk::Object> root = bk::propertyListCreateWithBytes(data, size, bk::PropertyListMutability::Immutable, nullptr);
    bk::Dictionary* records = bk::as<bk::Dictionary>(root.get());
    if (!records || records->count() > 64) return 0;

    std::vector<testZipEntry_s> entries;
    std::vector<bk::Ref<bk::String>> names;
    bool ok = true;
    records->forEachObject([&](bk::Object* key, bk::Object* value) {
        bk::String* name = bk::as<bk::String>(key);
        if (!name || name->empty() || name->utf8().size() > 200) return true;
        bk::Ref<bk::Data> xml = bk::propertyListCreateXMLData(value, nullptr);
        if (!xml) {
            ok = false;
            return false;
        }
        const std::string text(reinterpret_cast<const char*>(xml->bytes()), xml->length());
        const bool lens = name->hasSuffix(".ln");
        entries.push_back({lens ? name->utf8() : name->utf8() + ".cam", text});
        names.push_back(bk::retained(name));
        return true;
    });
    if (!ok) return 0;
    writeFile(bundlePath() + "/Resources/PlugIns.assets", writeTestZip(entries));

    bk::Ref<bk::URL> url = bk::URL::createWithFileSystemPath(bundlePath(), true);
    CTelmoraSupportBundle bundle(url.get());
    for (const bk::Ref<bk::String>& name : names) {
        guarded([&] {
            bk::Ref<bk::Dictionary> record = bundle.pluginDictWithKey(name.get());
            if (record) {
                CCameraPlugin* plugin = CCameraPlugin::create(name.get(), record.get());
                guarded([&] { plugin->supportedMethods(); });
                guarded([&] { plugin->rawImageClassName(); });
                guarded([&] { plugin->isSupportedByThisVersion(); });
                guarded([&] { plugin->rawPropertiesDictionary(); });
            }
        });
        guarded([&] {
            if (name->hasSuffix(".ln")) {
                const std::string stem = name->utf8().substr(0, name->utf8().size() - 3);
                bk::Ref<bk::String> key = bk::String::create(stem);
                if (key) bundle.lensDictWithKey(key.get());
            }
        });
    }
    guarded([&] { bundle.createSupportedCameraList(0); });
    guarded([&] { bundle.createSupportedCameraList(1); });
    return 0;
}
