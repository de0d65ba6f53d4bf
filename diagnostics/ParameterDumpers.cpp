/*
 * Turns parameter records, a lens filter's description and tile or source layouts into flat
 * dictionaries of text, numbers and booleans. Small add helpers each write values of one type,
 * templates write the groups of fields that several record versions share, and the builders run
 * both inside filled, which answers null when filling fails. The record builders come in pairs:
 * one takes the record, the other takes a CRawImage, fetches the record at the level in force and
 * hands it on. Several keys differ from the field they are read from, so renaming a field must
 * leave its key alone.
 */
#include "diagnostics/ParameterDumpers.h"

#include <cstdio>
#include <string>

#include "core/CTelmoraException.h"
#include "lens/CImageFilter.h"
#include "rawimage/CRawImage.h"
#include "tiles/CImageBlock.h"
#include "tiles/CInterpolator.h"

namespace {

using Dict = bk::MutableDictionary;

// The value is passed twice so that a format may use it once or twice; printf ignores surplus
// arguments. The format must therefore hold at most two conversions, both for a double. snprintf
// cuts anything beyond 127 characters and still terminates the text.
std::string printed(const char* format, double value) {
    char text[128];
    std::snprintf(text, sizeof text, format, value, value);
    return text;
}

// Builds a key from a format with exactly one %d, for instance "blacks[%d]" with 2 gives
// "blacks[2]". Use it when the index sits in the middle of a key; addFloatArray appends the index
// itself. Keys longer than 159 characters would be cut, and two cut keys could then collide.
std::string indexed(const char* format, int index) {
    char key[160];
    std::snprintf(key, sizeof key, format, index);
    return key;
}

// The one place where the helpers reach setValue. Callers pass the raw pointer of a temporary Ref,
// which lives until the end of their full expression, so the object exists throughout this call
// but nothing here holds it afterwards.
void put(Dict* d, const std::string& key, const bk::Object* value) { d->setValue(std::string_view(key), value); }

// Stores a float as text, not as a number: first the hexadecimal form, which loses no bits, then a
// tab and a short decimal form for the reader. 0.5 becomes "0x1p-1f", a tab and "// 0.5", so the
// whole string can be pasted into C++ source. The decimal part has six significant digits and
// should not be parsed back.
void addFloat(Dict* d, const std::string& key, float v) {
    put(d, key, bk::String::create(printed("%af\t// %g", double(v))).get());
}
// Stores the float as a numeric object instead of the text that addFloat makes. Only the V0 key
// SPEThreshold is written this way, so a reader has to check the type of a value before using it.
void addNumber(Dict* d, const std::string& key, float v) { put(d, key, bk::Number::create(v).get()); }
void addBool(Dict* d, const std::string& key, bool v) { put(d, key, bk::Boolean::of(v)); }
// The type handed to Number::create follows the parameter type, so picking the helper that matches
// the field's width and sign is what keeps the stored value right.
void addInt32(Dict* d, const std::string& key, int32_t v) { put(d, key, bk::Number::create(v).get()); }
// Unsigned values keep their value in the next wider signed form.
void addUInt32(Dict* d, const std::string& key, uint32_t v) { put(d, key, bk::Number::create(int64_t(v)).get()); }
void addInt16(Dict* d, const std::string& key, int16_t v) { put(d, key, bk::Number::create(v).get()); }
// 65535 reaches create as the int32_t 65535; passed through int16_t it would turn into -1.
void addUInt16(Dict* d, const std::string& key, uint16_t v) { put(d, key, bk::Number::create(int32_t(v)).get()); }
// int16_t holds the whole range 0 to 255, so 255 stays 255 and does not become -1 as it would in a
// signed byte.
void addUInt8(Dict* d, const std::string& key, uint8_t v) { put(d, key, bk::Number::create(int16_t(v)).get()); }
// Writes the word in hexadecimal text, 0x10 as "0x10". The # flag adds no prefix to zero, so an
// empty pattern reads "0". The longest result, "0xffffffff", takes 11 bytes with its terminator
// and fits the buffer.
void addPattern(Dict* d, const std::string& key, uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%#x", v);
    put(d, key, bk::String::create(text).get());
}
// Writes one entry per element instead of a nested array, so "bias" with a count of 3 gives the
// keys "bias[0]", "bias[1]" and "bias[2]". The caller must make sure that v has at least n
// elements, since nothing checks it here. A count of 0 writes no key and does not read v.
void addFloatArray(Dict* d, const char* name, const float* v, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) addFloat(d, std::string(name) + "[" + std::to_string(i) + "]", v[i]);
}
// Takes the record's curve by reference and forwards its address, so the templates and builders
// share the key list of the public function.
void addToneCurve(Dict* d, const otrc_s& c) { tpAddToneCurve(d, &c); }

// The six hue magnets, named alike in every record that has them.
template <typename Record>
void addHueMagnets(Dict* d, const Record& r) {
    addFloat(d, "hueMagMR", r.hueMagMR);
    addFloat(d, "hueMagRY", r.hueMagRY);
    addFloat(d, "hueMagYG", r.hueMagYG);
    addFloat(d, "hueMagGC", r.hueMagGC);
    addFloat(d, "hueMagCB", r.hueMagCB);
    addFloat(d, "hueMagBM", r.hueMagBM);
}

// The output stage's settings, named alike in the V2 and V3 records.
template <typename Record>
void addOutputSettings(Dict* d, const Record& r) {
    addBool(d, "boostEnabled", r.boostEnabled);
    addToneCurve(d, r.otrc);
    addFloat(d, "gamma", r.gamma);
    addHueMagnets(d, r);
    addFloat(d, "shadowDesaturatePoint", r.shadowDesaturatePoint);
    addFloat(d, "shadowDesaturateWidth", r.shadowDesaturateWidth);
    addFloat(d, "shadowDesaturateAmount", r.shadowDesaturateAmount);
    addFloat(d, "xScale", r.xScale);
    addFloat(d, "yScale", r.yScale);
}

// Fills a new dictionary; any failure while filling gives null.
template <typename Fill>
bk::Ref<Dict> filled(Fill fill) {
    // The dictionary is created and filled inside the callable, so a throw halfway destroys the
    // partial dictionary during unwinding and the empty Ref below is the answer. Callers see
    // either a complete dictionary or null. Work done before filled is entered, such as evaluating
    // a builder's arguments, lies outside this protection.
    return callAtBoundary(
        [&] {
            bk::Ref<Dict> d = Dict::create();
            fill(d.get());
            return d;
        },
        bk::Ref<Dict>());
}

// Used for sizes, offsets and row bytes in the tile dictionary, where narrower fields widen to 64
// bits without losing their value.
void addInt64(Dict* d, const std::string& key, int64_t v) { put(d, key, bk::Number::create(v).get()); }

