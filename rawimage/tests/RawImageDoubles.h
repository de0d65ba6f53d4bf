#pragma once
// A DNG raw image whose single answers a test can replace, the test filters of the chain builders'
// stand-ins, and readers of the dictionaries the raw image writes.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "filters/FilterChainBuilders.h"
#include "platform/fluxel/FLFilter.h"
#include "platform/fluxel/FLVector.h"
#include "rawimage/tests/RawImageFixture.h"

namespace rawimage_test {

class CTestDNG final : public CRawImageAdobeDNG {
public:
    // Over a parsed parser with its record (autoreleased).
    static CTestDNG* make(CImageParser* parser, const char* method) {
        auto* raw = new CTestDNG(parser);
        raw->autorelease();
        raw->setRequestedMethod(methodOf(method));
        return raw;
    }
    double fNumber() override { return fnumber ? *fnumber : CRawImageAdobeDNG::fNumber(); }
    double pixelPitchInMicrons() override { return pitch ? *pitch : CRawImageAdobeDNG::pixelPitchInMicrons(); }
    bool isDNG() override { return dng ? *dng : CRawImageAdobeDNG::isDNG(); }
    std::vector<double> blackLevels() override { return blacks ? *blacks : CRawImageAdobeDNG::blackLevels(); }
    CMatrix cameraColorMatrix() override { return colorMatrix ? *colorMatrix : CRawImageAdobeDNG::cameraColorMatrix(); }
    uint32_t cfaPattern() override { return pattern ? *pattern : CRawImageAdobeDNG::cfaPattern(); }
    bool isFujiRawImage() override { return fuji; }
    std::vector<double> maxLevels() override { return maxima ? *maxima : CRawImageAdobeDNG::maxLevels(); }
    double xScale() override { return scaleX ? *scaleX : CRawImageAdobeDNG::xScale(); }
    double noiseLevel(double* signal, double* dark) override {
        return noise ? *noise : CRawImageAdobeDNG::noiseLevel(signal, dark);
    }
    // The file's estimate needs a Bayer layout and four black levels; otherwise the model of no noise.
    CSignalNoiseModel* signalNoiseModel() override {
        if (pattern || (blacks && blacks->size() != 4)) return CSignalNoiseModel::create(nullptr);
        return CRawImageAdobeDNG::signalNoiseModel();
    }

