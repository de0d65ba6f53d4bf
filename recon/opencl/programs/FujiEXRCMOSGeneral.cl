// EXR CMOS mosaic corrections. Stubs until the EXR CMOS sequence is built: they write nothing.

#pragma OPENCL FP_CONTRACT OFF

kernel void fujiEXRCMOSBlackSubtractAndPremultiply(global const ushort* input, global ushort* output, int width,
                                                   int height, int8 black, int8 gain) {}
kernel void fujiEXRCMOSGreenDespeckle2(global const ushort* input, global const ushort* directions,
                                       global ushort* output, int width, int height, int noiseFactor, int method) {}
kernel void highlightRecovery_FujiEXRCMOS(global const ushort* input, global ushort* output, int width, int height,
                                          ushort red8, ushort green8, ushort blue8, ushort maxValue, int4 maxima,
                                          int4 thresholds, int redBlueMax, int redBlue8) {}
kernel void fujiEXRCMOSCACorrection(global ushort* out) {}
kernel void fujiEXRCMOSMakeRedBluePlanar2(global ushort* out) {}