// The parts of the V3 and V4 records named and written alike.
template <typename Record>
void addRecordHead(Dict* d, const Record& r) {
    addPattern(d, "pattern", r.pattern);
    // The cast lets records whose bitmapType fields have different types share this template. V4
    // writes the same key a second time, through addInt32, from its noise reduction settings.
    addUInt32(d, "bitmapType", uint32_t(r.bitmapType));
    addBool(d, "despeckleBlackNoiseEnabled", r.despeckleBlackNoiseEnabled);
    addBool(d, "blackLevelExtendEnabled", r.blackLevelExtendEnabled);
    addFloat(d, "blackDespeckleNoiseFactor", r.blackDespeckleNoiseFactor);
    addBool(d, "greenSplitEnabled", r.greenSplitEnabled);
    addBool(d, "unknownDNGCamera", r.unknownDNGCamera);
    addFloat(d, "greenSplitRed", r.greenSplitRed);
    addFloat(d, "greenSplitGreen1", r.greenSplitGreen1);
    addFloat(d, "greenSplitBlue", r.greenSplitBlue);
    addInt32(d, "greenBayerSplit", r.greenBayerSplit);
    addBool(d, "HREnabled", r.HREnabled);
    addFloat(d, "HRGreenClip", r.HRGreenClip);
    addBool(d, "SPEEnabled", r.SPEEnabled);
}
// Shared by V2, V3 and V4, so a key added here appears in all three dictionaries, and each of the
// three record types must have a field of that name for the template to compile.
template <typename Record>
void addLensCorrectionsAndSize(Dict* d, const Record& r) {
    addBool(d, "CACorrectionEnabled", r.CACorrectionEnabled);
    addFloat(d, "CACorrectionRedPower", r.CACorrectionRedPower);
    addFloat(d, "CACorrectionBluePower", r.CACorrectionBluePower);
    addFloat(d, "CACorrectionRedScale", r.CACorrectionRedScale);
    addFloat(d, "CACorrectionBlueScale", r.CACorrectionBlueScale);
    addInt32(d, "fullWidth", r.fullWidth);
    addInt32(d, "fullHeight", r.fullHeight);
    addBool(d, "vignetteCorrectionEnabled", r.vignetteCorrectionEnabled);
    addFloat(d, "vignetteCorrectionPower", r.vignetteCorrectionPower);
    addFloat(d, "vignetteCorrectionAmount", r.vignetteCorrectionAmount);
}
// Shared by V3 and V4. The vectors have three elements here, whereas V0 and V1 write four under
// the same names, "RVector[3]" being the extra one. V2 has the same keys but writes them itself,
// with its black values in between.
template <typename Record>
void addColourVectors(Dict* d, const Record& r) {
    addFloatArray(d, "factors", r.factors, 3);
    addFloatArray(d, "RVector", r.RVector, 3);
    addFloatArray(d, "GVector", r.GVector, 3);
    addFloatArray(d, "BVector", r.BVector, 3);
    addFloatArray(d, "bias", r.bias, 3);
    addFloatArray(d, "clipLevels", r.clipLevels, 3);
    addInt32(d, "biasOff", r.biasOff);
}
// Shared by V3 and V4. Black levels, dark noise and the signal models all have four entries,
// unlike the three-element colour vectors.
template <typename Record>
void addNoiseModel(Dict* d, const Record& r) {
    addInt32(d, "ISO", r.ISO);
    addFloatArray(d, "blackLevels", r.blackLevels, 4);
    addFloatArray(d, "darkNoise", r.darkNoise, 4);
    addBool(d, "individualQuadratics", r.individualQuadratics);
    // The bound is inclusive, so i runs over 0, 1, 2 and 3. Each model yields four keys, from
    // "signalNoiseModels[0].a" to "signalNoiseModels[3].PRNU", 16 in all, whatever
    // individualQuadratics says.
    for (int i = 0; i <= 3; ++i) {
        addFloat(d, indexed("signalNoiseModels[%d].a", i), r.signalNoiseModels[i].a);
        addFloat(d, indexed("signalNoiseModels[%d].b", i), r.signalNoiseModels[i].b);
        addFloat(d, indexed("signalNoiseModels[%d].c", i), r.signalNoiseModels[i].c);
        addFloat(d, indexed("signalNoiseModels[%d].PRNU", i), r.signalNoiseModels[i].PRNU);
    }
}


// A record the raw image could not build.
template <typename Record>
const Record& fetched(const std::shared_ptr<const Record>& record) {
    // Turns a null record into an exception, so the builders that take a reference never have to
    // test for a missing record.
    if (!record) throwTelmoraException();
    // The reference is only good while the caller's shared_ptr lives. The builders below call this
    // inside the argument of the dictionary function, where the temporary pointer survives until
    // that function has returned. Storing the result in a local reference first could leave it
    // dangling.
    return *record;
}

// Every builder that fetches a record from a CRawImage asks for its level here, so all record
// versions are dumped for the same choice of level.
uint32_t levelInForce(CRawImage* raw) { return uint32_t(raw->effectiveKalvoLevel()); }

}  // namespace

namespace tpforms {
// These functions give code outside this file access to the helpers above, which have internal
// linkage. The leading :: names the helper at file scope rather than looking in this namespace
// first.
void floatText(Dict* d, const char* key, float v) { ::addFloat(d, key, v); }
// Only the hexadecimal half of what floatText writes: 0.5 becomes "0x1p-1f" with no decimal
// remark. The format uses the first of the two arguments printed passes and the second is ignored.
void hexFloat(Dict* d, const char* key, float v) { put(d, key, bk::String::create(printed("%af", double(v))).get()); }
// Only the lowest byte decides the flag. A word of 0x101 gives true, while 0x100 gives false
// although the word as a whole is not zero. Testing the whole word would change the result
// whenever the upper bytes hold something else.
void flagWord(Dict* d, const char* key, uint32_t word) { addBool(d, key, (word & 0xFF) != 0); }
// Values above 2147483647 stay positive, because addUInt32 widens them to 64 bits.
void unsigned32(Dict* d, const char* key, uint32_t v) { addUInt32(d, key, v); }
void patternText(Dict* d, const char* key, uint32_t v) { addPattern(d, key, v); }
void floats(Dict* d, const char* name, const float* v, uint32_t count) { addFloatArray(d, name, v, count); }
// The :: is essential: without it the name would resolve to this very function, which would then
// call itself without end. Taking a std::function instead of a template parameter lets the body
// stay in this file while callers still pass any callable of that shape. Failures give null just
// as in the template.
bk::Ref<Dict> filled(const std::function<void(Dict*)>& fill) { return ::filled(fill); }
}  // namespace tpforms

// The name must not be null, as it is dereferenced at once. Its characters are only needed during
// the call, because addFloatArray copies them into each key.
void tpAddFloatArray(bk::MutableDictionary* d, const bk::String* name, const float* elements, uint32_t count) {
    addFloatArray(d, name->utf8().c_str(), elements, count);
}

void tpAddToneCurve(bk::MutableDictionary* d, const otrc_s* c) {
    // The table pairs each key with its value in the order of the curve's pieces, s0, y1, s1, y2,
    // s2, y3, s3, s4. There is no y4, so the last two entries are both s values. Every key carries
    // the prefix "otrc.", which keeps it apart from the record's own keys in the flat dictionary.
    const std::pair<const char*, float> values[] = {{"otrc.s0", c->s0}, {"otrc.y1", c->y1}, {"otrc.s1", c->s1},
                                                    {"otrc.y2", c->y2}, {"otrc.s2", c->s2}, {"otrc.y3", c->y3},
                                                    {"otrc.s3", c->s3}, {"otrc.s4", c->s4}};
    for (const auto& [key, v] : values) addFloat(d, key, v);
    // The flag is written next to the coefficients and does not suppress them, so a disabled curve
    // still shows its numbers.
    addBool(d, "otrc.disabled", c->disabled);
}