    std::optional<double> fnumber, pitch, scaleX, noise;
    std::optional<bool> dng;
    std::optional<std::vector<double>> blacks, maxima;
    std::optional<CMatrix> colorMatrix;
    std::optional<uint32_t> pattern;
    bool fuji = false;

private:
    explicit CTestDNG(CImageParser* parser) : CRawImageAdobeDNG(parser) {}
};

// ---- dictionary readers

inline bool has(const bk::Dictionary* d, const char* key) { return d && d->get(key) != nullptr; }

inline double number(const bk::Dictionary* d, const char* key) {
    bk::Number* n = d ? d->getNumber(key) : nullptr;
    EXPECT_NE(n, nullptr) << key;
    return n ? n->doubleValue() : -12345.0;
}

inline std::string text(const bk::Dictionary* d, const char* key) {
    bk::String* s = d ? d->getString(key) : nullptr;
    EXPECT_NE(s, nullptr) << key;
    return s ? s->utf8() : std::string();
}

inline std::vector<double> vectorValue(const bk::Dictionary* d, const char* key) {
    FLVector* v = d ? flAs<FLVector>(d->get(key)) : nullptr;
    EXPECT_NE(v, nullptr) << key;
    std::vector<double> out;
    for (size_t i = 0; v && i < v->count(); ++i) out.push_back(v->component(i));
    return out;
}

inline std::vector<std::string> texts(const bk::Array* a) {
    std::vector<std::string> out;
    for (size_t i = 0; a && i < a->count(); ++i) {
        bk::String* s = a->atAs<bk::String>(i);
        out.push_back(s ? s->utf8() : std::string("?"));
    }
    return out;
}

inline std::vector<float> floats(const bk::Dictionary* d, const char* key) {
    bk::Data* data = d ? bk::as<bk::Data>(d->get(key)) : nullptr;
    EXPECT_NE(data, nullptr) << key;
    std::vector<float> out(data ? data->length() / sizeof(float) : 0);
    if (data && !out.empty()) std::memcpy(out.data(), data->bytes(), out.size() * sizeof(float));
    return out;
}

// ---- chain builders that record their calls

// A filter of the tests: it hands its input image on and notes what it saw.
struct filterCall_s {
    std::string name;
    const FLImage* input;
    bool hadScale;
    double scale;
};

inline std::vector<filterCall_s>& filterCalls() {
    static std::vector<filterCall_s> calls;
    return calls;
}

class RAWTestFilter final : public FLFilter {
public:
    using FLFilter::FLFilter;
    FLImageRef outputImage() const override {
        FLImage* input = imageInput(kFLInputImageKey);
        const bool scaled = hasValue("inputScaleFactor");
        filterCalls().push_back({className(), input, scaled, scaled ? numberInput("inputScaleFactor") : 0.0});
        return bk::retained(input);
    }
};

inline const FLFilterClass& testFilterClass(bool withScale) {
    static FLFilterClass scaled(
        "RAWTestScaled", [] { return bk::adopt<FLFilter>(new RAWTestFilter(&testFilterClass(true))); },
        {"inputImage", "inputScaleFactor"}, [] { return bk::Dictionary::create({}); });
    static FLFilterClass plain(
        "RAWTestPlain", [] { return bk::adopt<FLFilter>(new RAWTestFilter(&testFilterClass(false))); },
        {"inputImage"}, [] { return bk::Dictionary::create({}); });
    static const bool registered = FLFilter::registerFilterClass(&scaled) && FLFilter::registerFilterClass(&plain);
    (void)registered;
    return withScale ? scaled : plain;
}

// "RAWTestScaled" has "inputScaleFactor", "RAWTestPlain" does not.
inline bk::Ref<FLFilter> testFilter(bool withScale) { return testFilterClass(withScale).create(); }

inline bk::Ref<bk::Array> filterList(std::initializer_list<bool> scaled) {
    std::vector<bk::Ref<bk::Object>> filters;
    for (bool s : scaled) filters.push_back(testFilter(s));
    return bk::Array::create(filters);
}

struct builderCall_s {
    std::string builder;  // "sensor", "render" or "renderV7"
    bk::Ref<bk::Dictionary> parameters;
    int64_t argument;     // reduction, or the list of renderV7
    uint32_t effective = 0, requested = 0;
    bk::Ref<FLValueBlock> block;
};

// Installs builders that record every call and answer the lists set here (null: no list); restores the
// built-in builders on destruction.
class CRecordingBuilders {
public:
    CRecordingBuilders() {
        chainBuilders_s b;
        b.sensor = [this](const bk::Dictionary* p, int32_t n) {
            calls.push_back({"sensor", bk::retained(const_cast<bk::Dictionary*>(p)), n, 0, 0, nullptr});
            return sensorList;
        };
        b.render = [this](const bk::Dictionary* p) {
            calls.push_back({"render", bk::retained(const_cast<bk::Dictionary*>(p)), 0, 0, 0, nullptr});
            return renderList;
        };
        b.renderV7 = [this](uint32_t list, const bk::Dictionary* p, uint32_t e, uint32_t r, const FLValueBlock* v) {
            calls.push_back({"renderV7", bk::retained(const_cast<bk::Dictionary*>(p)), list, e, r,
                             bk::retained(const_cast<FLValueBlock*>(v))});
            return list == kRenderFilterListPre ? preList : renderV7List;
        };
        setChainBuilders(&b);
    }
    ~CRecordingBuilders() { setChainBuilders(nullptr); }
    CRecordingBuilders(const CRecordingBuilders&) = delete;
    CRecordingBuilders& operator=(const CRecordingBuilders&) = delete;

    std::vector<builderCall_s> calls;
    bk::Ref<bk::Array> sensorList, renderList, preList, renderV7List;
};

}  // namespace rawimage_test
