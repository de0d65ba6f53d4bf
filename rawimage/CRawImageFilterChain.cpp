// The filter-chain parameter dictionary of a raw image, the filter lists the chain builders make from it,
// and the value block through which the filters reach the camera's support record.

#include "color/COutputToneResponseCurve.h"
#include "core/BasekitConversions.h"
#include "filters/FilterChainBuilders.h"
#include "platform/fluxel/FLVector.h"
#include "recon/opencl/NoiseVariables.h"
#include "rawimage/CRawImage.h"
#include "rawimage/CRawProperties.h"
#include "rawimage/DNGOpcodeStage.h"
#include "rawimage/NoiseModelCheck.h"
#include "rawimage/LensInputs.h"
#include "rawimage/PropertyWriters.h"
#include "support/ProcessingLevel.h"

namespace {

using Dict = bk::MutableDictionary;

// The luminance weights of the noise reduction, as single-precision values.
bk::Ref<FLVector> lumFactors() { return FLVector::create({double(0.299f), double(0.587f), double(0.114f), 1.0}); }

void setMatrix(Dict* d, const char* key, const CMatrix& m) { setOrRemove(d, key, m.autoreleasedArray()); }

// The luminance and colour amounts are arguments because the two callers read them from different
// getters: filterChainParameters passes the general noise reduction amounts, sensorFilterInputs
// the ones whose names start with filter. The other four come from the raw image alike for both.
void addNoiseReductionAmounts(CRawImage& raw, Dict* d, double luminance, double color) {
    setDouble(d, "inputLNRAmount", luminance);
    setDouble(d, "inputCNRAmount", color);
    setDouble(d, "inputSharpenAmount", raw.noiseReductionSharpnessAmount());
    setDouble(d, "inputSharpenThreshold", raw.noiseReductionSharpnessThreshold());
    setDouble(d, "inputContrastAmount", raw.noiseReductionContrastAmount());
    setDouble(d, "inputDetailAmount", raw.noiseReductionDetailAmount());
}

// The noise level is read once and used twice, as an input of its own and as the threshold for the
// opponent colour switch.
void addNoiseAndMoire(CRawImage& raw, Dict* d) {
    const double noise = raw.noiseLevel();
    setDouble(d, "inputRepresentativeNoise", noise);
    setDouble(d, "inputScaleFactor", raw.subsampleScale());
    const bool moire = raw.filterChromaBlurEnabled();
    // With the chroma blur off, radius and amount are both given as 0, so the values of the
    // getters are not even read.
    setDouble(d, "inputMoireRadius", moire ? raw.filterChromaBlurMoireSize() : 0.0);
    setDouble(d, "inputMoireAmount", moire ? raw.filterChromaBlurMoireAmount() : 0.0);
    // The conditional binds last, so both tests decide between 1 and 0. Version 7 with a noise of
    // 0.49 gives 1; a noise of exactly 0.5, or version 8 at any noise, gives 0.
    setInt32(d, "inputOpponentColorEnabled", raw.methodVersion() <= 7 && noise < 0.5 ? 1 : 0);
}

void addNoiseModel(CRawImage& raw, Dict* d) {
    // This check comes before the level is read, so that a failure here ends the call with no
    // model written.
    requireCameraNoiseModels(raw, false);
    double signal = 0.0, dark = 0.0;
    raw.noiseLevel(&signal, &dark);
    // The vector holds dark first and signal second, the reverse of the argument order of
    // noiseLevel. Swapping them would still compile, since both are doubles.
    d->setValue("inputNoiseModel", FLVector::create({dark, signal}));
}

}  // namespace

