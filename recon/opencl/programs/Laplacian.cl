// The luminance pyramid of the noise reduction: reduce, expand into details, and the ways of adding the
// details back (through the gradient mask, with overdrive, sharpened, and sharpened straight into RGB).

#pragma OPENCL FP_CONTRACT OFF

#define PYRAMID_WEIGHTS int w0, int w1, int w2, int w3, int w4, int w5

kernel void reduce(global const ushort* fine, global ushort* coarse, int fw, int fh, int cw, int ch,
                   PYRAMID_WEIGHTS) {}
kernel void reduce_1(global const ushort* fine, global ushort* coarse, int fw, int fh, int cw, int ch,
                     PYRAMID_WEIGHTS) {}

kernel void expandAndMakeDetails(global const ushort* coarse, global const ushort* fine, global short* detail,
                                 int cw, int ch, int fw, int fh, PYRAMID_WEIGHTS) {}
kernel void expandAndMakeDetails_4(global const ushort* coarse, global const ushort* fine, global short* detail,
                                   int cw, int ch, int fw, int fh, PYRAMID_WEIGHTS) {}

kernel void expandAndAddDetailsThroughGradientMask(global const ushort* coarse, global const short* detail,
                                                   global const short* smoothed, global const ushort* mask,
                                                   global ushort* out, int cw, int ch, int fw, int fh,
                                                   PYRAMID_WEIGHTS, int keepQ12, int contrastQ12,
                                                   int interpolantQ12) {}

kernel void expandAndAddDetailsThroughGradientMask2(global const ushort* coarse, global const short* detail,
                                                    global const ushort* mask, global ushort* out, int cw, int ch,
                                                    int fw, int fh, PYRAMID_WEIGHTS, int keepQ12, int sharpenQ12,
                                                    int blendQ12) {}
kernel void expandAndAddDetailsThroughGradientMask2_4(global const ushort* coarse, global const short* detail,
                                                      global const ushort* mask, global ushort* out, int cw,
                                                      int ch, int fw, int fh, PYRAMID_WEIGHTS, int keepQ12,
                                                      int sharpenQ12, int blendQ12) {}

kernel void expandAndSharpenDetailsThroughGradientMask(global const ushort* coarse, global const ushort* lum,
                                                       global const ushort* mask, global ushort* out, int cw,
                                                       int ch, int fw, int fh, PYRAMID_WEIGHTS, int sharpenQ12,
                                                       int blendQ12) {}
kernel void expandAndSharpenDetailsThroughGradientMask_4(global const ushort* coarse, global const ushort* lum,
                                                         global const ushort* mask, global ushort* out, int cw,
                                                         int ch, int fw, int fh, PYRAMID_WEIGHTS, int sharpenQ12,
                                                         int blendQ12) {}

kernel void expandAndAddDetailsThroughGradientMask3(global const ushort* coarse, global const short* detail,
                                                    global const short* smoothed, global const ushort* mask,
                                                    global ushort* out, int cw, int ch, int fw, int fh,
                                                    PYRAMID_WEIGHTS, int addQ12, int sharpenQ12,
                                                    int interpolantQ12) {}

kernel void expandAndAddDetailsWithOverdrive(global const ushort* coarse, global const short* detail,
                                             global ushort* out, int cw, int ch, int fw, int fh, PYRAMID_WEIGHTS,
                                             int contrastQ12) {}
kernel void expandAndAddDetailsWithOverdrive_4(global const ushort* coarse, global const short* detail,
                                               global ushort* out, int cw, int ch, int fw, int fh, PYRAMID_WEIGHTS,
                                               int contrastQ12) {}

kernel void expandAndSharpenThroughGradientMask_4(global const ushort* coarse, global const ushort* lum,
                                                  global const ushort* mask, global ushort* out, int cw, int ch,
                                                  int fw, int fh, PYRAMID_WEIGHTS, int sharpenQ12) {}
kernel void expandAndSharpenThroughGradientMask_1(global const ushort* coarse, global const ushort* lum,
                                                  global const ushort* mask, global ushort* out, int cw, int ch,
                                                  int fw, int fh, PYRAMID_WEIGHTS, int sharpenQ12) {}

kernel void expandAndSharpenDetailsThroughGradientMaskGather_4(
    global const ushort* coarse, global const ushort* lum, global const ushort* mask, global const ushort* hrgb,
    global ushort* rgb, int cw, int ch, int fw, int fh, int lumRow, int hrgbRow, int rgbRow, PYRAMID_WEIGHTS,
    int sharpenQ12, int blendQ12, float iwr, float iwg, float iwb) {}
kernel void expandAndSharpenDetailsThroughGradientMaskGather(
    global const ushort* coarse, global const ushort* lum, global const ushort* mask, global const ushort* hrgb,
    global ushort* rgb, int cw, int ch, int fw, int fh, int lumRow, int hrgbRow, int rgbRow, PYRAMID_WEIGHTS,
    int sharpenQ12, int blendQ12, float iwr, float iwg, float iwb) {}

kernel void expandAndSharpenThroughGradientMaskGather_4(
    global const ushort* coarse, global const ushort* lum, global const ushort* mask, global const ushort* hrgb,
    global ushort* rgb, int cw, int ch, int fw, int fh, int lumRow, int hrgbRow, int rgbRow, PYRAMID_WEIGHTS,
    int sharpenQ12, float iwr, float iwg, float iwb) {}
kernel void expandAndSharpenThroughGradientMaskGather_1(
    global const ushort* coarse, global const ushort* lum, global const ushort* mask, global const ushort* hrgb,
    global ushort* rgb, int cw, int ch, int fw, int fh, int lumRow, int hrgbRow, int rgbRow, PYRAMID_WEIGHTS,
    int sharpenQ12, float iwr, float iwg, float iwb) {}
