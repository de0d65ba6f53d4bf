// EXR CMOS resampling to the destination grid. Stubs until the EXR CMOS sequence is built: they write nothing.

#pragma OPENCL FP_CONTRACT OFF

kernel void FujiEXRCMOSResample(global ushort* out) {}
kernel void FujiEXRCMOSResample2(global const ushort* rgb, global ushort* output, global const short* bank,
                                 int width, int height, int rowSamples, int outWidth, int outHeight,
                                 int outRowSamples, int R, int G, int B, float horizontalStep, float verticalStep,
                                 int columnOffset, int rowOffset, int firstColumn, int firstRow, int lensCorrection,
                                 float centreX, float centreY, float maxDistance, int numberOfPoints,
                                 float16 lengthRatio, float16 ratio, float scaleLimit) {}
