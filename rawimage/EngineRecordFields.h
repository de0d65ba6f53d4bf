#pragma once
// The fields that the records of the version-2 and version-3 engines fill alike: the rendering
// properties of the mosaic stages and of the output, and the white-balance gains and output matrix
// (both engines convert a matrix entry v to round(v x 65535) >> 4).

#include <algorithm>
#include <cstdint>
#include <vector>

#include "color/COutputToneResponseCurve.h"
#include "core/CTelmoraException.h"
#include "rawimage/CRawImage.h"
#include "rawimage/CRawProperties.h"

// factors: black-subtracted raw values to the 16-bit linear scale with the white balance; rows: the
// processing colour matrix applied to those values, each row's diagonal set so that a neutral stays
// neutral. CTelmoraException when the raw image has no usable gains, range or matrix.
void fillEngineRecordColour(CRawImage& raw, uint32_t level, float factors[3], float* rows[3]);

// The green split, highlight, stuck-pixel, noise, chroma-blur and sharpening switches and strengths and
// the full size.
template <typename Record>
void fillEngineRecordStages(CRawImage& raw, Record& r) {
    CRawProperties* p = raw.rawProperties();
    r.despeckleBlackNoiseEnabled = p->bden();
    r.greenSplitRed = float(p->gscrc());
    r.greenSplitGreen1 = float(p->gscgc());
    r.greenSplitBlue = float(p->gscbc());
    r.greenBayerSplit = int32_t(p->gbs());
    r.HREnabled = p->hren();
    r.SPEEnabled = raw.speEnabled();
    r.NREnabled = p->nren();
    const geomSize_t full = raw.activeSizeAligned();
    r.fullWidth = full.width;
    r.fullHeight = full.height;
    r.chromaBlurEnabled = raw.chromaBlurEnabled();
    r.noAntiAliasingFilter = !raw.antiAliasingFilterEnabled();
    r.powerBlurThreePass = raw.usePowerBlurThreePass();
    r.chromaBlurRadius = float(p->cbrad());
    r.chromaBlurRadius2 = float(raw.chromaBlurRadius2());
    r.powerBlurNoiseFactor = float(p->pbnf());
    r.chromaBlurEdgeThreshold = float(raw.chromaBlurEdgeThreshold());
    r.chromaBlurEdgeThreshold2 = float(raw.chromaBlurEdgeThreshold2());
    r.sharpenEdgesEnabled = raw.sharpenEnabled();
    r.sharpenRadius = float(p->esrad());
    r.sharpenIntensity = float(raw.sharpenIntensity());
    r.sharpenAbsoluteLimit = float(raw.sharpenAbsoluteLimit());
    r.sharpenEdgeIntensity = float(raw.sharpenEdgeIntensity());
    r.sharpenEdgeMaskSoftness = float(p->esmsf());
    r.sharpenNoiseFactor = float(p->esnf());
}

// The hue magnets and the shadow desaturation.
template <typename Record>
void fillEngineRecordLook(CRawImage& raw, Record& r) {
    CRawProperties* p = raw.rawProperties();
    r.hueMagMR = float(raw.hueMagMR());
    r.hueMagRY = float(raw.hueMagRY());
    r.hueMagYG = float(raw.hueMagYG());
    r.hueMagGC = float(raw.hueMagGC());
    r.hueMagCB = float(raw.hueMagCB());
    r.hueMagBM = float(raw.hueMagBM());
    r.shadowDesaturatePoint = float(p->sdpnt());
    r.shadowDesaturateWidth = float(p->sdwid());
    r.shadowDesaturateAmount = float(raw.shadowDesaturateAmount());
}

// Gains, output matrix, clip levels, tone curve, gamma, hue magnets, shadow desaturation, scales and ISO.
template <typename Record>
void fillEngineRecordOutput(CRawImage& raw, uint32_t level, Record& r) {
    float* rows[3] = {r.RVector, r.GVector, r.BVector};
    fillEngineRecordColour(raw, level, r.factors, rows);
    const std::vector<double> maxima = raw.maxLevels();
    if (maxima.size() < 3) throwTelmoraException();
    for (size_t i = 0; i < 3; ++i) r.clipLevels[i] = float(maxima[i]);
    r.boostEnabled = raw.boostEnabled(level);
    r.otrc = raw.outputToneCurve(level, false)->otrc();
    r.gamma = float(raw.outputGamma(level));
    fillEngineRecordLook(raw, r);
    r.xScale = float(raw.xScale());
    r.yScale = float(raw.yScale());
    r.ISO = int32_t(std::min<uint32_t>(raw.isoSpeed(), INT32_MAX));
}
