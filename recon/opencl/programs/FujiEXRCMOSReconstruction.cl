// EXR CMOS reconstruction. Stubs until the EXR CMOS sequence is built: they write nothing.

#pragma OPENCL FP_CONTRACT OFF

kernel void fujiEXRCMOSRedBlueReconstruction(global const ushort* mosaic, global const ushort* green,
                                             global const ushort* range, global const ushort* directions,
                                             global ushort* output, int width, int height, int unused0, int unused1,
                                             int gradientThreshold, float chromaShare, int R, int G, int B,
                                             int rangeLimit, int dumbOnly, int greenOnly) {}
kernel void defringeEXRCMOS(global const ushort* rgb, global const ushort* directions, global const ushort* range,
                            global ushort* output, int width, int height) {}
kernel void smoothEXRCMOS(global const ushort* rgb, global const ushort* directions, global const ushort* range,
                          global ushort* output, int width, int height, float sharpness) {}
kernel void minmaxGEXRCMOS(global ushort* out) {}
kernel void minmaxGEXRCMOS2(global const ushort* green, global ushort* output, int width, int height) {}
kernel void fujiEXRCMOSDirections2(global const ushort* input, global ushort* output, int width, int height,
                                   float noiseFactor, int noiseScale, int redBlueBlack, int greenBlack,
                                   int redBlueGain) {}
kernel void fujiEXRCMOSGradient(global const ushort* input, global ushort* output, int width, int height) {}
kernel void fujiEXRCMOSDirectionsPostGreenReconstruction(global const ushort* green, global ushort* output,
                                                         int width, int height) {}
kernel void fujiEXRCMOSDirectionProcessing(global const ushort* directions, global ushort* output, int width,
                                           int height) {}
kernel void fujiEXRCMOSGreenReconstruction(global const ushort* mosaic, global const ushort* directions,
                                           global const ushort* gradient, global ushort* output, int width,
                                           int height, int copyRaw) {}
kernel void fujiEXRCMOSGreenSmoothing(global const ushort* green, global const ushort* range,
                                      global const ushort* directions, global ushort* output, int width, int height,
                                      int threshold, int sharpening, int cornerThreshold, int adjuster) {}