// Builds the dictionary of the oldest layout handled here by shape: integer black and maximum
// values, four factors and a matrix with five columns. It shares only the tone curve group with
// the later versions.
bk::Ref<bk::MutableDictionary> tpLegacyParametersDictionary(const legacyParameterRecord_s& r) {
    return filled([&](Dict* d) {
        addPattern(d, "pattern", r.pattern);
        // The keys run from "blacks[0]" to "blacks[3]" and hold integers. V0, V1 and V2 use the
        // same key names for floats written as text, so the type depends on the record version.
        for (int i = 0; i < 4; ++i) addUInt16(d, indexed("blacks[%d]", i), r.blacks[i]);
        for (int i = 0; i < 4; ++i) addUInt16(d, indexed("maxs[%d]", i), r.maxs[i]);
        addFloatArray(d, "factors", r.factors, 4);
        // The row number is part of the name and addFloatArray appends the column, which gives
        // keys such as "matrix[0][4]". Each row has five elements.
        addFloatArray(d, "matrix[0]", r.matrix[0], 5);
        addFloatArray(d, "matrix[1]", r.matrix[1], 5);
        addFloatArray(d, "matrix[2]", r.matrix[2], 5);
        addToneCurve(d, r.otrc);
        addFloat(d, "gamma", r.gamma);
        addInt32(d, "hrkind", r.hrkind);
        addFloat(d, "fujiHigh", r.fujiHigh);
        addInt32(d, "gmkind", r.gmkind);
        // The three half sizes below are written whether or not this flag is set. They are signed
        // 16-bit values, so negative numbers come through as such.
        addBool(d, "hueMagMR_halfSize_enabled", r.hueMagMR_halfSize_enabled);
        addInt16(d, "hueMagMR_halfSize", r.hueMagMR_halfSize);
        addInt16(d, "hueMagRY_halfSize", r.hueMagRY_halfSize);
        addInt16(d, "hueMagYG_halfSize", r.hueMagYG_halfSize);
    });
}

// Many keys here are not the field names: NRSlope comes from NRNoiseFactor, sharpenEdgeThreshold
// from sharpenThreshold and greenReconstructionEdgeScale from gradientFactor. V1 uses the same
// pairs, so a change to one of these keys has to be made in both builders if their dictionaries
// are to stay comparable.
bk::Ref<bk::MutableDictionary> tpReconstructionDataDictionaryV0(const reconstructionDataV0_s& r) {
    return filled([&](Dict* d) {
        addPattern(d, "pattern", r.pattern);
        addBool(d, "HREnabled", r.HREnabled);
        addBool(d, "SPEEnabled", r.SPEEnabled);
        // Stored as a number, while V1 stores the same key as text. Comparing the two dictionaries
        // directly shows a difference in type even for equal values.
        addNumber(d, "SPEThreshold", r.SPENoiseFactor);
        addBool(d, "NREnabled", r.NREnabled);
        addFloat(d, "NRRadius", r.NRRadius);
        addFloat(d, "NRSlope", r.NRNoiseFactor);
        addBool(d, "sharpenEdgesEnabled", r.sharpenEdgesEnabled);
        addFloat(d, "sharpenRadius", r.sharpenRadius);
        addFloat(d, "sharpenIntensity", r.sharpenIntensity);
        addFloat(d, "sharpenEdgeIntensity", r.sharpenEdgeIntensity);
        addFloat(d, "sharpenEdgeThreshold", r.sharpenThreshold);
        addBool(d, "chromaBlurEnabled", r.chromaBlurEnabled);
        addFloat(d, "chromaBlurRadius", r.chromaBlurRadius);
        addFloat(d, "greenReconstructionEdgeScale", r.gradientFactor);
        // scale1 carries the red gain and scale2 the blue one; the keys alone do not say which is
        // which.
        addFloat(d, "scale1", r.redCorrectionGain);
        addFloat(d, "scale2", r.blueCorrectionGain);
        addFloatArray(d, "factors", r.factors, 3);
        // One row of the colour matrix goes out under each vector name, row 0 as RVector, row 1 as
        // GVector and row 2 as BVector, with four elements per row. Swapping rows would still
        // compile and would mislabel the channels.
        addFloatArray(d, "RVector", r.colorMatrix[0], 4);
        addFloatArray(d, "GVector", r.colorMatrix[1], 4);
        addFloatArray(d, "BVector", r.colorMatrix[2], 4);
        addFloatArray(d, "bias", r.bias, 3);
        addFloatArray(d, "blacks", r.blacks, 3);
        addBool(d, "boostEnabled", r.boostEnabled);
        addToneCurve(d, r.otrc);
        addFloat(d, "gamma", r.gamma);
        addFloat(d, "xScale", r.xScale);
        addFloat(d, "yScale", r.yScale);
        addFloatArray(d, "clipLevels", r.clipLevels, 3);
    });
}

// Extends the V0 set with kind selectors, voting, boost and shadow settings. The selectors come
// from fields called Mode: HRKind from HRMode, NRKind from NRMode and votingKind from
// directionVoteMode.
bk::Ref<bk::MutableDictionary> tpReconstructionDataDictionaryV1(const reconstructionDataV1_s& r) {
    return filled([&](Dict* d) {
        addPattern(d, "pattern", r.pattern);
        addBool(d, "HREnabled", r.HREnabled);
        addUInt32(d, "HRKind", r.HRMode);
        // Both AA keys come from the mosaic smoothing fields, so search for the field name rather
        // than the key when tracing where the value is set.
        addBool(d, "AAEnabled", r.mosaicSmoothingEnabled);
        addFloat(d, "AAAmount", r.mosaicSmoothingAmount);
        addBool(d, "SPEEnabled", r.SPEEnabled);
        addFloat(d, "SPEThreshold", r.SPENoiseFactor);
        addBool(d, "NREnabled", r.NREnabled);
        addUInt32(d, "NRKind", r.NRMode);
        addFloat(d, "NRRadius", r.NRRadius);
        addFloat(d, "NRSlope", r.NRNoiseFactor);
        addBool(d, "votingEnabled", r.directionVoteEnabled);
        addUInt32(d, "votingKind", r.directionVoteMode);
        addBool(d, "sharpenEdgesEnabled", r.sharpenEdgesEnabled);
        addFloat(d, "sharpenRadius", r.sharpenRadius);
        addFloat(d, "sharpenIntensity", r.sharpenIntensity);
        addFloat(d, "sharpenEdgeIntensity", r.sharpenEdgeIntensity);
        addFloat(d, "sharpenEdgeThreshold", r.sharpenThreshold);
        addFloat(d, "sharpenEdgeMaskSoftness", r.sharpenEdgeMaskSoftness);
        addBool(d, "chromaBlurEnabled", r.chromaBlurEnabled);
        // The key says kind but the source is chromaBlurOutputMode, written as an unsigned number.
        addUInt32(d, "chromaBlurKind", r.chromaBlurOutputMode);
        addFloat(d, "chromaBlurRadius", r.chromaBlurRadius);
        addFloat(d, "chromaBlurNoiseFactor", r.chromaBlurNoiseFactor);
        addFloat(d, "greenReconstructionEdgeScale", r.gradientFactor);
        addFloat(d, "scale1", r.redCorrectionGain);
        addFloat(d, "scale2", r.blueCorrectionGain);
        addFloatArray(d, "factors", r.factors, 3);
        addFloatArray(d, "RVector", r.colorMatrix[0], 4);
        addFloatArray(d, "GVector", r.colorMatrix[1], 4);
        addFloatArray(d, "BVector", r.colorMatrix[2], 4);
        addFloatArray(d, "bias", r.bias, 3);
        addFloatArray(d, "blacks", r.blacks, 3);
        addBool(d, "boostEnabled", r.boostEnabled);
        addUInt32(d, "boostKind", r.boostKind);
        addFloat(d, "boostTransitionPoint", r.boostTransitionPoint);
        addFloat(d, "boostTransitionWidth", r.boostTransitionWidth);
        // The luminance key is read from boostLightnessAmount, the one boost field here whose name
        // differs from its key.
        addFloat(d, "boostLuminanceAmount", r.boostLightnessAmount);
        addFloat(d, "boostAmount", r.boostAmount);
        addFloat(d, "shadowDesaturatePoint", r.shadowDesaturatePoint);
        addFloat(d, "shadowDesaturateWidth", r.shadowDesaturateWidth);
        addFloat(d, "shadowDesaturateAmount", r.shadowDesaturateAmount);
        addToneCurve(d, r.otrc);
        addFloat(d, "gamma", r.gamma);
        addFloat(d, "xScale", r.xScale);
        addFloat(d, "yScale", r.yScale);
        addFloatArray(d, "clipLevels", r.clipLevels, 3);
    });
}

