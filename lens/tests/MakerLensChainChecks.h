#pragma once
// Checks of a raw image's lens inputs of the chain: the 51 scales (or the vignette gains) of its parameter
// dictionary against the numpy computation of maker_lens_reference.py, and one render of the chain's
// filter against numpy's mapping through the same table.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "filters/RAWFilter.h"
#include "lens/tests/LensChainTestSupport.h"
#include "lens/tests/LensTestSupport.h"
#include "rawimage/CRawImage.h"

namespace lenschaintest {

// The chain's filter of that class in the sensor or the render list of any level, or null.
inline bk::Ref<FLFilter> chainFilter(CRawImage* raw, const std::string& name) {
    for (uint32_t level = 0; level < 4; ++level)
        for (bk::Ref<bk::Array> list : {raw->sensorFilterArray(level, 1), raw->renderFilterArray(level)})
            for (size_t i = 0; list && i < list->count(); ++i)
                if (FLFilter* f = flAs<FLFilter>(list->at(i)); f && f->className() == name) return bk::retained(f);
    return nullptr;
}

// The arguments with the numbers appended, each after a space (piecewise: the one-expression form trips
// the compiler's false overlapping-copy warning).
inline void appendNumbers(std::string& arguments, const std::vector<double>& values) {
    for (double v : values) {
        arguments += ' ';
        arguments += lenstest::number(v);
    }
}

// The numbers that follow the word key in the reference's output.
inline std::vector<double> referenceNumbers(const std::string& arguments, const std::string& key) {
    lenstest::NumpyReference numpy;
    std::string out;
    numpy.run(arguments, key, &out, "maker_lens_reference.py");
    std::istringstream in(out.substr(std::min(out.size(), out.find(key) + key.size())));
    std::vector<double> values;
    double v;
    while (in >> v) values.push_back(v);
    return values;
}

// The filter over the image (w x h) and the image itself handed to chain_reference.py in mode: the
// value after key in its output. extra (when not empty) comes before the file names, model (the kind and
// its parameters) after them.
inline double renderError(FLFilter* filter, FLImageRef image, size_t w, size_t h, const std::string& mode,
                          const std::string& extra, const std::string& model, const std::string& key,
                          std::string* output) {
    filter->setValue(image.get(), kFLInputImageKey);
    FLImageRef out = filter->outputImage();
    lenstest::NumpyReference numpy;
    const FLRect e = FLRect::make(0, 0, double(w), double(h));
    numpy.write("in.bin", rgbFloats(filtertest::renderArea(image.get(), e)));
    numpy.write("out.bin", rgbFloats(filtertest::renderArea(out.get(), e)));
    std::string arguments = mode;
    for (const std::string& word : {std::to_string(w), std::to_string(h), extra, numpy.path("in.bin"), numpy.path("out.bin")}) {
        if (word.empty()) continue;
        arguments += ' ';
        arguments += word;
    }
    arguments += model;
    return numpy.run(arguments, key, output, "chain_reference.py");
}

// The raw image's 51 scales equal the reference's (within tolerance, relative), and the chain's radial
// filter moves a dot grid as numpy's mapping through them does.
inline void expectChainScales(CRawImage* raw, const std::vector<double>& reference, double tolerance = 1e-9) {
    ASSERT_EQ(reference.size(), 51u);
    bk::Ref<bk::MutableDictionary> d = raw->filterChainParameters(1);
    const bk::Number* flag = bk::as<bk::Number>(d->get("inputLDCExecuteFlags"));
    ASSERT_TRUE(flag && flag->int64Value() == 1) << "the lens correction is off";
    const FLVector* scales = flAs<FLVector>(d->get("inputScales"));
    ASSERT_TRUE(scales);
    ASSERT_EQ(scales->count(), 51u);
    for (size_t i = 0; i < 51; ++i)
        EXPECT_NEAR(scales->component(i), reference[i], tolerance * std::max(1.0, std::fabs(reference[i]))) << i;

    bk::Ref<FLFilter> radial = chainFilter(raw, "RAWRadialLensCorrection");
    ASSERT_TRUE(radial) << "no RAWRadialLensCorrection in the chain";
    mw::AutoreleasePool pool;
    std::string table = " radial 51";
    appendNumbers(table, reference);
    std::string output;
    EXPECT_LE(renderError(radial.get(), dotImage(384, 256, 24), 384, 256, "dots", "24", table, "maxerror", &output), 0.15)
        << output;
}

// Whether the raw image's lens correction is off ("inputLDCExecuteFlags" 0) and it has no scales.
inline bool chainScalesOff(CRawImage* raw) {
    bk::Ref<bk::MutableDictionary> d = raw->filterChainParameters(1);
    const bk::Number* flag = bk::as<bk::Number>(d->get("inputLDCExecuteFlags"));
    return flag && flag->int64Value() == 0 && !d->get("inputScales");
}

// The raw image's vignette table equals the reference's, and the chain's table filter scales a flat
// image as numpy's lookup in the table does.
inline void expectChainVignetteTable(CRawImage* raw, const std::vector<double>& reference) {
    bk::Ref<bk::MutableDictionary> d = raw->filterChainParameters(1);
    const bk::Number* flag = bk::as<bk::Number>(d->get("inputVignetteTableExecute"));
    ASSERT_TRUE(flag && flag->int64Value() == 1) << "no vignette table";
    const bk::Number* size = bk::as<bk::Number>(d->get("inputVignetteTableDataSize"));
    const bk::Data* data = bk::as<bk::Data>(d->get("inputVignetteTableData"));
    ASSERT_TRUE(size && data);
    ASSERT_EQ(size_t(size->int64Value()), reference.size());
    ASSERT_EQ(data->length(), reference.size() * sizeof(float));
    std::vector<float> gains(reference.size());
    std::memcpy(gains.data(), data->bytes(), data->length());
    // Single precision on both sides (exp2 may differ in its last place).
    for (size_t i = 0; i < gains.size(); ++i) EXPECT_NEAR(gains[i], reference[i], 2e-7 * std::fabs(reference[i])) << i;

    bk::Ref<FLFilter> table = chainFilter(raw, "RAWVignetteTable");
    ASSERT_TRUE(table) << "no RAWVignetteTable in the chain";
    mw::AutoreleasePool pool;
    std::string values = " vtable";
    appendNumbers(values, {double(gains.size())});
    appendNumbers(values, std::vector<double>(gains.begin(), gains.end()));
    std::string output;
    EXPECT_LE(renderError(table.get(), texture(96, 64), 96, 64, "gain", "", values, "maxgain", &output), 2e-3) << output;
}

// Whether the raw image has no vignette table ("inputVignetteTableExecute" 0, no gains).
inline bool chainVignetteTableOff(CRawImage* raw) {
    bk::Ref<bk::MutableDictionary> d = raw->filterChainParameters(1);
    const bk::Number* flag = bk::as<bk::Number>(d->get("inputVignetteTableExecute"));
    return flag && flag->int64Value() == 0 && !d->get("inputVignetteTableData");
}

}  // namespace lenschaintest
