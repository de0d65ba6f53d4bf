#pragma once
// The fixture of the tests that render writer-made DNGs through the plug-in as a host does: the loaded
// bundle and a scratch folder for the files.

#include <gtest/gtest.h>

#include <lcms2.h>
#include <unistd.h>

#include <array>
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

    // The mean XYZ (D50) of the size x size pixels at (x0, y0) of a 16-bit RGB render, each pixel through
    // the render's own profile; one mean per region of regions (x0, y0 pairs). False when LittleCMS refuses
    // the profile.
    static bool regionsXYZ(const HostImage& image, const bk::Data& icc, const std::vector<std::array<uint32_t, 2>>& regions,
                           uint32_t size, std::vector<std::array<double, 3>>* out) {
        cmsHPROFILE rgb = cmsOpenProfileFromMem(icc.bytes(), cmsUInt32Number(icc.length()));
        cmsHPROFILE xyz = cmsCreateXYZProfile();
        cmsHTRANSFORM t = rgb && xyz ? cmsCreateTransform(rgb, TYPE_RGB_16, xyz, TYPE_XYZ_DBL, INTENT_RELATIVE_COLORIMETRIC, 0)
                                     : nullptr;
        if (t) {
            std::vector<cmsCIEXYZ> px(size);
            for (const std::array<uint32_t, 2>& at : regions) {
                std::array<double, 3> sum{};
                for (uint32_t y = at[1]; y < at[1] + size; ++y) {
                    const auto* row = reinterpret_cast<const uint16_t*>(image.pixels.data() + size_t(y) * image.bytesPerRow());
                    cmsDoTransform(t, row + 3 * at[0], px.data(), size);
                    for (const cmsCIEXYZ& v : px) sum = {sum[0] + v.X, sum[1] + v.Y, sum[2] + v.Z};
                }
                const double n = double(size) * size;
                out->push_back({sum[0] / n, sum[1] / n, sum[2] / n});
            }
            cmsDeleteTransform(t);
        }
        if (rgb) cmsCloseProfile(rgb);
        if (xyz) cmsCloseProfile(xyz);
        return t != nullptr;
    }

    LoadedPlugin plugin;
    const std::filesystem::path dir =
        std::filesystem::path(::testing::TempDir()) / ("telmora-render-" + std::to_string(::getpid()));
};

}  // namespace telmora::host