// From this version on the vectors are separate three-element fields instead of matrix rows. The
// head of the record is spelled out because noiseEstimate and extendHighlightsThreshold stand
// between the fields that addRecordHead writes for V3 and V4.
bk::Ref<bk::MutableDictionary> tpReconstructionDataV2Dictionary(const reconstructionDataV2_s& r) {
    return filled([&](Dict* d) {
        addPattern(d, "pattern", r.pattern);
        addUInt32(d, "bitmapType", r.bitmapType);
        addBool(d, "despeckleBlackNoiseEnabled", r.despeckleBlackNoiseEnabled);
        addBool(d, "blackLevelExtendEnabled", r.blackLevelExtendEnabled);
        addFloat(d, "blackDespeckleNoiseFactor", r.blackDespeckleNoiseFactor);
        addFloat(d, "noiseEstimate", r.noiseEstimate);
        addBool(d, "greenSplitEnabled", r.greenSplitEnabled);
        addBool(d, "unknownDNGCamera", r.unknownDNGCamera);
        addFloat(d, "greenSplitRed", r.greenSplitRed);
        addFloat(d, "greenSplitGreen1", r.greenSplitGreen1);
        addFloat(d, "greenSplitBlue", r.greenSplitBlue);
        addInt32(d, "greenBayerSplit", r.greenBayerSplit);
        addFloat(d, "extendHighlightsThreshold", r.extendHighlightsThreshold);
        addBool(d, "HREnabled", r.HREnabled);
        addFloat(d, "HRGreenClip", r.HRGreenClip);
        addBool(d, "SPEEnabled", r.SPEEnabled);
        addBool(d, "SPERobust", r.SPERobust);
        addFloat(d, "SPENoiseFactor1", r.SPENoiseFactor1);
        addFloat(d, "SPENoiseFactor2", r.SPENoiseFactor2);
        addBool(d, "NREnabled", r.NREnabled);
        addFloat(d, "NRNoiseFactor", r.NRNoiseFactor);
        addLensCorrectionsAndSize(d, r);
        addFloat(d, "chromaBlurHighFrequencyThreshold", r.chromaBlurHighFrequencyThreshold);
        addFloat(d, "highFrequencyNoiseFactor", r.highFrequencyNoiseFactor);
        addInt32(d, "highFrequencySignalType", r.highFrequencySignalType);
        addInt32(d, "gradientSignalType", r.gradientSignalType);
        addInt32(d, "halfSizeMethod", r.halfSizeMethod);
        addFloat(d, "halfSizeImageGreenFraction", r.halfSizeImageGreenFraction);
        addBool(d, "halfSizeHack", r.halfSizeHack);
        // Despite the word Enabled this is written as an integer, so a value other than 0 or 1
        // stays visible; addBool would reduce it to true or false. The same holds for
        // adaptiveNormalizationHard and correlationOldStyle.
        addInt32(d, "fringeProcessingEnabled", r.fringeProcessingEnabled);
        addInt32(d, "fringeProcessingMethod", r.fringeProcessingMethod);
        addFloat(d, "fringeProcessingThreshold1", r.fringeProcessingThreshold1);
        addFloat(d, "fringeProcessingThreshold2", r.fringeProcessingThreshold2);
        addFloat(d, "fringeProcessingNoiseFactor", r.fringeProcessingNoiseFactor);
        addBool(d, "chromaBlurEnabled", r.chromaBlurEnabled);
        addBool(d, "noAntiAliasingFilter", r.noAntiAliasingFilter);
        addBool(d, "powerBlurThreePass", r.powerBlurThreePass);
        addBool(d, "gradientProcessing", r.gradientProcessing);
        addFloat(d, "chromaBlurRadius", r.chromaBlurRadius);
        addFloat(d, "chromaBlurRadius2", r.chromaBlurRadius2);
        addFloat(d, "powerBlurNoiseFactor", r.powerBlurNoiseFactor);
        addFloat(d, "chromaBlurEdgeThreshold", r.chromaBlurEdgeThreshold);
        addFloat(d, "chromaBlurEdgeThreshold2", r.chromaBlurEdgeThreshold2);
        addFloat(d, "gradientThreshold", r.gradientThreshold);
        addInt32(d, "adaptiveNormalizationMethod", r.adaptiveNormalizationMethod);
        addInt32(d, "adaptiveNormalizationHard", r.adaptiveNormalizationHard);
        addFloat(d, "adaptiveNormalizationNoiseFactor", r.adaptiveNormalizationNoiseFactor);
        addFloat(d, "normalizeOffsetFraction", r.normalizeOffsetFraction);
        addFloat(d, "directionNoiseFactor", r.directionNoiseFactor);
        addFloat(d, "directionLowThreshold", r.directionLowThreshold);
        addBool(d, "verticalCorrelationEnabled", r.verticalCorrelationEnabled);
        addFloat(d, "verticalCorrelationThreshold", r.verticalCorrelationThreshold);
        addFloat(d, "verticalEdgeThreshold", r.verticalEdgeThreshold);
        addFloat(d, "verticalFlatnessThreshold", r.verticalFlatnessThreshold);
        addBool(d, "horizontalCorrelationEnabled", r.horizontalCorrelationEnabled);
        addFloat(d, "horizontalCorrelationThreshold", r.horizontalCorrelationThreshold);
        addFloat(d, "horizontalEdgeThreshold", r.horizontalEdgeThreshold);
        addBool(d, "diagonalCorrelationEnabled", r.diagonalCorrelationEnabled);
        addFloat(d, "diagonalCorrelationThreshold", r.diagonalCorrelationThreshold);
        addInt32(d, "correlationOldStyle", r.correlationOldStyle);
        addBool(d, "correlationHack", r.correlationHack);
        addBool(d, "greenDespeckleEnabled", r.greenDespeckleEnabled);
        addFloat(d, "greenDespeckleThreshold", r.greenDespeckleThreshold);
        addInt32(d, "greenDespeckleDiagonalImprovement", r.greenDespeckleDiagonalImprovement);
        addInt32(d, "interpolationType", r.interpolationType);
        addInt32(d, "extendedHighlightSmoothingType", r.extendedHighlightSmoothingType);
        addBool(d, "sharpenEdgesEnabled", r.sharpenEdgesEnabled);
        addFloat(d, "sharpenRadius", r.sharpenRadius);
        addFloat(d, "sharpenIntensity", r.sharpenIntensity);
        addFloat(d, "sharpenAbsoluteLimit", r.sharpenAbsoluteLimit);
        addFloat(d, "sharpenEdgeIntensity", r.sharpenEdgeIntensity);
        addFloat(d, "sharpenEdgeMaskSoftness", r.sharpenEdgeMaskSoftness);
        addFloat(d, "sharpenNoiseFactor", r.sharpenNoiseFactor);
        addBool(d, "redBlueNoiseReductionEnabled", r.redBlueNoiseReductionEnabled);
        // A boolean here but an integer in V3 under the same key, so readers that handle both
        // versions must accept either type.
        addBool(d, "redBlueHack", r.redBlueHack);
        addInt32(d, "chromaScaleMethod", r.chromaScaleMethod);
        addBool(d, "chromaScaleHard", r.chromaScaleHard);
        addFloat(d, "chromaScaleDetailFactor", r.chromaScaleDetailFactor);
        addFloat(d, "minimumSignalToNoiseRatio", r.minimumSignalToNoiseRatio);
        addFloat(d, "maximumSignalToNoiseRatio", r.maximumSignalToNoiseRatio);
        addFloat(d, "maximumDetailDifference", r.maximumDetailDifference);
        addFloatArray(d, "factors", r.factors, 3);
        addFloatArray(d, "RVector", r.RVector, 3);
        addFloatArray(d, "GVector", r.GVector, 3);
        addFloatArray(d, "BVector", r.BVector, 3);
        addFloatArray(d, "bias", r.bias, 3);
        // Four black values, one more than the factors, bias and clip levels around them. The
        // count has to follow the field's own length, not that of its neighbours.
        addFloatArray(d, "blacks", r.blacks, 4);
        addFloatArray(d, "clipLevels", r.clipLevels, 3);
        addInt32(d, "biasOff", r.biasOff);
        addOutputSettings(d, r);
        addInt32(d, "noiseARegressionType", r.noiseARegressionType);
        addFloat(d, "noiseACCoefficient", r.noiseACCoefficient);
        addFloat(d, "noiseADCoefficient", r.noiseADCoefficient);
        addFloat(d, "noiseAECoefficient", r.noiseAECoefficient);
        addInt32(d, "noiseBRegressionType", r.noiseBRegressionType);
        addFloat(d, "noiseBCCoefficient", r.noiseBCCoefficient);
        addFloat(d, "noiseBDCoefficient", r.noiseBDCoefficient);
        addFloat(d, "noiseBECoefficient", r.noiseBECoefficient);
        addInt32(d, "noiseISOPin", r.noiseISOPin);
        addInt32(d, "ISO", r.ISO);
        addBool(d, "cameraV2PlusHighlightNoiseCharacterized", r.cameraV2PlusHighlightNoiseCharacterized);
        addFloat(d, "breakpointFraction", r.breakpointFraction);
        addInt32(d, "noiseAHRegressionType", r.noiseAHRegressionType);
        addFloat(d, "noiseAHCCoefficient", r.noiseAHCCoefficient);
        addFloat(d, "noiseAHDCoefficient", r.noiseAHDCoefficient);
        addFloat(d, "noiseAHECoefficient", r.noiseAHECoefficient);
        addInt32(d, "noiseBHRegressionType", r.noiseBHRegressionType);
        addFloat(d, "noiseBHCCoefficient", r.noiseBHCCoefficient);
        addFloat(d, "noiseBHDCoefficient", r.noiseBHDCoefficient);
        addFloat(d, "noiseBHECoefficient", r.noiseBHECoefficient);
        addInt32(d, "noiseAH2RegressionType", r.noiseAH2RegressionType);
        addFloat(d, "noiseAH2CCoefficient", r.noiseAH2CCoefficient);
        addFloat(d, "noiseAH2DCoefficient", r.noiseAH2DCoefficient);
        addFloat(d, "noiseAH2ECoefficient", r.noiseAH2ECoefficient);
        addInt32(d, "noiseBH2RegressionType", r.noiseBH2RegressionType);
        addFloat(d, "noiseBH2CCoefficient", r.noiseBH2CCoefficient);
        addFloat(d, "noiseBH2DCoefficient", r.noiseBH2DCoefficient);
        addFloat(d, "noiseBH2ECoefficient", r.noiseBH2ECoefficient);
        addFloat(d, "fujiHigh", r.fujiHigh);
        addFloatArray(d, "hilitefactors", r.hilitefactors, 3);
        addBool(d, "cameraV2PlusByTable", r.cameraV2PlusByTable);
        // Writes the three elements of the first row, giving "isoab[0][0]" to "isoab[0][2]". The
        // row index is fixed in the name, so another row would need its own call.
        addFloatArray(d, "isoab[0]", r.isoab[0], 3);
    });
}

