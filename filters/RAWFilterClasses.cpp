// The chain's filter classes, registered by name once per process.

#include <mutex>

#include "filters/RAWAdjustColorTRC.h"
#include "filters/RAWAdjustColors.h"
#include "filters/RAWAdjustExposureAndBias.h"
#include "filters/RAWConvert.h"
#include "filters/RAWConvertLinearToSRGB.h"
#include "filters/RAWConvertSRGBtoLinear.h"
#include "filters/RAWCropFilter.h"
#include "filters/RAWDNGOpcodeList3.h"
#include "filters/RAWDefringeFilter.h"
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
#include "lens/RAWLensCorrectionMapFilters.h"
#include "lens/RAWRadialLensCorrection.h"
#include "lens/RAWSimpleLensCorrectionFilter.h"
#include "lens/RAWVignetteTable.h"

void registerRAWFilterClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        const FLFilterClass* const classes[] = {
            &RAWDemosaicFilter::filterClass(),
            &RAWConvert::filterClass(),
            &RAWTemperatureAdjust::filterClass(),
            &RAWAdjustExposureAndBias::filterClass(),
            &RAWAdjustColorTRC::filterClass(),
            &RAWConvertSRGBtoLinear::filterClass(),
            &RAWConvertLinearToSRGB::filterClass(),
            &RAWLinearSpacePlaceholder::filterClass(),
            &RAWAdjustColors::filterClass(),
            &RAWHueMagnet::filterClass(),
            &RAWPreserveHueGamutMap::filterClass(),
            &RAWGamutMap::filterClass(),
            &RAWVignetteRadial::filterClass(),
            &RAWCropFilter::filterClass(),
            &RAWDNGOpcodeList3::filterClass(),
            &RAWGainMap::filterClass(),
            &RAWEdgeSharpen::filterClass(),
            &RAWReduceNoise::filterClass(),
            &RAWVignetteTable::filterClass(),
            &RAWRadialLensCorrection::filterClass(),
            &RAWLensCorrectionDNG::filterClass(),
            &RAWRadialLensCorrectionRB::filterClass(),
            &RAWSimpleLensCorrectionFilter::filterClass(),
            &RAWLensCorrectionVignetteFilter::filterClass(),
            &RAWLensCorrectionLateralCAFilter::filterClass(),
            &RAWLensCorrectionDistortionFilter::filterClass(),
            &RAWDefringeFilter::filterClass(),
        };
        for (const FLFilterClass* c : classes) FLFilter::registerFilterClass(c);
    });
}
