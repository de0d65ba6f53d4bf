#pragma once
// Raw images over rawkit DNGs with camera records that a test sets up itself.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/CStream.h"
#include "parsing/CAdobeDNGImageParser.h"
#include "platform/basekit/Collections.h"
#include "rawimage/CRawImagePluginBase.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "testing/CameraRecord.h"
#include "testing/Expect.h"
#include "testing/rawkit/DngWriter.h"

namespace rawimage_test {

using Methods = std::vector<std::string>;

using telmora::testing::cameraRecord;

inline CMethodRef methodOf(const char* text) { return std::make_shared<CMethod>(text, CMethodRef()); }

class RawImageFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Every road, so the DNG rules show whole; tests of the build's own list inject theirs.
        const std::vector<std::string> roads = {"0", "1", "2", "3", "4", "5", "6", "7", "8"};
        setMethodRoadsForTesting(&roads);
        records["unsupported"] = cameraRecord({"2"}, "CRawImageUnsupported");
        records["dng.adobe.generic"] = cameraRecord({});
        setCameraPluginLookup([this](const std::string& k) -> CCameraPlugin* {
            auto it = records.find(k);
            if (it == records.end()) return nullptr;
            bk::Ref<bk::String> ks = bk::String::create(k);
            return CCameraPlugin::create(ks.get(), it->second.get());
        });
    }
    void TearDown() override {
        setCameraPluginLookup(nullptr);
        setMethodRoadsForTesting(nullptr);
    }

    // Parses the DNG and makes its raw image (method given, or the record's best).
    CRawImage* open(const telmora::rawkit::dngSpec_s& spec, const char* method = nullptr) {
        return openBytes(telmora::rawkit::makeDng(spec).bytes(), method);
    }

    // The same over the bytes of a file.
    CRawImage* openBytes(std::vector<uint8_t> bytes, const char* method = nullptr) {
        files.push_back(std::move(bytes));
        CStreamRef stream = CStream::createForMemory(files.back().data(), safeuint32(uint64_t(files.back().size())));
        CAdobeDNGImageParser* parser = createDNGParser(stream, false, nullptr, nullptr);
        parser->parse();
        lastParser = parser;
        CRawImage* raw = createRawImageForParser(parser, method ? methodOf(method) : CMethodRef());
        if (raw && method) raw->setRequestedMethod(methodOf(method));
        return raw;
    }

    // A camera with a record of the given methods.
    telmora::rawkit::dngSpec_s camera(const Methods& methods) {
        records[key] = cameraRecord(methods);
        telmora::rawkit::dngSpec_s s;
        s.uniqueCameraModel = std::string("Rawkit Camera");
        return s;
    }

    CScopedAutoreleasePool pool;
    bk::AutoreleasePool bkPool;
    std::map<std::string, bk::Ref<bk::Dictionary>> records;
    std::vector<std::vector<uint8_t>> files;
    CAdobeDNGImageParser* lastParser = nullptr;
    const std::string key = "dng.adobe.RawkitCamera";
};

}  // namespace rawimage_test