// Puts the shared groups together with the fields that V3 alone has or that differ from its
// neighbours. The head, lens, colour and noise groups are common with V4, the output settings with
// V2, so an edit in one of those templates also changes the other version's dictionary.
bk::Ref<bk::MutableDictionary> tpReconstructionDataV3Dictionary(const reconstructionDataV3_s& r) {
    return filled([&](Dict* d) {
        addRecordHead(d, r);
        addBool(d, "SPERobust", r.SPERobust);
        addFloat(d, "SPENoiseFactor1", r.SPENoiseFactor1);
        addFloat(d, "SPENoiseFactor2", r.SPENoiseFactor2);
        addFloat(d, "SPEDeadNoiseFactor", r.SPEDeadNoiseFactor);
        addInt32(d, "SPERobustThreshold", r.SPERobustThreshold);
        addBool(d, "NREnabled", r.NREnabled);
        addFloat(d, "NRNoiseFactor", r.NRNoiseFactor);
        addUInt8(d, "ChAber_SW", r.ChAber_SW);
        addUInt16(d, "CA1", r.CA1);
        addUInt16(d, "CA2", r.CA2);
        addUInt16(d, "CA3", r.CA3);
        addUInt16(d, "CA4", r.CA4);
        // The CA values above are unsigned and these RG and BG values are signed. Using the
        // unsigned helper here would show -1 as 65535.
        addInt16(d, "RG1", r.RG1);
        addInt16(d, "RG2", r.RG2);
        addInt16(d, "RG3", r.RG3);
        addInt16(d, "RG4", r.RG4);
        addInt16(d, "BG1", r.BG1);
        addInt16(d, "BG2", r.BG2);
        addInt16(d, "BG3", r.BG3);
        addInt16(d, "BG4", r.BG4);
        addLensCorrectionsAndSize(d, r);
        addFloat(d, "chromaBlurHighFrequencyThreshold", r.chromaBlurHighFrequencyThreshold);
        addFloat(d, "highFrequencyNoiseFactor", r.highFrequencyNoiseFactor);
        addBool(d, "chromaBlurEnabled", r.chromaBlurEnabled);
        addBool(d, "noAntiAliasingFilter", r.noAntiAliasingFilter);
        addBool(d, "powerBlurThreePass", r.powerBlurThreePass);
        addBool(d, "powerBlurEarlyOut", r.powerBlurEarlyOut);
        addFloat(d, "chromaBlurRadius", r.chromaBlurRadius);
        addFloat(d, "chromaBlurRadius2", r.chromaBlurRadius2);
        addFloat(d, "powerBlurNoiseFactor", r.powerBlurNoiseFactor);
        addFloat(d, "chromaBlurEdgeThreshold", r.chromaBlurEdgeThreshold);
        addFloat(d, "chromaBlurEdgeThreshold2", r.chromaBlurEdgeThreshold2);
        addInt32(d, "adaptiveNormalizationMethod", r.adaptiveNormalizationMethod);
        addFloat(d, "adaptiveNormalizationNoiseFactor", r.adaptiveNormalizationNoiseFactor);
        addFloat(d, "directionEdgeNoiseFactor", r.directionEdgeNoiseFactor);
        addFloat(d, "largeNoiseFactor", r.largeNoiseFactor);
        addFloat(d, "directionCornerNoiseFactor", r.directionCornerNoiseFactor);
        addBool(d, "directionHack", r.directionHack);
        addBool(d, "preserveCorners", r.preserveCorners);
        addBool(d, "smoothDirections", r.smoothDirections);
        addBool(d, "directionDespeckleSeparateBuffer", r.directionDespeckleSeparateBuffer);
        addFloat(d, "improveContrastAmount", r.improveContrastAmount);
        addBool(d, "directionDespeckle", r.directionDespeckle);
        addFloat(d, "smoothingAmount", r.smoothingAmount);
        addBool(d, "sharpenEdgesEnabled", r.sharpenEdgesEnabled);
        addFloat(d, "sharpenRadius", r.sharpenRadius);
        addFloat(d, "sharpenIntensity", r.sharpenIntensity);
        addFloat(d, "sharpenAbsoluteLimit", r.sharpenAbsoluteLimit);
        addFloat(d, "sharpenEdgeIntensity", r.sharpenEdgeIntensity);
        addFloat(d, "sharpenEdgeMaskSoftness", r.sharpenEdgeMaskSoftness);
        addFloat(d, "sharpenNoiseFactor", r.sharpenNoiseFactor);
        addBool(d, "redBlueNoiseReductionEnabled", r.redBlueNoiseReductionEnabled);
        // Keeps the integer value; V2 writes this key as a boolean.
        addInt32(d, "redBlueHack", r.redBlueHack);
        addInt32(d, "chromaScaleMethod", r.chromaScaleMethod);
        addBool(d, "chromaScaleHard", r.chromaScaleHard);
        addFloat(d, "chromaScaleDetailFactor", r.chromaScaleDetailFactor);
        addFloat(d, "minimumSignalToNoiseRatio", r.minimumSignalToNoiseRatio);
        addFloat(d, "maximumSignalToNoiseRatio", r.maximumSignalToNoiseRatio);
        addFloat(d, "maximumDetailDifference", r.maximumDetailDifference);
        addColourVectors(d, r);
        addOutputSettings(d, r);
        addNoiseModel(d, r);
        addInt32(d, "blacksPerScanlineEnabled", r.blacksPerScanlineEnabled);
    });
}

