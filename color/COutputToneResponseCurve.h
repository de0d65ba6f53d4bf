#pragma once
// The output tone-response curve: a smooth curve through the knots (0, 0), (0.1, y1), (0.2, y2),
// (0.5, y3) and (1, 1) with the slopes s0..s4 there, continued beyond 1 as a line of slope s4. The
// engines get it as the plain record otrc_s and evaluate it in single precision.

#include "core/CObject.h"

struct otrc_s {
    float s0, y1, s1, y2, s2, y3, s3, s4;
    bool disabled;
};

class COutputToneResponseCurve final : public CObject {
public:
    // A new identity curve, autoreleased into the thread's pool.
    static COutputToneResponseCurve* create();

    // The record of the engines: values narrowed to float, reordered, enabled.
    otrc_s otrc() const;

    double s0 = 1.0;
    double s1 = 1.0;
    double y1 = 0.1;
    double s2 = 1.0;
    double y2 = 0.2;
    double s3 = 1.0;
    double y3 = 0.5;
    double s4 = 1.0;

private:
    COutputToneResponseCurve() = default;
    ~COutputToneResponseCurve() override = default;
};

// x through the curve; x itself for an absent or disabled curve, 0 below 0.
float evaluateOTRC(const otrc_s* curve, float x);
// The curve's value raised to 1/gamma.
float evaluateOTRCWithGamma(const otrc_s* curve, float x, float gamma);
// As evaluateOTRCWithGamma, with a curve value that is not a number taken as 0 (version-0 engine).
float evaluateOTRCWithGammaV0(const otrc_s* curve, float x, float gamma);
