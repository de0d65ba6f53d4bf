/*
 * Checks the array of method numbers that TMCopyMethodsArrayForIdentifier returns for a camera
 * identifier. The fixture installs a plugin lookup backed by its own map of records, so each
 * request builds a plugin from the matching record, and the returned array is turned into strings
 * for comparison.
 */
#include <gtest/gtest.h>

#include <map>

#include "frame/MethodList.h"
#include "frame/tests/FrameTestUtil.h"

using namespace frametest;

namespace {

std::vector<std::string> texts(bk::Array* array) {
    std::vector<std::string> out;
    for (bk::Object* o : *array) {
        // An element of another type becomes a marker text instead of being skipped, so it shows
        // up in the comparison at its position.
        auto* s = bk::as<bk::String>(o);
        out.push_back(s ? s->utf8() : "<not a string>");
    }
    return out;
}

class MethodList : public ::testing::Test {
protected:
    void SetUp() override {
        records["camera.newest"] = cameraRecord({"4", "3", "2"});
        records["camera.newest dng"] = cameraRecord({"4", "3", "2"});
        records["camera.old dng"] = cameraRecord({"4", "3"});
        setCameraPluginLookup([this](const std::string& key) -> CCameraPlugin* {
            auto it = records.find(key);
            if (it == records.end()) return nullptr;
            bk::Ref<bk::String> k = bk::String::create(key);
            return CCameraPlugin::create(k.get(), it->second.get());
        });
    }
    // The lookup captures the fixture, so it must be unset before the fixture and its records go
    // away.
    void TearDown() override { setCameraPluginLookup(nullptr); }

    std::vector<std::string> methodsOf(const char* identifier) {
        bk::Ref<bk::String> id = bk::String::create(identifier);
        bk::Ref<bk::Array> methods = bk::adopt(TMCopyMethodsArrayForIdentifier(id.get()));
        EXPECT_TRUE(methods);
        return methods ? texts(methods.get()) : std::vector<std::string>{"<null>"};
    }

    bk::AutoreleasePool valuePool;
    std::map<std::string, bk::Ref<bk::Dictionary>> records;
};

}  // namespace

TEST_F(MethodList, OldestFirstAndTheDNGFormBeforeTwo) {
    EXPECT_EQ(methodsOf("camera.newest"), (std::vector<std::string>{"2", "3", "4"}));
    // The record lists 4, 3, 2 and the result reverses it; "2.dng" comes before "2" only for the
    // dng identifier. The older dng record stops at 3 and gets no such entry.
    EXPECT_EQ(methodsOf("camera.newest dng"), (std::vector<std::string>{"2.dng", "2", "3", "4"}));
    EXPECT_EQ(methodsOf("camera.old dng"), (std::vector<std::string>{"3", "4"}));
}

TEST_F(MethodList, UnknownOrMissingIdentifiersGiveAnEmptyArray) {
    EXPECT_TRUE(methodsOf("no.such.camera").empty());
    bk::Ref<bk::Array> methods = bk::adopt(TMCopyMethodsArrayForIdentifier(nullptr));
    ASSERT_TRUE(methods);
    EXPECT_TRUE(methods->empty());
}