// Builds a fresh dictionary on each call, group by group; the method version and whether the raw
// is linear decide which groups go in. A key that does not apply is mostly left out rather than
// given a neutral value. The level passed in is used as it is: callers choose between requested,
// effective and adjusted levels. An exception on the way discards the whole dictionary.
bk::Ref<bk::MutableDictionary> CRawImage::filterChainParameters(uint32_t level) {
    bk::Ref<Dict> made = bk::MutableDictionary::create();
    if (!made) throwTelmoraException();
    // A borrowed pointer for the helpers; made owns the dictionary until it is returned.
    Dict* d = made.get();
    const int32_t version = methodVersion();
    const bool linear = isLinearRaw();
    CRawProperties* p = rawProperties();

    // Group 1.
    d->setValue("inputVersion", method()->versionString());
    d->setValue("inputKalvoMode", kalvoLevelString(int(level)));
    const CWhitePoint white = whitePoint();
    setDouble(d, "wx", white.x);
    setDouble(d, "wy", white.y);
    d->setValue("inputNeutral", arrayFromDoubleVector({white.x, white.y}));
    setInt32(d, "inputShouldLinearize", p->linon());
    setDouble(d, "inputXScale", xScale());
    setDouble(d, "inputYScale", yScale());

    // Group 2: the crop measured from the bottom edge.
    if (version >= 7) {
        const geomRect_t crop = scaledCropRect();
        const double height = scaledActiveRect().size.height;
        // The crop's y runs down from the top, and the vector wants the distance from the bottom.
        // With an active height of 3000, a crop y of 20 and a crop height of 2900, the result is
        // 3000 - 20 - 2900 = 80.
        d->setValue("inputCropRect", FLVector::create({double(crop.origin.x), height - crop.origin.y - crop.size.height,
                                                       double(crop.size.width), double(crop.size.height)}));
        // addNoiseAndMoire writes the same value under this key, but it is skipped for linear
        // raws, so from version 7 on the key has to be set here as well.
        setDouble(d, "inputScaleFactor", subsampleScale());
        // The OpcodeList3 opcodes the chain applies, and where the active area's top-left corner lies after
        // the crop (y up).
        if (bk::Ref<RAWDNGOpcodeList> list3 = dngOpcodeList3(*this)) {
            d->setValue("inputDNGOpcodes", list3.get());
            // Taken from the crop's lower-left corner. With a crop at (10, 20) and 2900 high in an
            // active area 3000 high, the crop's bottom lies at 80 and the area's top at 3000, so
            // the corner is (-10, 2920).
            d->setValue("inputDNGOpcodeOrigin", FLVector::create({-double(crop.origin.x),
                                                                  double(crop.origin.y) + crop.size.height}));
        }
    }

    // Group 3.
    if (!linear && version >= 5 && !isV4Faux()) {
        addNoiseReductionAmounts(*this, d, luminanceNoiseReductionAmount(), colorNoiseReductionAmount());
        addNoiseAndMoire(*this, d);
        std::shared_ptr<const reconstructionDataV4_s> record = reconstructionRecordV4(level, subsampleFactor() == 0);
        const _noiseVars vars = noiseVarsFromReconstructionData(*record);
        // kalvoFactor is 1 at level 0 and otherwise 65535 divided by the largest white level. For
        // a largest white level of 52428 it is 1.25, and a factor of 2.5 becomes 2.0. The fourth
        // entry is fixed at 1.0 whatever the record holds.
        const float k = float(kalvoFactor(level));
        d->setValue("inputNeutralFactors", FLVector::create({double(vars.factor4[0] / k), double(vars.factor4[1] / k),
                                                             double(vars.factor4[2] / k), 1.0}));
        d->setValue("inputKalvoMode", kalvoLevelString(int(level)));
        setInt32(d, "inputBoostMethod", 0);
        d->setValue("inputLumFactors", lumFactors());
        if (version == 9) {
            d->setValue("inputISO", numberFromUInt32(isoSpeed()));
            d->setValue("inputSensorPattern", numberFromUInt32(cfaPattern()));
        }
    }

    // Group 4.
    setInt32(d, "inputRange", signalRange());
    // The same level factor that the neutral factors above were divided by. It is 1.0 at level 0,
    // for linear raws and for versions below 2.
    setDouble(d, "inputFactor", kalvoFactor(level));
    setDouble(d, "inputBaselineExposure", dngBaselineExposure());
    // Read once, so that the illuminants, matrices and the forward matrix switch below all
    // describe the same profile.
    const CCameraProfile profile = renderFilterProfile();
    setInt32(d, "inputCalibrationIlluminant1", profile.calibrationIlluminant1);
    setInt32(d, "inputCalibrationIlluminant2", profile.calibrationIlluminant2);
    setMatrix(d, "inputXYZtoCamera1", profile.colorMatrix1);
    setMatrix(d, "inputXYZtoCamera2", profile.colorMatrix2);
    setMatrix(d, "inputCameraCalibration1", profile.cameraCalibration1);
    setMatrix(d, "inputCameraCalibration2", profile.cameraCalibration2);
    setMatrix(d, "inputReduction1", profile.reductionMatrix1);
    setMatrix(d, "inputReduction2", profile.reductionMatrix2);
    setMatrix(d, "inputForwardMatrix1", profile.forwardMatrix1);
    setMatrix(d, "inputForwardMatrix2", profile.forwardMatrix2);
    setInt32(d, "inputShouldUseForwardMatrix", profile.useForwardMatrix);
    setInt32(d, "inputShouldRecoverHighlights", version >= 7 ? 1 : 0);
    // Present only for linear raws from version 7 on; in other cases the key is absent, not 0.
    if (version >= 7 && linear) setInt32(d, "inputLinearized", 1);
    setDouble(d, "inputBias", shadowBoostDb());
    setInt32(d, "inputBoostKind", int32_t(boostKind()));
    // Passing true forces the camera's own curve, even at levels above 0, where boostEnabled is
    // false and the call would return the identity curve. The identity is then used only when the
    // properties have no curve.
    writeToneCurve(d, "inputTRCs", "inputTRCy", outputToneCurve(level, true));
    setDouble(d, "inputBoostTransitionPoint", p->btpnt());
    setDouble(d, "inputBoostTransitionWidth", p->btwid());
    setDouble(d, "inputBoostLuminanceAmount", boostLightnessAmount());
    setDouble(d, "inputBoostShadowAmount", p->bsamt());
    setDouble(d, "inputBoostPreserveHueAmount", boostPhaseAmount());
    setDouble(d, "inputBoostAmount", boostAmount());
    setDouble(d, "inputHueMagMR", hueMagMR());
    setDouble(d, "inputHueMagRY", hueMagRY());
    setDouble(d, "inputHueMagYG", hueMagYG());
    setDouble(d, "inputHueMagGC", hueMagGC());
    setDouble(d, "inputHueMagCB", hueMagCB());
    setDouble(d, "inputHueMagBM", hueMagBM());
    writeMatrix3x3(d, "inputM", cameraColorMatrix());

    if (version >= 7) {
        // Group 5.
        addLensDistortionScales(*this, d);
        // Group 6.
        if (kalvoLevelIs3(level) || subsampleFactor() >= 2) {
            d->setValue("inputPattern", numberFromUInt32(cfaPattern()));
            const std::vector<double> blacks = blackLevels();
            // The filter input takes exactly four levels, so a vector of another size leaves the
            // key out instead of reading past its end.
            if (blacks.size() == 4) d->setValue("inputBlacks", FLVector::create(blacks.data(), 4));
            // Despite its name this returns a list of gains, not a matrix. From version 2 on the
            // channel with the lowest white level gets 32767 and the others less: levels of 40000,
            // 65535 and 50000 give the third channel 32767 * 40000 / 50000 = 26213.6.
            const std::vector<double> factors = cameraToRGBMatrix();
            if (factors.size() == 3) d->setValue("inputFactors", FLVector::create(factors.data(), 3));
            setDouble(d, "inputDespeckle", speEnabled() ? 1.0 : 0.0);
        }
        // Group 7.
        const geomSize_t target = targetSize();
        d->setValue("inputTargetSize", FLVector::create({double(target.width), double(target.height)}));
        // Groups 8 to 10.
        if (level > 0) addGainMapInputs(*this, d);
        if (isDNG()) addRadialVignetteInputs(*this, d);
        addVignetteTableInputs(*this, d);
    }

    // Group 11.
    if (version >= 5 && !linear) addNoiseModel(*this, d);
    return made;
}

