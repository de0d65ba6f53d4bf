#pragma once
// Diagnostic dumps of the parameters the decoding core hands to its reconstruction engines: one flat
// dictionary per record, keyed by the record's field names, values as numbers, booleans or texts.
// Floats are texts "%af\t// %g" (hexadecimal float with an f, a tab and the general form); the CFA
// pattern is "%#x" text; arrays and embedded records are flattened into "name[i]" and "name.member".

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/basekit/Basekit.h"
#include "rawimage/LegacyReconstructionRecords.h"
#include "rawimage/ReconstructionRecordV2.h"
#include "rawimage/ReconstructionRecordV3.h"
#include "recon/opencl/ReconstructionV4.h"
#include "tiles/CInterpolator.h"

class CRawImage;

// Adds count float texts under "name[0]" ... "name[count-1]".
void tpAddFloatArray(bk::MutableDictionary* dictionary, const bk::String* name, const float* elements, uint32_t count);
// Adds the nine keys of the tone curve.
void tpAddToneCurve(bk::MutableDictionary* dictionary, const otrc_s* curve);

// The dictionaries of records held by the caller; null when filling fails.
bk::Ref<bk::MutableDictionary> tpLegacyParametersDictionary(const legacyParameterRecord_s& record);
bk::Ref<bk::MutableDictionary> tpReconstructionDataDictionaryV0(const reconstructionDataV0_s& record);
bk::Ref<bk::MutableDictionary> tpReconstructionDataDictionaryV1(const reconstructionDataV1_s& record);
bk::Ref<bk::MutableDictionary> tpReconstructionDataV2Dictionary(const reconstructionDataV2_s& record);
bk::Ref<bk::MutableDictionary> tpReconstructionDataV3Dictionary(const reconstructionDataV3_s& record);
// The V4 record and the noise-reduction settings behind it; the keys both write (bitmapType, useGPUEnabled,
// factors) hold the settings' values.
bk::Ref<bk::MutableDictionary> tpReconstructionDataV4Dictionary(const reconstructionRecordV4_s& record);

// The same for the raw image's records at its processing level in force, fetched with keep set (the raw
// image keeps what it builds). A record that cannot be built raises the raw image's CTelmoraException.
bk::Ref<bk::MutableDictionary> tpLegacyParametersDictionary(CRawImage* raw);
bk::Ref<bk::MutableDictionary> tpReconstructionDataDictionaryV0(CRawImage* raw);
bk::Ref<bk::MutableDictionary> tpReconstructionDataDictionaryV1(CRawImage* raw);
bk::Ref<bk::MutableDictionary> tpReconstructionDataV2Dictionary(CRawImage* raw);
bk::Ref<bk::MutableDictionary> tpReconstructionDataV3Dictionary(CRawImage* raw);
bk::Ref<bk::MutableDictionary> tpReconstructionDataV4Dictionary(CRawImage* raw);

// The geometry of one block as the engines receive it, with both row bytes cleared; the raw image's form
// describes one block over its whole output. No interpolator or block raises CTelmoraException.
bk::Ref<bk::MutableDictionary> tpTileInfoDictionary(const imageBlockDescriptor_s& descriptor);
bk::Ref<bk::MutableDictionary> tpTileInfoDictionary(CRawImage* raw);
// The interpolator's description of the source samples (no buffer, row bytes 0, 16 bits, unpacker layout).
bk::Ref<bk::MutableDictionary> tpDebayerParametersDictionary(const sourceDescription_s& source);
bk::Ref<bk::MutableDictionary> tpDebayerParametersDictionary(CRawImage* raw);

// The parameters of the raw image's lens-correction filter as the filter describes them; empty without
// a filter, null when making or describing it fails.
bk::Ref<bk::MutableDictionary> tpKalvoParametersDictionary(CRawImage* raw);

// The value forms for dumpers written over a record type given by the caller.
namespace tpforms {
void floatText(bk::MutableDictionary* d, const char* key, float v);   // "%af\t// %g"
void hexFloat(bk::MutableDictionary* d, const char* key, float v);    // "%af" alone
void flagWord(bk::MutableDictionary* d, const char* key, uint32_t word);  // the low byte as a boolean
void unsigned32(bk::MutableDictionary* d, const char* key, uint32_t v);
void patternText(bk::MutableDictionary* d, const char* key, uint32_t v);  // "%#x"
void floats(bk::MutableDictionary* d, const char* name, const float* v, uint32_t count);
// A new dictionary filled by fill; null when filling fails.
bk::Ref<bk::MutableDictionary> filled(const std::function<void(bk::MutableDictionary*)>& fill);
}  // namespace tpforms

