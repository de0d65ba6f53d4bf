#pragma once
// Files opened in process through the records the build packs (TelmoraSupport.bundle of the build folder)
// and the plug-in's own "unsupported" record, as the plug-in opens them.

#include <string>
#include <vector>

#include "core/CObject.h"
#include "core/CStream.h"
#include "rawimage/CRawImage.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "support/CTelmoraSupport.h"

namespace telmora::testing {

// The record of a key from the build's support bundle; "unsupported" from the plug-in bundle's resource.
inline CCameraPlugin* builtRecord(const std::string& buildDir, const std::string& key) {
    bk::Ref<bk::String> k = bk::String::create(key);
    if (key != "unsupported") return CTelmoraSupport::shared()->cameraPluginForKey(k.get());
    static bk::Dictionary* unsupported = [&] {
        bk::Ref<bk::URL> url =
            bk::URL::createWithFileSystemPath(buildDir + "/Telmora.bundle/Resources/unsupported.camera", false);
        bk::Ref<bk::Object> root = bk::propertyListCreateWithFile(url.get(), bk::PropertyListMutability::Immutable, nullptr);
        bk::Dictionary* d = bk::as<bk::Dictionary>(root.get());
        return d ? bk::retained(d).detach() : nullptr;
    }();
    return unsupported ? CCameraPlugin::create(k.get(), unsupported) : nullptr;
}

// Makes the build's records the raw images' records (until useNoBuiltRecords).
inline void useBuiltRecords(const std::string& buildDir) {
    bk::Ref<bk::URL> url = bk::URL::createWithFileSystemPath(buildDir + "/TelmoraSupport.bundle", true);
    CTelmoraSupport::shared()->setBundle(std::make_shared<CTelmoraSupportBundle>(url.get()));
    installRawImageCreation();
    setCameraPluginLookup([buildDir](const std::string& key) { return builtRecord(buildDir, key); });
}

inline void useNoBuiltRecords() {
    setCameraPluginLookup(nullptr);
    CTelmoraSupport::shared()->setBundle(nullptr);
}

// A file's bytes and the raw image opened from them (null when no parser takes them). Opening may throw
// CTelmoraException; the bytes must outlive the raw image.
struct OpenedSample {
    std::vector<uint8_t> bytes;
    CStreamRef stream;
    bk::Ref<bk::MutableDictionary> properties = bk::MutableDictionary::create();
    CRawImage* raw = nullptr;

    void open(std::vector<uint8_t> fileBytes) {
        bytes = std::move(fileBytes);
        stream = CStream::createForMemory(bytes.data(), safeuint32(uint64_t(bytes.size())));
        raw = createRawImageFromStream(stream, nullptr, CMethodRef(), false, properties.get(), nullptr);
    }
};

}  // namespace telmora::testing
