#include "filters/FilterChainBuilders.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "color/BuiltInColorSpaces.h"
#include "filters/RAWAdjustColorTRC.h"
#include "filters/RAWAdjustColors.h"
#include "filters/RAWAdjustExposureAndBias.h"
#include "filters/RAWConvert.h"
#include "filters/RAWCropFilter.h"
#include "filters/RAWDNGOpcodeList3.h"
#include "filters/RAWDemosaicFilter.h"
#include "filters/RAWEdgeSharpen.h"
#include "filters/RAWGainMap.h"
#include "filters/RAWGamutMap.h"
#include "filters/RAWHueMagnet.h"
#include "filters/RAWLinearSpacePlaceholder.h"
#include "filters/RAWPreserveHueGamutMap.h"
#include "filters/RAWReduceNoise.h"
#include "filters/RAWTemperatureAdjust.h"
#include "filters/RAWVignetteRadial.h"
#include "lens/RAWLensCorrectionDNG.h"
#include "lens/RAWRadialLensCorrection.h"
#include "lens/RAWVignetteTable.h"
#include "platform/fluxel/FLFilter.h"
#include "platform/fluxel/FLVector.h"
#include "platform/mw/MW.h"
#include "support/ProcessingLevel.h"

namespace {

std::mutex gBuildersMutex;
chainBuilders_s gBuilders;

chainBuilders_s currentBuilders() {
    std::lock_guard<std::mutex> guard(gBuildersMutex);
    return gBuilders;
}

using Keys = std::vector<std::string>;
using FilterList = std::vector<bk::Ref<FLFilter>>;

// ---------------------------------------------------------------------------------------------------
// Reading the parameters: values of another kind read as absent.

bk::Object* valueOf(const bk::Dictionary* d, const char* key) {
    bk::Object* v = d ? d->get(key) : nullptr;
    return v && v->typeID() != bk::TypeID::Null ? v : nullptr;
}

// A number, a boolean or a string that starts with a number; fallback otherwise.
double doubleOf(const bk::Dictionary* d, const char* key, double fallback) {
    bk::Object* v = valueOf(d, key);
    if (const bk::Number* n = bk::as<bk::Number>(v)) return n->doubleValue();
    if (const bk::Boolean* b = bk::as<bk::Boolean>(v)) return b->value() ? 1.0 : 0.0;
    if (const bk::String* s = bk::as<bk::String>(v)) {
        char* end = nullptr;
        const double value = std::strtod(s->c_str(), &end);
        if (end != s->c_str()) return value;
    }
    return fallback;
}

// Truncated toward zero, saturating; NaN and absent as 0.
int64_t integerOf(const bk::Dictionary* d, const char* key) {
    const double v = doubleOf(d, key, 0.0);
    if (!(v == v)) return 0;
    if (v >= 9.2e18) return INT64_MAX;
    if (v <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(v);
}

bool flagOf(const bk::Dictionary* d, const char* key) {
    const double v = doubleOf(d, key, 0.0);
    return v != 0.0 && v == v;
}

// ---------------------------------------------------------------------------------------------------
// Key lists

const Keys kDemosaicKeys = {"inputBlacks", "inputRange", "inputFactors", "inputPattern", "inputRepresentativeNoise",
                            "inputCropRect"};
const Keys kNoiseKeys = {"inputLNRAmount", "inputCNRAmount", "inputSharpenAmount", "inputSharpenThreshold",
                         "inputContrastAmount", "inputDetailAmount", "inputNeutralFactors",
                         "inputRepresentativeNoise", "inputScaleFactor", "inputMoireRadius", "inputMoireAmount",
                         "inputOpponentColorEnabled", "inputBoostMethod", "inputLumFactors"};
const Keys kGainMapKeys = {"inputGainMapExecute", "inputGainMapApplyRegion", "inputGainMapData", "inputGainMapSize",
                           "inputGainMapRowPitch", "inputGainMapColPitch", "inputGainMapNumPlanes"};
const Keys kRadialVignetteKeys = {"inputVignetteK0", "inputVignetteK1", "inputVignetteK2", "inputVignetteK3",
                                  "inputVignetteK4", "inputVignetteCenter", "inputVignetteExecute"};
const Keys kVignetteTableKeys = {"inputVignetteTableData", "inputVignetteTableDataSize"};
const Keys kPreSharpenKeys = {"inputVersion", "inputPreSharpenAmount", "inputPreSharpenBlurAmount"};
const Keys kExposureKeys = {"inputBaselineExposure", "inputBias"};
const Keys kHueMagnetKeys = {"inputVersion", "inputHueMagMR", "inputHueMagRY", "inputHueMagYG", "inputHueMagGC",
                             "inputHueMagCB", "inputHueMagBM"};
const Keys kToneKeys = {"inputTRCs0", "inputTRCs1", "inputTRCs2", "inputTRCs3", "inputTRCs4", "inputTRCy1",
                        "inputTRCy2", "inputTRCy3", "inputBoostAmount", "inputBoostShadowAmount",
                        "inputBoostPreserveHueAmount", "inputVersion"};
const Keys kAdjustColorsKeys = {"inputVersion", "inputM00", "inputM01", "inputM02", "inputM10", "inputM11",
                                "inputM12", "inputM20", "inputM21", "inputM22", "inputTRCs0", "inputTRCs1",
                                "inputTRCs2", "inputTRCs3", "inputTRCs4", "inputTRCy1", "inputTRCy2", "inputTRCy3",
                                "inputBoostKind", "inputBoostAmount", "inputBoostLuminanceAmount",
                                "inputBoostTransitionPoint", "inputBoostTransitionWidth"};

const Keys kConvertCommonKeys = {"inputNeutral", "inputRange", "inputFactor", "inputCalibrationIlluminant1",
                                 "inputCalibrationIlluminant2", "inputXYZtoCamera1", "inputXYZtoCamera2",
                                 "inputCameraCalibration1", "inputCameraCalibration2", "inputReduction1",
                                 "inputReduction2"};

Keys joined(const Keys& head, std::initializer_list<const char*> tail) {
    Keys k = head;
    k.insert(k.end(), tail.begin(), tail.end());
    return k;
}

// Convert lists of process versions 2, 3, 4 and 6.
const Keys& convertKeys(int version) {
    static const Keys v2 = joined(kConvertCommonKeys, {"inputShouldUseForwardMatrix"});
    static const Keys v4 = joined(kConvertCommonKeys, {"inputForwardMatrix1", "inputForwardMatrix2",
                                                       "inputShouldUseForwardMatrix"});
    static const Keys v3 = joined(v4, {"inputShouldLinearize"});
    static const Keys v6 = joined(v4, {"inputShouldRecoverHighlights", "inputShouldLinearize"});
    switch (version) {
        case 2: return v2;
        case 3: return v3;
        case 4: return v4;
        default: return v6;
    }
}

// ---------------------------------------------------------------------------------------------------
// Stages

RAWFilter* asRAW(const bk::Ref<FLFilter>& f) { return dynamic_cast<RAWFilter*>(f.get()); }

bk::Object* spaceObject(SXColorSpaceRef space) {
    return const_cast<bk::Object*>(static_cast<const bk::Object*>(space));
}

// A chain filter with its defaults; its inputs from keys (all but inputImage when keys is null).
bk::Ref<FLFilter> stage(const FLFilterClass& filterClass, const bk::Dictionary* parameters, const Keys* keys) {
    bk::Ref<FLFilter> f = RAWFilter::filterWithDefaultsForClass(filterClass);
    RAWFilter* raw = asRAW(f);
    if (!raw) return nullptr;
    if (keys)
        raw->takeAttributesFromDictionary(parameters, *keys);
    else
        raw->takeAttributesFromDictionary(parameters);
    return f;
}

bk::Ref<FLFilter> stageWithSpace(const FLFilterClass& filterClass, const bk::Dictionary* parameters, const Keys* keys,
                                 SXColorSpaceRef space) {
    bk::Ref<FLFilter> f = stage(filterClass, parameters, keys);
    if (f) f->setValue(spaceObject(space), "inputColorSpace");
    return f;
}

void copyValues(FLFilter* f, const bk::Dictionary* parameters, std::initializer_list<const char*> keys) {
    for (const char* key : keys) f->setValue(valueOf(parameters, key), key);
}

void add(FilterList& list, bk::Ref<FLFilter> f) {
    if (f) list.push_back(std::move(f));
}

void addAll(FilterList& list, const bk::Array* filters) {
    if (!filters) return;
    for (size_t i = 0; i < filters->count(); ++i)
        if (FLFilter* f = flAs<FLFilter>(filters->at(i))) list.push_back(bk::retained(f));
}

bk::Ref<FLFilter> framework(const char* name) { return RAWFilter::filterWithDefaultsForName(name); }

// Scale by factor in both directions.
bk::Ref<FLFilter> affineScale(double factor) {
    bk::Ref<FLFilter> f = framework("FLAffineTransform");
    if (f) f->setValue(FLTransformValue::create(dravik::Affine::scaling(factor, factor)).get(), "inputTransform");
    return f;
}

// The non-square pixel correction, when either scale is off 1 by more than 0.01.
void addAspect(FilterList& list, const bk::Dictionary* parameters) {
    const double x = doubleOf(parameters, "inputXScale", 1.0), y = doubleOf(parameters, "inputYScale", 1.0);
    if (!(std::fabs(x - 1.0) > 0.01) && !(std::fabs(y - 1.0) > 0.01)) return;
    bk::Ref<FLFilter> f = framework("FLLanczosScaleTransform");
    if (!f) return;
    f->setValue(bk::Number::create(y).get(), "inputScale");
    f->setValue(bk::Number::create(x / y).get(), "inputAspectRatio");
    list.push_back(f);
}

SXColorSpaceRef workingSpace(int64_t version) {
    return version < 7 ? linearAdobeRGBColorSpace() : linearP3D65ColorSpace();
}

// The tone stage's space: BoostRGB when TELMORA_BOOSTSPACE is exactly "b" or "B".
SXColorSpaceRef toneSpace(int64_t version) {
    const char* e = std::getenv("TELMORA_BOOSTSPACE");
    if (e && (std::strcmp(e, "b") == 0 || std::strcmp(e, "B") == 0)) return boostRGBColorSpace();
    return workingSpace(version);
}

// The noise stage of the early builders (Noise list).
bk::Ref<FLFilter> earlyNoiseStage(const bk::Dictionary* parameters, int64_t version) {
    bk::Ref<FLFilter> f = stageWithSpace(RAWReduceNoise::filterClass(), parameters, &kNoiseKeys, linearSRGBColorSpace());
    if (f && version >= 7) copyValues(f.get(), parameters, {"inputBaselineExposure"});
    return f;
}

void addRadialLensCorrection(FilterList& list, const bk::Dictionary* parameters) {
    if (!valueOf(parameters, "inputScales") || integerOf(parameters, "inputLDCExecuteFlags") == 0) return;
    bk::Ref<FLFilter> f = RAWFilter::filterWithDefaultsForClass(RAWRadialLensCorrection::filterClass());
    if (!f) return;
    copyValues(f.get(), parameters, {"inputLDCExecuteFlags", "inputScales"});
    f->setValue(spaceObject(linearSRGBColorSpace()), "inputColorSpace");
    list.push_back(f);
}

void addDNGLensCorrection(FilterList& list, const bk::Dictionary* parameters) {
    if (!valueOf(parameters, "inputKr")) return;
    bk::Ref<FLFilter> f = RAWFilter::filterWithDefaultsForClass(RAWLensCorrectionDNG::filterClass());
    if (!f) return;
    copyValues(f.get(), parameters, {"inputCenter", "inputKr", "inputKt"});
    f->setValue(spaceObject(linearSRGBColorSpace()), "inputColorSpace");
    list.push_back(f);
}

// The corrections of the early builders: gain map, radial vignette, vignette table, radial lens correction.
void addEarlyCorrections(FilterList& list, const bk::Dictionary* parameters) {
    if (flagOf(parameters, "inputGainMapExecute"))
        add(list, stage(RAWGainMap::filterClass(), parameters, &kGainMapKeys));
    if (flagOf(parameters, "inputVignetteExecute"))
        add(list, stage(RAWVignetteRadial::filterClass(), parameters, &kRadialVignetteKeys));
    if (flagOf(parameters, "inputVignetteTableExecute"))
        add(list, stageWithSpace(RAWVignetteTable::filterClass(), parameters, &kVignetteTableKeys,
                                 linearSRGBColorSpace()));
    addRadialLensCorrection(list, parameters);
}

void addPreSharpen(FilterList& list, const bk::Dictionary* parameters) {
    add(list, stageWithSpace(RAWEdgeSharpen::filterClass(), parameters, &kPreSharpenKeys, boostRGBColorSpace()));
}

// RAWConvert with range 65535 and factor 1 unless the data are linearized.
bk::Ref<FLFilter> convertStage(const bk::Dictionary* parameters, const Keys* keys, bool linearized) {
    bk::Ref<FLFilter> f = stage(RAWConvert::filterClass(), parameters, keys);
    if (f && !linearized) {
        f->setValue(bk::Number::create(65535.0).get(), "inputRange");
        f->setValue(bk::Number::create(1.0).get(), "inputFactor");
    }
    return f;
}

// The colour stages of versions 6 and later; keys null: every input of each stage.
void addColorStages(FilterList& list, const bk::Dictionary* parameters, int64_t version, bool linearized,
                    bool allKeys) {
    const SXColorSpaceRef w = workingSpace(version);
    add(list, convertStage(parameters, allKeys ? nullptr : &convertKeys(6), linearized));
    add(list, stage(RAWAdjustExposureAndBias::filterClass(), parameters, allKeys ? nullptr : &kExposureKeys));
    add(list, RAWFilter::filterWithDefaultsForClass(RAWLinearSpacePlaceholder::filterClass()));
    add(list, stageWithSpace(RAWHueMagnet::filterClass(), parameters, allKeys ? nullptr : &kHueMagnetKeys, w));
    bk::Ref<FLFilter> gamut = RAWFilter::filterWithDefaultsForClass(RAWGamutMap::filterClass());
    if (gamut) {
        gamut->setValue(spaceObject(w), "inputColorSpace");
        if (version >= 7) asRAW(gamut)->takeAttributesFromDictionary(parameters, Keys{"inputVersion"});
        list.push_back(gamut);
    }
    add(list, stageWithSpace(RAWAdjustColorTRC::filterClass(), parameters, allKeys ? nullptr : &kToneKeys,
                             toneSpace(version)));
}

// Versions 3 to 5: convert, exposure, placeholder, hue magnet and tone in BoostRGB, hue-preserving gamut map.
void addEarlyColorStages(FilterList& list, const bk::Dictionary* parameters, int64_t version) {
    add(list, stage(RAWConvert::filterClass(), parameters, &convertKeys(version == 3 ? 3 : 4)));
    add(list, stage(RAWAdjustExposureAndBias::filterClass(), parameters, &kExposureKeys));
    add(list, RAWFilter::filterWithDefaultsForClass(RAWLinearSpacePlaceholder::filterClass()));
    add(list, stageWithSpace(RAWHueMagnet::filterClass(), parameters, &kHueMagnetKeys, boostRGBColorSpace()));
    add(list, stageWithSpace(RAWAdjustColorTRC::filterClass(), parameters, &kToneKeys, boostRGBColorSpace()));
    bk::Ref<FLFilter> gamut = RAWFilter::filterWithDefaultsForClass(RAWPreserveHueGamutMap::filterClass());
    if (gamut && version != 3 && gamut->hasInputKey("inputVersion"))
        gamut->setValue(bk::Number::create(int32_t(version)).get(), "inputVersion");
    add(list, gamut);
}

bk::Ref<bk::Array> toArray(const FilterList& list) {
    std::vector<bk::Ref<bk::Object>> objects(list.begin(), list.end());
    return bk::Array::create(objects);
}

// A builder never lets an exception out: a failure gives the empty list (logged).
template <typename Build>
bk::Ref<bk::Array> guarded(const char* name, Build build) {
    try {
        mw::AutoreleasePool pool;
        FilterList list;
        build(list);
        return toArray(list);
    } catch (const std::exception& e) {
        mw::log("%s: %s", name, e.what());
    } catch (...) {
        mw::log("%s failed", name);
    }
    return bk::Array::create({});
}

// ---------------------------------------------------------------------------------------------------
// The early builders

void buildSensorFilterArray(FilterList& list, const bk::Dictionary* parameters, int32_t reduction) {
    const int64_t version = integerOf(parameters, "inputVersion");
    const uint32_t level = kalvoLevelFromValue(valueOf(parameters, "inputKalvoMode"));
    if (reduction >= 2 && version >= 6 && level <= 3) {
        add(list, stage(RAWDemosaicFilter::filterClass(), parameters, &kDemosaicKeys));
        add(list, affineScale(1.0 / reduction));
    }
    if (version >= 6) addAspect(list, parameters);
    if (level <= 1 && version >= 6 && integerOf(parameters, "inputLinearized") == 0)
        add(list, earlyNoiseStage(parameters, version));
    if (version >= 6 && level <= 2) addEarlyCorrections(list, parameters);
    if (level <= 1 && integerOf(parameters, "inputLinearizedDNG") != 0 &&
        (doubleOf(parameters, "inputPreSharpenAmount", 0.0) > 0 ||
         doubleOf(parameters, "inputPreSharpenBlurAmount", 0.0) > 0))
        addPreSharpen(list, parameters);
}

void buildRenderFilterArray(FilterList& list, const bk::Dictionary* parameters) {
    const int64_t version = integerOf(parameters, "inputVersion");
    const uint32_t level = kalvoLevelFromValue(valueOf(parameters, "inputKalvoMode"));
    if (version < 2) {
        bk::Ref<FLFilter> t = RAWFilter::filterWithDefaultsForClass(RAWTemperatureAdjust::filterClass());
        if (t) {
            const float wx = static_cast<float>(doubleOf(parameters, "wx", 0.0));
            const float wy = static_cast<float>(doubleOf(parameters, "wy", 0.0));
            t->setValue(FLVector::create({double(wx), double(wy)}).get(), "inputWhitePoint");
            t->setValue(bk::Number::create(int32_t(version)).get(), "inputVersion");
            list.push_back(t);
        }
        add(list, framework("RAWLinearSpacePlaceholder"));
        add(list, stage(RAWAdjustColors::filterClass(), parameters, &kAdjustColorsKeys));
        return;
    }
    if (version == 2) {
        add(list, stage(RAWConvert::filterClass(), parameters, &convertKeys(2)));
        add(list, stage(RAWAdjustExposureAndBias::filterClass(), parameters, &kExposureKeys));
        add(list, RAWFilter::filterWithDefaultsForClass(RAWLinearSpacePlaceholder::filterClass()));
        add(list, RAWFilter::filterWithDefaultsForClass(RAWPreserveHueGamutMap::filterClass()));
        add(list, stage(RAWAdjustColorTRC::filterClass(), parameters, &kToneKeys));
        return;
    }
    if (version == 3 && level == 3) {
        addPreSharpen(list, parameters);
        return;
    }
    if (version <= 5) {
        addEarlyColorStages(list, parameters, version);
        return;
    }
    if (level == 4) add(list, stage(RAWDemosaicFilter::filterClass(), parameters, &kDemosaicKeys));
    if (level >= 2) add(list, earlyNoiseStage(parameters, version));
    if (level >= 3) {
        addEarlyCorrections(list, parameters);
        addDNGLensCorrection(list, parameters);
    }
    addColorStages(list, parameters, version, integerOf(parameters, "inputLinearized") != 0, false);
}

// ---------------------------------------------------------------------------------------------------
// The builder of the filter-chain methods

enum Group : unsigned {
    gD = 1u << 0,  // demosaic
    gS = 1u << 1,  // scaling
    gK = 1u << 2,  // crop
    gN = 1u << 3,  // noise, then the corrections
    gL = 1u << 4,  // the corrections alone
    gR = 1u << 5,  // the noise alone
    gM = 1u << 6,  // colour stages
    gLog = 1u << 7,  // empty, "Never get here"
};

// Cells by list, effective level (rows) and requested level (columns).
constexpr unsigned kPreList[5][5] = {
    {gS | gK | gN | gM, 0, 0, 0, 0},
    {gS | gK | gN | gM, gS | gK | gN, gLog, gLog, gLog},
    {gLog, gLog, gS | gK | gL, gLog, gLog},
    {gS | gK | gN | gM, gS | gK | gN, gS | gK | gL, 0, 0},
    {gD | gS | gK | gN | gM, gD | gS | gK | gN, gD | gS | gK | gL, gD, 0},
};
constexpr unsigned kRenderList[5][5] = {
    {0, 0, 0, 0, 0},
    {0, gM, 0, 0, 0},
    {0, 0, gR | gM, 0, 0},
    {0, gM, gR | gM, gS | gK | gN | gM, 0},
    {0, gM, gR | gM, gS | gK | gN | gM, gD | gS | gK | gN | gM},
};

// A copy of parameters without keys.
bk::Ref<bk::MutableDictionary> copyWithout(const bk::Dictionary* parameters, std::initializer_list<const char*> keys) {
    bk::Ref<bk::MutableDictionary> copy = parameters ? parameters->mutableCopy() : bk::MutableDictionary::create();
    for (const char* key : keys) copy->setValue(key, static_cast<const bk::Object*>(nullptr));
    return copy;
}

// The scaling group: the subsample scale below 1, then the non-square pixel correction.
void addScaling(FilterList& list, const bk::Dictionary* parameters) {
    const double s = doubleOf(parameters, "inputScaleFactor", 1.0);
    if (s < 1.0) add(list, affineScale(s));
    addAspect(list, parameters);
}

// The OpcodeList3 stage, when the parameters hold opcodes the filter applies. Its scale is the chain
// pixels per active-area pixel after the scaling group.
void addOpcodeList3(FilterList& list, const bk::Dictionary* parameters) {
    const RAWDNGOpcodeList* opcodes = flAs<RAWDNGOpcodeList>(valueOf(parameters, "inputDNGOpcodes"));
    if (!opcodes || !opcodes->needsFilter()) return;
    bk::Ref<FLFilter> f = RAWFilter::filterWithDefaultsForClass(RAWDNGOpcodeList3::filterClass());
    if (!f) return;
    const double s = doubleOf(parameters, "inputScaleFactor", 1.0);
    const double x = doubleOf(parameters, "inputXScale", 1.0), y = doubleOf(parameters, "inputYScale", 1.0);
    const bool aspect = std::fabs(x - 1.0) > 0.01 || std::fabs(y - 1.0) > 0.01;
    const double base = s < 1.0 ? s : 1.0;
    f->setValue(opcodes, "inputDNGOpcodes");
    f->setValue(FLVector::create({base * (aspect ? x : 1.0), base * (aspect ? y : 1.0)}).get(), "inputScale");
    if (const FLVector* origin = flAs<FLVector>(valueOf(parameters, "inputDNGOpcodeOrigin")))
        f->setValue(origin, "inputOrigin");
    list.push_back(f);
}

void buildV7(FilterList& list, uint32_t selector, const bk::Dictionary* parameters, uint32_t effectiveLevel,
             uint32_t requestedLevel, const FLValueBlock* valueBlock) {
    if (effectiveLevel > 4 || requestedLevel > 4) return;
    const unsigned cell = (selector & 0xff) ? kRenderList[effectiveLevel][requestedLevel]
                                            : kPreList[effectiveLevel][requestedLevel];
    if (cell & gLog) {
        mw::log("Never get here");
        return;
    }
    bk::Ref<bk::MutableDictionary> copy = copyWithout(parameters, {});
    copy->setValue(kRAWFilterValueBlockKey, valueBlock);
    const bk::Dictionary* d = copy.get();
    const int64_t version = integerOf(d, "inputVersion");
    const bool linearized = integerOf(d, "inputLinearized") != 0;
    const double s = doubleOf(d, "inputScaleFactor", 1.0);

    if (cell & gD) {
        bk::Ref<FLFilter> demosaic = makeDemosaicFilter(d);
        if (demosaic) {
            demosaic->setValue(nullptr, "inputCropRect");
            demosaic->setValue(bk::Boolean::of(s < 1.0), "inputDraftMode");
            list.push_back(demosaic);
        }
    }
    if (cell & gS) addScaling(list, d);
    if (cell & (gN | gL)) add(list, stage(RAWCropFilter::filterClass(), d, nullptr));
    if ((cell & (gN | gR)) && !linearized) add(list, makeReduceNoiseFilter(d));
    if (cell & (gN | gL)) {
        addAll(list, makeLensAndGainFilters(d).get());
        addOpcodeList3(list, d);
    }
    if (cell & gM) addColorStages(list, d, version, linearized, true);
}

}  // namespace

void setChainBuilders(const chainBuilders_s* builders) {
    std::lock_guard<std::mutex> guard(gBuildersMutex);
    gBuilders = builders ? *builders : chainBuilders_s{};
}

bk::Ref<bk::Array> copySensorFilterArray(const bk::Dictionary* parameters, int32_t reduction) {
    chainBuilders_s b = currentBuilders();
    if (b.sensor) return b.sensor(parameters, reduction);
    return guarded("copySensorFilterArray",
                   [&](FilterList& list) { buildSensorFilterArray(list, parameters, reduction); });
}

bk::Ref<bk::Array> copyRenderFilterArray(const bk::Dictionary* parameters) {
    chainBuilders_s b = currentBuilders();
    if (b.render) return b.render(parameters);
    return guarded("copyRenderFilterArray", [&](FilterList& list) { buildRenderFilterArray(list, parameters); });
}

bk::Ref<bk::Array> buildRenderFilterArrayV7(uint32_t list, const bk::Dictionary* parameters, uint32_t effectiveLevel,
                                            uint32_t requestedLevel, const FLValueBlock* valueBlock) {
    chainBuilders_s b = currentBuilders();
    if (b.renderV7) return b.renderV7(list, parameters, effectiveLevel, requestedLevel, valueBlock);
    return guarded("buildRenderFilterArrayV7", [&](FilterList& filters) {
        buildV7(filters, list, parameters, effectiveLevel, requestedLevel, valueBlock);
    });
}

bk::Ref<FLFilter> makeReduceNoiseFilter(const bk::Dictionary* parameters) {
    const int64_t version = integerOf(parameters, "inputVersion");
    bk::Ref<bk::MutableDictionary> copy = copyWithout(parameters, {});
    if (version < 7) copy->setValue("inputBaselineExposure", static_cast<const bk::Object*>(nullptr));
    if (version < 8)
        for (const char* key : {"inputContrastTrim", "inputHighFrequencyFactor", "inputISO", "inputISODictionary",
                                "inputLNRTrim", "inputLowCurvatureThreshold", "inputOutmaskDetailTrim"})
            copy->setValue(key, static_cast<const bk::Object*>(nullptr));
    return stageWithSpace(RAWReduceNoise::filterClass(), copy.get(), nullptr, linearSRGBColorSpace());
}

bk::Ref<FLFilter> makeDemosaicFilter(const bk::Dictionary* parameters) {
    if (integerOf(parameters, "inputVersion") >= 8) return stage(RAWDemosaicFilter::filterClass(), parameters, nullptr);
    bk::Ref<bk::MutableDictionary> copy =
        copyWithout(parameters, {"inputBaselineExposure", "inputNoiseModel", "inputVersion"});
    return stage(RAWDemosaicFilter::filterClass(), copy.get(), nullptr);
}

bk::Ref<bk::MutableArray> makeLensAndGainFilters(const bk::Dictionary* parameters) {
    FilterList list;
    if (flagOf(parameters, "inputGainMapExecute")) add(list, stage(RAWGainMap::filterClass(), parameters, nullptr));
    if (flagOf(parameters, "inputVignetteExecute"))
        add(list, stage(RAWVignetteRadial::filterClass(), parameters, nullptr));
    if (flagOf(parameters, "inputVignetteTableExecute"))
        add(list, stageWithSpace(RAWVignetteTable::filterClass(), parameters, nullptr, linearSRGBColorSpace()));
    addRadialLensCorrection(list, parameters);
    addDNGLensCorrection(list, parameters);
    bk::Ref<bk::MutableArray> result = bk::MutableArray::create(list.size());
    for (const bk::Ref<FLFilter>& f : list) result->append(f.get());
    return result;
}

FLImageRef tmApplyFiltersWithScaleFactor(const FLImage* image, const bk::Array* filters, double scale) {
    FLImageRef current = bk::retained(const_cast<FLImage*>(image));
    if (!filters) return current;
    bk::Ref<bk::Number> scaleNumber = bk::Number::create(scale);
    for (size_t i = 0; i < filters->count(); ++i) {
        FLFilter* filter = flAs<FLFilter>(filters->at(i));
        if (!filter) continue;
        filter->setValue(current.get(), kFLInputImageKey);
        if (filter->hasInputKey("inputScaleFactor")) filter->setValue(scaleNumber.get(), "inputScaleFactor");
        bk::Ref<bk::Object> output = filter->valueForKey(kFLOutputImageKey);
        current = bk::retained(flAs<FLImage>(output));
    }
    return current;
}