// The Super CCD parameter record of methods 0 and 1 (flags are 32-bit words read by their low byte, the
// kinds dumped as unsigned, fujiHigh without its comment). A template until the record type is in the
// tree; its fields carry the names of the keys.
template <typename Record>
bk::Ref<bk::MutableDictionary> tpSuperCCDV1ParametersDictionary(const Record& r) {
    using namespace tpforms;
    return filled([&](bk::MutableDictionary* d) {
        patternText(d, "pattern", r.pattern);
        flagWord(d, "AAEnabled", r.AAEnabled);
        floatText(d, "AAAmount", r.AAAmount);
        flagWord(d, "HREnabled", r.HREnabled);
        unsigned32(d, "HRKind", uint32_t(r.HRKind));
        flagWord(d, "SPEEnabled", r.SPEEnabled);
        floatText(d, "SPEThreshold", r.SPEThreshold);
        flagWord(d, "NREnabled", r.NREnabled);
        unsigned32(d, "NRKind", uint32_t(r.NRKind));
        floatText(d, "NRRadius", r.NRRadius);
        floatText(d, "NRSlope", r.NRSlope);
        flagWord(d, "votingEnabled", r.votingEnabled);
        unsigned32(d, "votingKind", uint32_t(r.votingKind));
        flagWord(d, "sharpenEdgesEnabled", r.sharpenEdgesEnabled);
        floatText(d, "sharpenRadius", r.sharpenRadius);
        floatText(d, "sharpenIntensity", r.sharpenIntensity);
        floatText(d, "sharpenSlope0", r.sharpenSlope0);
        floatText(d, "sharpenSlope1", r.sharpenSlope1);
        flagWord(d, "chromaBlurEnabled", r.chromaBlurEnabled);
        unsigned32(d, "chromaBlurKind", uint32_t(r.chromaBlurKind));
        floatText(d, "chromaBlurRadius", r.chromaBlurRadius);
        floatText(d, "chromaBlurNoiseFactor", r.chromaBlurNoiseFactor);
        floatText(d, "greenReconstructionEdgeScale", r.greenReconstructionEdgeScale);
        floatText(d, "scale1", r.scale1);
        floatText(d, "scale2", r.scale2);
        floats(d, "factors", r.factors, 3);
        floats(d, "RVector", r.RVector, 4);
        floats(d, "GVector", r.GVector, 4);
        floats(d, "BVector", r.BVector, 4);
        floats(d, "bias", r.bias, 3);
        floats(d, "blacks", r.blacks, 3);
        flagWord(d, "boostEnabled", r.boostEnabled);
        unsigned32(d, "boostKind", uint32_t(r.boostKind));
        floatText(d, "boostTransitionPoint", r.boostTransitionPoint);
        floatText(d, "boostTransitionWidth", r.boostTransitionWidth);
        floatText(d, "boostLuminanceAmount", r.boostLuminanceAmount);
        floatText(d, "boostAmount", r.boostAmount);
        floatText(d, "shadowDesaturatePoint", r.shadowDesaturatePoint);
        floatText(d, "shadowDesaturateWidth", r.shadowDesaturateWidth);
        floatText(d, "shadowDesaturateAmount", r.shadowDesaturateAmount);
        tpAddToneCurve(d, &r.otrc);
        floatText(d, "gamma", r.gamma);
        floatText(d, "xScale", r.xScale);
        floatText(d, "yScale", r.yScale);
        floats(d, "clipLevels", r.clipLevels, 3);
        hexFloat(d, "fujiHigh", r.fujiHigh);
        floats(d, "hilitefactors", r.hilitefactors, 3);
        floatText(d, "normalizeOffsetFraction", r.normalizeOffsetFraction);
        flagWord(d, "verticalCorrelationEnabled", r.verticalCorrelationEnabled);
        floatText(d, "verticalCorrelationThreshold", r.verticalCorrelationThreshold);
        floatText(d, "horizontalCorrelationThreshold", r.horizontalCorrelationThreshold);
        floatText(d, "diagonalCorrelationThreshold", r.diagonalCorrelationThreshold);
        floatText(d, "greenDespeckleThreshold", r.greenDespeckleThreshold);
        floatText(d, "verticalEdgeThreshold", r.verticalEdgeThreshold);
        floatText(d, "verticalFlatnessThreshold", r.verticalFlatnessThreshold);
    });
}
