// X-Trans reconstruction. Stubs: they write nothing.

#pragma OPENCL FP_CONTRACT OFF

kernel void fujiXTransRedBlueReconstruction(const global ushort* mosaic, const global ushort* green,
                                            const global ushort* range, const global ushort* directions,
                                            global ushort* out, int w, int h, int reserved0, int reserved1,
                                            int gradientThreshold, float blend, int defringe, int R, int G, int B,
                                            int rangeLimit) {}
kernel void defringeXTrans(const global ushort* rgb, const global ushort* directions, const global ushort* range,
                           global ushort* out, int w, int h, int defringe, int R, int G, int B) {}
kernel void minmaxGXTrans(const global ushort* green, global ushort* out, int w, int h) {}
kernel void fujiXTransDirections(const global ushort* in, global ushort* out, int w, int h, float noiseFactor,
                                 int blackBlue, int blackGreen, int blackRed, int redGain, int blueGain,
                                 int highFrequency) {}
kernel void fujiMiniGreenReconstruction(const global ushort* in, global ushort* out, int w, int h) {}
kernel void fujiXTransGradient(const global ushort* in, global ushort* out, int w, int h) {}
kernel void fujiXTransDirectionsPostGreenReconstruction(const global ushort* green, global ushort* out, int w, int h) {}
kernel void fujiXTransDirectionProcessing(const global ushort* in, global ushort* out, int w, int h) {}
kernel void fujiXTransGreenReconstruction(const global ushort* mosaic, const global ushort* directions,
                                          const global ushort* gradient, global ushort* out, int w, int h) {}
kernel void fujiXTransGreenSmoothing(const global ushort* green, const global ushort* range,
                                     const global ushort* directions, global ushort* out, int w, int h, int threshold,
                                     int sharpening, int corner, int adjuster) {}
