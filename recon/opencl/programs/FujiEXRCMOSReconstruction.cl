// EXR CMOS reconstruction. Stubs: they write nothing.

#pragma OPENCL FP_CONTRACT OFF

kernel void fujiEXRCMOSRedBlueReconstruction(const global ushort* mosaic, const global ushort* green,
                                             const global ushort* range, const global ushort* directions,
                                             global ushort* out, int w, int h, int reserved0, int reserved1,
                                             int gradientThreshold, float blend, int R, int G, int B, int rangeLimit,
                                             int dumbOnly, int greenOnly) {}
kernel void defringeEXRCMOS(const global ushort* rgb, const global ushort* directions, const global ushort* range,
                            global ushort* out, int w, int h) {}
kernel void smoothEXRCMOS(const global ushort* rgb, const global ushort* directions, const global ushort* range,
                          global ushort* out, int w, int h, float sharpness) {}
kernel void minmaxGEXRCMOS(global ushort* out) {}
kernel void minmaxGEXRCMOS2(const global ushort* green, global ushort* out, int w, int h) {}
kernel void fujiEXRCMOSDirections2(const global ushort* in, global ushort* out, int w, int h, float noiseFactor,
                                   int weight, int blackRedBlue, int blackGreen, int redBlueGain) {}
kernel void fujiEXRCMOSGradient(const global ushort* in, global ushort* out, int w, int h) {}
kernel void fujiEXRCMOSDirectionsPostGreenReconstruction(const global ushort* green, global ushort* out, int w,
                                                         int h) {}
kernel void fujiEXRCMOSDirectionProcessing(const global ushort* in, global ushort* out, int w, int h) {}
kernel void fujiEXRCMOSGreenReconstruction(const global ushort* mosaic, const global ushort* directions,
                                           const global ushort* gradient, global ushort* out, int w, int h,
                                           int copyRaw) {}
kernel void fujiEXRCMOSGreenSmoothing(const global ushort* green, const global ushort* range,
                                      const global ushort* directions, global ushort* out, int w, int h,
                                      int threshold, int sharpening, int corner, int adjuster) {}
