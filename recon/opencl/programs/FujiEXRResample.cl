// EXR CMOS resampling to the destination grid. Stubs: they write nothing.

#pragma OPENCL FP_CONTRACT OFF

kernel void FujiEXRCMOSResample(global ushort* out) {}
kernel void FujiEXRCMOSResample2(const global ushort* rgb, global ushort* out, const global short* bank, int w, int h,
                                 int rowSamples, int outW, int outH, int outRowSamples, int R, int G, int B,
                                 float inverseHorizScale, float inverseVertScale, int sourceCol, int sourceRow,
                                 int destCol, int destRow, int lensCorrection, float centreX, float centreY,
                                 float maxDistance, int points, float16 lengthRatio, float16 ratio,
                                 float scaleLimit) {}