namespace {

// "%a\t// %lg": the double form, without the float suffix.
void addDouble(Dict* d, const std::string& key, float v) {
    // Differs from addFloat by the missing f, so 0.5 gives "0x1p-1", a tab and "// 0.5", which is
    // a double literal. The float widens to double exactly, so the digits shown are those of the
    // float. In printf %lg means the same as %g.
    put(d, key, bk::String::create(printed("%a\t// %lg", double(v))).get());
}

void addV4Data(Dict* d, const reconstructionDataV4_s& r) {
    // factors and useGPUEnabled are likewise written by both passes. For factors the two sources
    // differ: this pass reads r.factors and the settings pass reads luminanceWeights.
    addRecordHead(d, r);  // the settings write bitmapType again
    addFloat(d, "SPEDeadNoiseFactor", r.SPEDeadNoiseFactor);
    addFloat(d, "SPEDeadNoticeabilityFactor", r.SPEDeadNoticeabilityFactor);
    addFloat(d, "SPEHotNoiseFactor", r.SPEHotNoiseFactor);
    addBool(d, "DESEnabled", r.DESEnabled);
    addFloat(d, "DESNoiseFactor", r.DESNoiseFactor);
    addFloat(d, "DESSignalToNoiseThreshold", r.DESSignalToNoiseThreshold);
    // The DESDo switches are integers, unlike DESEnabled, and are written even when DESEnabled is
    // false.
    addInt32(d, "DESDoEarlyOut", r.DESDoEarlyOut);
    addFloat(d, "DESEarlyOutFactor", r.DESEarlyOutFactor);
    addInt32(d, "DESDoRed", r.DESDoRed);
    addInt32(d, "DESDoGreen", r.DESDoGreen);
    addInt32(d, "DESDoBlue", r.DESDoBlue);
    addInt32(d, "DESTaperMethod", r.DESTaperMethod);
    addInt32(d, "DESMethod", r.DESMethod);
    const CAParameters_s& ca = r.CAParameters;
    addUInt8(d, "CAParameters.ChAber_SW_Extended", ca.ChAber_SW_Extended);
    // Each index produces four keys, two unsigned CA values and two signed BG and RG values, so
    // eight rounds give 32 entries. They are written regardless of ChAber_SW_Extended.
    for (int i = 0; i < 8; ++i) {
        addUInt16(d, indexed("CAParameters.CA_blu[%d]", i), ca.CA_blu[i]);
        addUInt16(d, indexed("CAParameters.CA_red[%d]", i), ca.CA_red[i]);
        addInt16(d, indexed("CAParameters.BG[%d]", i), ca.BG[i]);
        addInt16(d, indexed("CAParameters.RG[%d]", i), ca.RG[i]);
    }
    addLensCorrectionsAndSize(d, r);
    const fujiCAParameters_s& fca = r.fujiCAParameters;
    addUInt8(d, "fujiCAParameters.FujiCAEnable", fca.FujiCAEnable);
    // With the enable byte at zero the point tables are left out altogether, so a reader must
    // treat missing keys as correction off and not as zeros. When it is set, all 16 slots are
    // written whatever numberOfPoints says; that count is dumped beside them to tell how many are
    // meant.
    if (fca.FujiCAEnable) {
        addInt32(d, "fujiCAParameters.numberOfPoints", fca.numberOfPoints);
        addInt32(d, "fujiCAParameters.maxDistance", fca.maxDistance);
        addFloatArray(d, "fujiCAParameters.CA_LR", fca.CA_LR, 16);
        addFloatArray(d, "fujiCAParameters.CA_red", fca.CA_red, 16);
        addFloatArray(d, "fujiCAParameters.CA_blu", fca.CA_blu, 16);
    }
    const fujiLensParameters_s& lens = r.fujiLensParameters;
    addUInt8(d, "fujiLensParameters.FujiLensCorrectionEnable", lens.FujiLensCorrectionEnable);
    // Same rule as for the block above: the enable byte is there in every dump, the tables only
    // when it is not zero.
    if (lens.FujiLensCorrectionEnable) {
        addInt32(d, "fujiLensParameters.maxDistance", lens.maxDistance);
        addInt32(d, "fujiLensParameters.numberOfPoints", lens.numberOfPoints);
        addFloatArray(d, "fujiLensParameters.lengthRatio", lens.lengthRatio, 16);
        addFloatArray(d, "fujiLensParameters.factor", lens.factor, 16);
    }
    addFloat(d, "chromaBlurHighFrequencyThreshold", r.chromaBlurHighFrequencyThreshold);
    addFloat(d, "highFrequencyNoiseFactor", r.highFrequencyNoiseFactor);
    addBool(d, "chromaBlurEnabled", r.chromaBlurEnabled);
    addBool(d, "noAntiAliasingFilter", r.noAntiAliasingFilter);
    addFloat(d, "chromaBlurRadius", r.chromaBlurRadius);
    addFloat(d, "chromaBlurRadius2", r.chromaBlurRadius2);
    addFloat(d, "powerBlurNoiseFactor", r.powerBlurNoiseFactor);
    addFloat(d, "cnrNoiseFactor", r.cnrNoiseFactor);
    addFloat(d, "cnrRadius", r.cnrRadius);
    addFloat(d, "cnrAmount", r.cnrAmount);
    addFloat(d, "chromaBlurEdgeThreshold", r.chromaBlurEdgeThreshold);
    addFloat(d, "chromaBlurEdgeThreshold2", r.chromaBlurEdgeThreshold2);
    addFloat(d, "adaptiveNormalizationNoiseFactor", r.adaptiveNormalizationNoiseFactor);
    addBool(d, "adaptiveNormalizationSimple", r.adaptiveNormalizationSimple);
    addInt32(d, "adaptiveNormalizationDirectionFindingMethod", r.adaptiveNormalizationDirectionFindingMethod);
    addBool(d, "fujiGreenReconstructionCopyRaw", r.fujiGreenReconstructionCopyRaw);
    addBool(d, "fujiGreenReconstructionHighFrequency", r.fujiGreenReconstructionHighFrequency);
    addFloat(d, "fujiDirectionsNoiseFactor", r.fujiDirectionsNoiseFactor);
    addInt32(d, "fujiGreenSmoothingEnabled", r.fujiGreenSmoothingEnabled);
    addInt32(d, "fujiGreenSmoothingThreshold", r.fujiGreenSmoothingThreshold);
    addFloat(d, "fujiGreenSmoothingSharpeningAmount", r.fujiGreenSmoothingSharpeningAmount);
    addFloat(d, "fujiGreenSmoothingCornerThreshold", r.fujiGreenSmoothingCornerThreshold);
    addFloat(d, "fujiGreenSmoothingAdjuster", r.fujiGreenSmoothingAdjuster);
    addBool(d, "fujiRedBluePlanarValidity", r.fujiRedBluePlanarValidity);
    addInt32(d, "redBlueDefringe", r.redBlueDefringe);
    addInt32(d, "redBlueRangeLimit", r.redBlueRangeLimit);
    addInt32(d, "redBlueGradientThreshold", r.redBlueGradientThreshold);
    addInt32(d, "redBlueDumbOnly", r.redBlueDumbOnly);
    addInt32(d, "redBlueGreenOnly", r.redBlueGreenOnly);
    addInt32(d, "colorSmoothingEnabled", r.colorSmoothingEnabled);
    addFloat(d, "colorSmoothingSharpnessAmount", r.colorSmoothingSharpnessAmount);
    addFloat(d, "resampleHorizScale", r.resampleHorizScale);
    addFloat(d, "resampleVertScale", r.resampleVertScale);
    // The key has an extra V that the field resampleSharpness lacks.
    addFloat(d, "resampleVSharpness", r.resampleSharpness);
    addFloat(d, "minimumSignalToNoiseRatio", r.minimumSignalToNoiseRatio);
    addFloat(d, "maximumSignalToNoiseRatio", r.maximumSignalToNoiseRatio);
    addColourVectors(d, r);
    // These are the keys of addOutputSettings without its hue magnets, which follow after the
    // noise model. A key added to that template therefore does not reach V4 and has to be added
    // here too.
    addBool(d, "boostEnabled", r.boostEnabled);
    addToneCurve(d, r.otrc);
    addFloat(d, "gamma", r.gamma);
    addFloat(d, "shadowDesaturatePoint", r.shadowDesaturatePoint);
    addFloat(d, "shadowDesaturateWidth", r.shadowDesaturateWidth);
    addFloat(d, "shadowDesaturateAmount", r.shadowDesaturateAmount);
    addFloat(d, "xScale", r.xScale);
    addFloat(d, "yScale", r.yScale);
    addNoiseModel(d, r);
    addBool(d, "moireSuppressionEnabled", r.moireSuppressionEnabled);
    addHueMagnets(d, r);
    addBool(d, "useGPUEnabled", r.useGPUEnabled);
}

// The settings behind the record, under the names the dump has always used.
void addV4Settings(Dict* d, const noiseReductionParams_s& s) {
    addInt32(d, "bitmapType", s.bitmapType);
    addBool(d, "luminanceNoiseReductionEnabled", s.luminanceNoiseReductionEnabled);
    // The key says chroma where the field says color. The names in this function are those of the
    // dump, so look at the right-hand side to find the setting.
    addBool(d, "chromaNoiseReductionEnabled", s.colorNoiseReductionEnabled);
    addFloat(d, "luminanceNoiseReductionAmount", s.luminanceNoiseReductionAmount);
    addBool(d, "vectorFieldProcessingEnabled", s.smoothVectorFields);
    addBool(d, "vectorFieldCorners", s.vectorSmoothingFlag);
    addFloat(d, "vectorFieldSmoothingCoefficient", s.vectorSmoothingWidth);
    addFloat(d, "vectorFieldCornerThreshold", s.vectorSmoothingLimit);
    // Index 0 is full, 1 is half and 2 is quarter. The loops below depend on this order matching
    // the settings arrays, and the words become key prefixes, such as "fullSizeSmoothingAmount"
    // for index 0 and "quarterSizeThreshold" for index 2.
    const char* const sizes[3] = {"full", "half", "quarter"};
    for (int i = 0; i < 3; ++i) addFloat(d, std::string(sizes[i]) + "SizeSmoothingAmount", s.detailSmoothingAmount[i]);
    for (int i = 0; i < 3; ++i) {
        addFloat(d, std::string(sizes[i]) + "SizeThreshold", s.gradientMask[i].threshold);
        addFloat(d, std::string(sizes[i]) + "SizeThresholdSoftness", s.gradientMask[i].width);
    }
    // GradientMaskAmount is read from detailAddAmount, not from the gradientMask entries, which
    // supply the threshold and softness keys just above.
    for (int i = 0; i < 3; ++i) addFloat(d, std::string(sizes[i]) + "SizeGradientMaskAmount", s.detailAddAmount[i]);
    addFloat(d, "contrastOverdrive", s.noiseReductionContrastAmount);
    // The two sharpen keys come from the noise reduction sharpness fields. In V1, V2 and V3 the
    // same keys come from fields called sharpenEdgesEnabled and sharpenIntensity.
    addBool(d, "sharpenEdgesEnabled", s.noiseReductionSharpnessEnabled);
    addFloat(d, "sharpenIntensity", s.noiseReductionSharpnessAmount);
    addFloat(d, "addNoiseAmount", s.noiseReductionDetailAmount);
    // Second write of "factors[0]" to "factors[2]" in a V4 dictionary, this time with the
    // luminance weights.
    addFloatArray(d, "factors", s.luminanceWeights, 3);
    addBool(d, "useGPUEnabled", s.useGPUEnabled);
    // Values written with addDouble lack the f suffix. CNR_bias below goes through addFloat and
    // keeps it, so the text form differs within this one group.
    addDouble(d, "representativeNoiseAmount", s.noiseLevel);
    addDouble(d, "CNR_value", s.colorNoiseReductionAmount);
    addDouble(d, "CNR_radius", s.cnrModelRadius);
    addFloat(d, "CNR_bias", s.cnrModelBias);
    addDouble(d, "CNR_noiseFactor", s.cnrModelNoiseFactor);
    // The keys count passes from 1 while the arrays count from 0: passEnabled[0] appears as
    // "powerBlurPass1Enabled" and passEnabled[3] as "powerBlurPass4Enabled".
    for (int i = 0; i < 4; ++i) addBool(d, indexed("powerBlurPass%dEnabled", i + 1), s.passEnabled[i]);
    for (int i = 0; i < 4; ++i) addFloat(d, indexed("powerBlurPass%dThreshold", i + 1), s.passThreshold[i]);
    addBool(d, "powerBlurPass2Despeckle", s.pass2Despeckle);
    addInt32(d, "powerBlurPass2DespeckleCountThreshold", s.pass2DespeckleCountThreshold);
    addInt32(d, "powerBlurPass2DespeckleLuminanceThreshold", s.pass2DespeckleLuminanceThreshold);
    addFloat(d, "powerBlurPass2DespeckleDifferenceAmount", s.pass2DespeckleDifferenceAmount);
    addBool(d, "powerBlurPass2DespeckleAverageCloseIn", s.pass2DespeckleAverageCloseIn);
}

}  // namespace

