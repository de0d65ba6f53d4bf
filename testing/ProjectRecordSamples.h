#pragma once
// A samples fixture that opens files through the project's own camera records, after the family the test
// needs has registered its parsers and raw images. lastKey is the camera key asked last.

#include <gtest/gtest.h>

#include <string>

#include "core/CObject.h"
#include "platform/basekit/Collections.h"
#include "rawimage/RawImageCreation.h"
#include "testing/ProjectRecords.h"

namespace telmora::testing {

class ProjectRecordSamples : public ::testing::Test {
protected:
    explicit ProjectRecordSamples(void (*installFamily)()) : mInstallFamily(installFamily) {}
    void SetUp() override {
        installRawImageCreation();
        mInstallFamily();
        setCameraPluginLookup([this](const std::string& key) {
            lastKey = key;
            return projectRecord(key);
        });
    }
    void TearDown() override { setCameraPluginLookup(nullptr); }

    bk::AutoreleasePool values;
    CScopedAutoreleasePool pool;
    std::string lastKey;

private:
    void (*mInstallFamily)();
};

}  // namespace telmora::testing
