#pragma once
// Diagnostic dumps of the parameters the decoding core hands to its reconstruction engines: one flat
// dictionary per record, keyed by the record's field names, values as numbers, booleans or texts.
// Floats are texts "%af\t// %g" (hexadecimal float with an f, a tab and the general form); the CFA
// pattern is "%#x" text; arrays and embedded records are flattened into "name[i]" and "name.member".

#include <memory>

#include "platform/basekit/Basekit.h"
#include "rawimage/LegacyReconstructionRecords.h"
#include "rawimage/ReconstructionRecordV2.h"
#include "rawimage/ReconstructionRecordV3.h"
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

// The same for the raw image's records at its processing level in force, fetched with keep set (the raw
// image keeps what it builds). A record that cannot be built raises the raw image's CTelmoraException.
bk::Ref<bk::MutableDictionary> tpLegacyParametersDictionary(CRawImage* raw);
bk::Ref<bk::MutableDictionary> tpReconstructionDataDictionaryV0(CRawImage* raw);
bk::Ref<bk::MutableDictionary> tpReconstructionDataDictionaryV1(CRawImage* raw);
bk::Ref<bk::MutableDictionary> tpReconstructionDataV2Dictionary(CRawImage* raw);
bk::Ref<bk::MutableDictionary> tpReconstructionDataV3Dictionary(CRawImage* raw);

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