// The settings pass must come second. Both passes write bitmapType, factors and useGPUEnabled, so
// reversing the calls would also reverse the order in which those keys receive their two values.
bk::Ref<bk::MutableDictionary> tpReconstructionDataV4Dictionary(const reconstructionRecordV4_s& record) {
    return filled([&](Dict* d) {
        addV4Data(d, record.data);
        addV4Settings(d, record.noiseReduction);
    });
}

// The record is fetched while the argument is evaluated, before filled is entered. A missing
// record therefore leaves as the exception from fetched, whereas a failure during filling gives
// null. The other builders below that fetch a record behave the same way.
bk::Ref<bk::MutableDictionary> tpLegacyParametersDictionary(CRawImage* raw) {
    return tpLegacyParametersDictionary(fetched(raw->legacyParameterRecord(levelInForce(raw), true)));
}

bk::Ref<bk::MutableDictionary> tpReconstructionDataDictionaryV0(CRawImage* raw) {
    return tpReconstructionDataDictionaryV0(fetched(raw->reconstructionRecordV0(levelInForce(raw), true)));
}

bk::Ref<bk::MutableDictionary> tpReconstructionDataDictionaryV1(CRawImage* raw) {
    return tpReconstructionDataDictionaryV1(fetched(raw->reconstructionRecordV1(levelInForce(raw), true)));
}

