#pragma once
// Helpers of the Canon tests: the build's own camera records (read from resources/support/cameras) or
// records made in memory, and raw images of files held in memory.

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "core/CObject.h"
#include "makers/canon/CRawImageCanon.h"
#include "platform/basekit/PropertyList.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"

namespace canon_test {

inline std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The record of a key from the source tree, or null.
inline bk::Ref<bk::Dictionary> builtRecord(const std::string& key) {
    std::string name = key;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const std::string path = std::string(TELMORA_SOURCE_DIR) + "/resources/support/cameras/" + name + ".cam";
    const std::vector<uint8_t> bytes = readFile(path);
    if (bytes.empty()) return nullptr;
    return bk::retained(bk::as<bk::Dictionary>(
        bk::propertyListCreateWithBytes(bytes.data(), bytes.size(), bk::PropertyListMutability::Immutable, nullptr)
            .get()));
}

// Installs a camera lookup for one test: records set in `records` first, then the build's own.
class CRecords {
public:
    CRecords() {
        records["unsupported"] = telmora::testing::cameraRecord({"2"}, "CRawImageUnsupported");
        setCameraPluginLookup([this](const std::string& key) -> CCameraPlugin* {
            bk::Ref<bk::Dictionary> record;
            if (auto it = records.find(key); it != records.end())
                record = it->second;
            else
                record = builtRecord(key);
            if (!record) return nullptr;
            bk::Ref<bk::String> k = bk::String::create(key);
            return CCameraPlugin::create(k.get(), record.get());
        });
        installRawImageCreation();
    }
    ~CRecords() { setCameraPluginLookup(nullptr); }
    CRecords(const CRecords&) = delete;
    CRecords& operator=(const CRecords&) = delete;

    // The raw image of a file's bytes (kept alive by this object), or null.
    CRawImage* open(std::vector<uint8_t> bytes) {
        files.push_back(std::move(bytes));
        CStreamRef stream = CStream::createForMemory(files.back().data(), safeuint32(uint64_t(files.back().size())));
        return createRawImageFromStream(stream, nullptr, CMethodRef(), false, nullptr, nullptr);
    }

    std::map<std::string, bk::Ref<bk::Dictionary>> records;

private:
    std::list<std::vector<uint8_t>> files;
};

// A rawPlugin dictionary of expression texts.
inline bk::Ref<bk::Dictionary> rawPlugin(const std::vector<std::pair<std::string, std::string>>& entries) {
    bk::Ref<bk::MutableDictionary> d = bk::MutableDictionary::create();
    for (const auto& [k, v] : entries) d->setValue(k, bk::String::create(v).get());
    return d;
}

}  // namespace canon_test
