#pragma once
// The fixture of the tests that render writer-made DNGs through the plug-in as a host does: the loaded
// bundle and a scratch folder for the files.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/tests/LoadBundle.h"
#include "testing/rawkit/DngWriter.h"

namespace telmora::host {

class RenderFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        if (!loadBundle(plugin, &error)) GTEST_SKIP() << error;
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Writes the DNG under name and opens it for rendered pixels (options may be null).
    bool openDng(const telmora::rawkit::dngSpec_s& spec, const std::string& name, bk::Dictionary* options,
                 OpenedFile* opened, std::string* error) {
        const std::filesystem::path path = dir / name;
        const std::vector<uint8_t> bytes = telmora::rawkit::makeDng(spec).bytes();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return openFile(plugin, path.string(), options, RequestKind::FullImage, 0, opened, error);
    }

    LoadedPlugin plugin;
    const std::filesystem::path dir =
        std::filesystem::path(::testing::TempDir()) / ("telmora-render-" + std::to_string(::getpid()));
};

}  // namespace telmora::host