bk::Ref<bk::MutableDictionary> tpReconstructionDataV2Dictionary(CRawImage* raw) {
    return tpReconstructionDataV2Dictionary(fetched(raw->reconstructionRecordV2(levelInForce(raw), true)));
}

bk::Ref<bk::MutableDictionary> tpReconstructionDataV3Dictionary(CRawImage* raw) {
    return tpReconstructionDataV3Dictionary(fetched(raw->reconstructionRecordV3(levelInForce(raw), true)));
}

// V4 needs the record together with its noise reduction settings, hence a different accessor from
// the one pattern used for V0 to V3; the record builder reads both halves.
bk::Ref<bk::MutableDictionary> tpReconstructionDataV4Dictionary(CRawImage* raw) {
    return tpReconstructionDataV4Dictionary(
        fetched(raw->reconstructionRecordV4WithNoiseReduction(levelInForce(raw), true)));
}

// Has no record of its own: the filter describes itself into the dictionary. Without a filter the
// result is an empty dictionary, not null, which stays reserved for failure. Creating the filter
// takes place inside filled, so a throw there also ends as null.
bk::Ref<bk::MutableDictionary> tpKalvoParametersDictionary(CRawImage* raw) {
    return filled([&](Dict* d) {
        if (std::shared_ptr<CImageFilter> filter = raw->createLensCorrectionFilter()) filter->describe(d);
    });
}

// Writes the block's sizes first and then one group of keys per tile. The row bytes of source and
// destination, the depth and the pass mask are constants here and do not reflect the descriptor.
bk::Ref<bk::MutableDictionary> tpTileInfoDictionary(const imageBlockDescriptor_s& descriptor) {
    return filled([&](Dict* d) {
        addInt64(d, "sourceWidth", descriptor.activeWidth);
        addInt64(d, "sourceHeight", descriptor.activeHeight);
        addInt64(d, "sourceRowBytes", 0);
        addInt64(d, "destWidth", descriptor.width);
        addInt64(d, "destHeight", descriptor.height);
        addInt64(d, "destRowBytes", 0);
        addInt64(d, "destHorizOffset", descriptor.x);
        addInt64(d, "destVertOffset", descriptor.y);
        addInt32(d, "depth", 16);
        put(d, "passmask", bk::String::create("0xffffffff").get());
        // The count is written as the descriptor states it, even when there is no tile array and
        // the loop below adds nothing.
        addUInt32(d, "tileCount", descriptor.subBlockCount);
        // The pointer is tested on each round, so a null array skips the loop whatever the count
        // says. With a non-null pointer the count must not exceed the array's length.
        for (uint32_t i = 0; descriptor.subBlocks && i < descriptor.subBlockCount; ++i) {
            const imageSubBlock_s& tile = descriptor.subBlocks[i];
            const std::string prefix = "tileInfo[" + std::to_string(i) + "].";
            // The position in the array forms the prefix and the tile's own index is a separate
            // value, so tile 0 yields "tileInfo[0].index". The two need not be equal.
            addUInt32(d, prefix + "index", tile.index);
            addInt64(d, prefix + "destRowBytes", int64_t(tile.rowBytes));
            // Position and size go out as unsigned 32-bit values, so they are expected to be
            // non-negative; -1 would appear as 4294967295.
            addUInt32(d, prefix + "x", uint32_t(tile.x));
            addUInt32(d, prefix + "y", uint32_t(tile.y));
            addUInt32(d, prefix + "width", uint32_t(tile.width));
            addUInt32(d, prefix + "height", uint32_t(tile.height));
        }
    });
}

bk::Ref<bk::MutableDictionary> tpTileInfoDictionary(CRawImage* raw) {
    // The rectangle starts at the origin and spans the full target size, so the layout describes
    // the whole image rather than a part of it.
    const geomSize_t size = raw->targetSize();
    CImageBlock* block = CImageBlock::create(geomRect_t{{0, 0}, size}, 16);
    // Zeroing the descriptor means that any field the interpolator does not set reads as 0 and an
    // unset tile pointer is null, which the tile loop accepts.
    imageBlockDescriptor_s descriptor{};
    raw->interpolator()->fillBlockDescriptor(&descriptor, block, false);
    return tpTileInfoDictionary(descriptor);
}

// Dots in the keys mimic nested members, but the dictionary stays flat. The casts bring the size,
// crop and aspect fields to 32-bit signed integers, so a fraction, if a field had one, would be
// dropped and values must fit that range.
bk::Ref<bk::MutableDictionary> tpDebayerParametersDictionary(const sourceDescription_s& source) {
    return filled([&](Dict* d) {
        addInt32(d, "sourceSize.width", int32_t(source.activeWidth));
        addInt32(d, "sourceSize.height", int32_t(source.activeHeight));
        addUInt32(d, "sourceRowBytes", source.rawStride);
        addUInt32(d, "sourceChannelCount", source.channels);
        addInt32(d, "cropOrigin.x", int32_t(source.cropX));
        addInt32(d, "cropOrigin.y", int32_t(source.cropY));
        addInt32(d, "destSize.width", int32_t(source.targetWidth));
        addInt32(d, "destSize.height", int32_t(source.targetHeight));
        addUInt32(d, "destRowBytes", source.rowBytes);
        addUInt32(d, "destBitsPerSample", source.bitsPerComponent);
        addInt32(d, "aspectScale.width", int32_t(source.aspectX));
        addInt32(d, "aspectScale.height", int32_t(source.aspectY));
    });
}

bk::Ref<bk::MutableDictionary> tpDebayerParametersDictionary(CRawImage* raw) {
    // Starts from zeros so that no field is read uninitialised by the dictionary builder. The
    // interpolator fills it before filled is entered, so an exception from that call reaches the
    // caller instead of becoming null.
    sourceDescription_s source{};
    raw->interpolator()->sourceDescription(&source, nullptr, 0, 16, false);
    return tpDebayerParametersDictionary(source);
}
