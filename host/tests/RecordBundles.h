#pragma once
// A copy of the build's plug-in bundle beside a support bundle of the test's own: its archive holds the
// generic DNG record and the test's camera records. The telmora command pointed at the copy
// (TELMORA_BUNDLE) finds the support bundle beside it, as an installed plug-in does, so it opens cameras
// the shipped archive does not hold. Nothing is installed and the build's bundles are not touched.

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/basekit/Collections.h"
#include "platform/basekit/PropertyList.h"
#include "support/tests/ZipWriter.h"
#include "testing/Tools.h"

namespace telmora::host {

using CameraRecords = std::vector<std::pair<std::string, bk::Ref<bk::Dictionary>>>;

class RecordBundles {
public:
    // Makes both bundles in dir (an empty folder) with the records by camera key; false with the reason
    // when the command or the plug-in is not built or a record cannot be written.
    bool make(const std::filesystem::path& dir, const CameraRecords& records, std::string* error) {
        namespace fs = std::filesystem;
        const fs::path build(TELMORA_BUILD_DIR);
        if (!fs::exists(build / "telmora") || !fs::exists(build / "Telmora.bundle" / "libtelmora.so")) {
            *error = "the telmora command or the plug-in is not built";
            return false;
        }
        std::error_code failed;
        mBundle = dir / "Telmora.bundle";
        fs::copy(build / "Telmora.bundle", mBundle, fs::copy_options::recursive, failed);
        const fs::path support = dir / "TelmoraSupport.bundle";
        fs::create_directories(support / "Resources", failed);
        if (!failed && fs::exists(build / "TelmoraSupport.bundle" / "Info.plist"))
            fs::copy_file(build / "TelmoraSupport.bundle" / "Info.plist", support / "Info.plist", failed);
        if (failed) {
            *error = "cannot copy the bundles: " + failed.message();
            return false;
        }
        std::vector<testZipEntry_s> entries;
        std::ifstream generic(fs::path(TELMORA_SOURCE_DIR) / "resources/support/cameras/dng.adobe.generic.cam",
                              std::ios::binary);
        std::stringstream text;
        text << generic.rdbuf();
        entries.push_back({"dng.adobe.generic.cam", text.str()});
        for (const auto& [key, record] : records) {
            bk::Ref<bk::Data> xml = bk::propertyListCreateXMLData(record.get(), nullptr);
            if (!xml) {
                *error = "the record of " + key + " cannot be written";
                return false;
            }
            std::string name = key + ".cam";
            for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
            entries.push_back({name, std::string(reinterpret_cast<const char*>(xml->bytes()), xml->length())});
        }
        const std::string archive = writeTestZip(entries);
        std::ofstream(support / "Resources" / "PlugIns.assets", std::ios::binary)
            .write(archive.data(), std::streamsize(archive.size()));
        return true;
    }

    // `telmora convert OPTIONS IN -o OUT` with the copy, after the environment assignments (may be empty);
    // its messages in *messages.
    bool convert(const std::filesystem::path& in, const std::filesystem::path& out, const std::string& options,
                 std::string* messages, const std::string& environment = "") const {
        return convertWithBundle(mBundle, in, out, options, messages, environment);
    }

    // The same with the plug-in bundle given.
    static bool convertWithBundle(const std::filesystem::path& bundle, const std::filesystem::path& in,
                                  const std::filesystem::path& out, const std::string& options, std::string* messages,
                                  const std::string& environment = "") {
        using telmora::testing::quoted;
        return telmora::testing::capture(
            "env " + environment + " TELMORA_BUNDLE=" + quoted(bundle.string()) + " " +
                quoted((std::filesystem::path(TELMORA_BUILD_DIR) / "telmora").string()) + " convert --overwrite " + options + " " +
                quoted(in.string()) + " -o " + quoted(out.string()) + " 2>&1",
            messages);
    }

private:
    std::filesystem::path mBundle;
};

// A record that takes everything from the generic DNG record, with the given top-level parts replacing
// its own.
inline bk::Ref<bk::Dictionary> genericAlias(
    std::initializer_list<std::pair<const char*, const bk::Object*>> parts = {}) {
    bk::Ref<bk::MutableDictionary> record = bk::MutableDictionary::create();
    record->setValue("alias", bk::String::create("dng.adobe.generic"));
    for (const auto& [key, value] : parts) record->setValue(key, value);
    return record;
}

}  // namespace telmora::host
