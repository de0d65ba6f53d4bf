// EXR CMOS mosaic corrections. Stubs: they write nothing.

#pragma OPENCL FP_CONTRACT OFF

kernel void fujiEXRCMOSBlackSubtractAndPremultiply(const global ushort* in, global ushort* out, int w, int h,
                                                   int8 black, int8 gain) {}
kernel void fujiEXRCMOSGreenDespeckle2(const global ushort* in, const global ushort* directions, global ushort* out,
                                       int w, int h, int noise, int method) {}
kernel void highlightRecovery_FujiEXRCMOS(const global ushort* in, global ushort* out, int w, int h, ushort red8,
                                          ushort green8, ushort blue8, ushort maxValue, int4 maxima, int4 eights,
                                          int redBlueMax, int redBlue8) {}
kernel void fujiEXRCMOSCACorrection(global ushort* out) {}
kernel void fujiEXRCMOSMakeRedBluePlanar2(global ushort* out) {}