// Gives the sensor filters the same parameters as the render filters; the reduction passes through
// double because truncatedInt32 is given a floating-point value.
bk::Ref<bk::Array> CRawImage::sensorFilterArray(uint32_t level, uint32_t reduction) {
    bk::Ref<bk::MutableDictionary> parameters = filterChainParameters(level);
    return copySensorFilterArray(parameters.get(), truncatedInt32(double(reduction)));
}

bk::Ref<bk::Array> CRawImage::renderFilterArray(uint32_t level) {
    bk::Ref<bk::MutableDictionary> parameters = filterChainParameters(level);
    if (methodVersion() < 7) return copyRenderFilterArray(parameters.get());
    // An empty list, not null, when no level was requested: createFilterChainImage applies the
    // render list itself in that case, and applying it again to that image would process it twice.
    if (requestedKalvoLevel() == 0) return bk::MutableArray::create();
    bk::Ref<FLValueBlock> block = makeValueBlock();
    return buildRenderFilterArrayV7(kRenderFilterListRender, parameters.get(), uint32_t(effectiveKalvoLevel()),
                                    uint32_t(requestedKalvoLevel()), block.get());
}

// Makes its own small dictionary for linearized DNG data instead of calling filterChainParameters,
// and returns the finished filter list rather than the inputs. It adds the noise model whatever
// the version, and throws if that cannot be had.
bk::Ref<bk::Array> CRawImage::sensorFilterInputs() {
    bk::Ref<Dict> made = bk::MutableDictionary::create();
    if (!made) throwTelmoraException();
    Dict* d = made.get();
    setInt32(d, "inputLinearizedDNG", 1);
    d->setValue("inputVersion", method()->versionString());
    addNoiseReductionAmounts(*this, d, filterLuminanceNoiseReductionAmount(), filterColorNoiseReductionAmount());
    addNoiseModel(*this, d);
    addNoiseAndMoire(*this, d);
    // Unit factors leave the channels as they are, where filterChainParameters derives them from
    // the reconstruction record.
    d->setValue("inputNeutralFactors", FLVector::create({1.0, 1.0, 1.0, 1.0}));
    setDouble(d, "inputPreSharpenAmount", rawProperties()->pshrpn());
    setDouble(d, "inputPreSharpenBlurAmount", rawProperties()->plnr());
    d->setValue("inputKalvoMode", kalvoLevelString(effectiveKalvoLevel()));
    setInt32(d, "inputBoostMethod", 0);
    d->setValue("inputLumFactors", lumFactors());
    return copySensorFilterArray(d, truncatedInt32(double(subsampleFactor())));
}

