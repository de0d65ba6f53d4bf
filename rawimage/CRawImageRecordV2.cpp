// The record of methods 2 and 2.1 from the raw image's levels, colour, noise characterisation and
// rendering properties. The fields it shares with the method-3 record are filled in EngineRecordFields.h.

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "color/CNoiseCharacterization.h"
#include "color/COutputToneResponseCurve.h"
#include "core/CTelmoraException.h"
#include "platform/basekit/Values.h"
#include "rawimage/CRawImage.h"
#include "rawimage/CRawProperties.h"
#include "rawimage/EngineRecordFields.h"

namespace {

constexpr uint32_t kRGGB = 0x94949494u;
// One unit below 921/1024: the only clip level the engine runs highlight recovery with.
constexpr uint32_t kHRGreenClipBits = 0x3F663FFFu;

// The ISO table as the record carries it: rows in ascending ISO, at most 50, no ISO 0 (which would end
// the table); a later triple of the same ISO replaces an earlier one.
void fillISOTable(const std::vector<double>& triples, float rows[50][3]) {
    std::vector<std::array<double, 3>> table;
    for (size_t i = 0; i + 2 < triples.size(); i += 3) {
        const double iso = std::trunc(triples[i]);
        if (!(iso >= 1.0)) continue;
        auto same = std::find_if(table.begin(), table.end(), [iso](const auto& r) { return r[0] == iso; });
        if (same != table.end()) *same = {iso, triples[i + 1], triples[i + 2]};
        else table.push_back({iso, triples[i + 1], triples[i + 2]});
    }
    std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a[0] < b[0]; });
    for (size_t i = 0; i < table.size() && i < 50; ++i)
        for (int k = 0; k < 3; ++k) rows[i][k] = float(table[i][size_t(k)]);
}

}  // namespace

std::shared_ptr<const reconstructionDataV2_s> CRawImage::reconstructionRecordV2(uint32_t level, bool keep) {
    if (keep) {
        std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
        if (mKeptRecordV2 && mKeptRecordV2Level == level) return mKeptRecordV2;
    }
    auto record = std::make_shared<reconstructionDataV2_s>();
    reconstructionDataV2_s& r = *record;
    std::memset(&r, 0, sizeof r);
    CRawProperties* p = rawProperties();
    r.pattern = cfaPattern() != 0 ? cfaPattern() : kRGGB;
    r.bitmapType = -1;
    try {
        r.bitmapType = int32_t(cfaPatternIndex());
    } catch (CTelmoraException* e) {
        delete e;  // a layout the Bayer and X-Trans orders do not name
    }

    // The values the engine insists on.
    r.blackLevelExtendEnabled = true;
    r.blackDespeckleNoiseFactor = 3.0f;
    r.greenSplitEnabled = true;
    r.HRGreenClip = std::bit_cast<float>(kHRGreenClipBits);
    r.halfSizeMethod = 0;
    r.adaptiveNormalizationMethod = 0;
    r.adaptiveNormalizationHard = 0;
    r.adaptiveNormalizationNoiseFactor = 3.0f;

    fillEngineRecordStages(*this, r);
    // The detail map's noise floor (without one, noise alone marks flat areas as detail and the chroma
    // blur runs there in its detail form): the rendering property, else the method-3 record's default.
    bk::Ref<bk::Object> floor = p->valueForKey("chromaBlurHighFrequencyThreshold");
    bk::Number* floorValue = bk::as<bk::Number>(floor.get());
    r.chromaBlurHighFrequencyThreshold = floorValue ? float(floorValue->doubleValue()) : 0.004f;
    r.noiseEstimate = float(measuredNoiseLevel());
    // A DNG whose rendering properties are those of the generic record has no green-split model.
    r.unknownDNGCamera = isDNG() && (cameraKey() == "dng.adobe.generic" || !mRequestedMethod || mRequestedMethod->isDng());

    std::vector<double> blacks = blackLevels();
    blacks.resize(4, 0.0);
    for (size_t i = 0; i < 4; ++i) r.blacks[i] = float(blacks[i]);
    fillEngineRecordOutput(*this, level, r);

    // The noise characterisation, when the camera has one.
    if (hasNoiseCharacterization()) {
        CNoiseCharacterization* n = noiseCharacterization();
        if (!n) throwTelmoraException();
        r.cameraV2PlusByTable = n->isTable();
        if (r.cameraV2PlusByTable) fillISOTable(p->isoab(), r.isoab);
        r.noiseARegressionType = int32_t(n->cnat());
        r.noiseACCoefficient = float(n->cnacc());
        r.noiseADCoefficient = float(n->cnadc());
        r.noiseAECoefficient = float(n->cnaec());
        r.noiseBRegressionType = int32_t(n->cnbt());
        r.noiseBCCoefficient = float(n->cnbcc());
        r.noiseBDCoefficient = float(n->cnbdc());
        r.noiseBECoefficient = float(n->cnbec());
        r.noiseISOPin = int32_t(n->isopn());
        r.cameraV2PlusHighlightNoiseCharacterized = n->hasHighlight();
        r.breakpointFraction = float(n->hbf());
        r.noiseAHRegressionType = int32_t(n->hnat());
        r.noiseAHCCoefficient = float(n->hnacc());
        r.noiseAHDCoefficient = float(n->hnadc());
        r.noiseAHECoefficient = float(n->hnaec());
        r.noiseBHRegressionType = int32_t(n->hnbt());
        r.noiseBHCCoefficient = float(n->hnbcc());
        r.noiseBHDCoefficient = float(n->hnbdc());
        r.noiseBHECoefficient = float(n->hnbec());
        r.noiseAH2RegressionType = int32_t(n->h2nat());
        r.noiseAH2CCoefficient = float(n->h2nacc());
        r.noiseAH2DCoefficient = float(n->h2nadc());
        r.noiseAH2ECoefficient = float(n->h2naec());
        r.noiseBH2RegressionType = int32_t(n->h2nbt());
        r.noiseBH2CCoefficient = float(n->h2nbcc());
        r.noiseBH2DCoefficient = float(n->h2nbdc());
        r.noiseBH2ECoefficient = float(n->h2nbec());
    }

    if (!keep) return record;
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    if (!(mKeptRecordV2 && mKeptRecordV2Level == level)) {
        mKeptRecordV2 = record;
        mKeptRecordV2Level = level;
    }
    return mKeptRecordV2;
}