namespace {

// Keeps the raw image alive for the value blocks that hold it.
struct heldRawImage_s {
    explicit heldRawImage_s(CRawImage* r) : raw(r) { raw->retain(); }
    ~heldRawImage_s() { raw->release(); }
    // A copy would release the raw image a second time without having retained it, so copying is
    // ruled out and the holder is shared by pointer.
    heldRawImage_s(const heldRawImage_s&) = delete;
    heldRawImage_s& operator=(const heldRawImage_s&) = delete;
    CRawImage* raw;
};

}  // namespace

// The returned block may outlive the caller's own reference to the raw image, because the closure
// holds a retained one.
bk::Ref<FLValueBlock> CRawImage::makeValueBlock() {
    // Copies of the closure share this one holder: the image is retained once per call of
    // makeValueBlock and released when the last copy goes.
    auto held = std::make_shared<heldRawImage_s>(this);
    return FLValueBlock::create([held](const std::string& className, const std::string& key) {
        bk::Ref<bk::String> subKey = bk::String::create(className), name = bk::String::create(key);
        // The filters do not throw: a record value that cannot be read counts as none.
        try {
            // The filter's class name selects the sub-record, and the key selects the value in it.
            return held->raw->supportDataValueForKey(subKey.get(), name.get());
        } catch (CTelmoraException* e) {
            // These exceptions are thrown as pointers, so whoever catches one has to delete it.
            // Other exception types are not caught here.
            delete e;
            return bk::Ref<bk::Object>();
        }
    });
}
