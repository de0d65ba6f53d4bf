// X-Trans mosaic corrections. Stubs: they write nothing.

#pragma OPENCL FP_CONTRACT OFF

kernel void fujiXTransBlackSubtractAndPremultiply(const global ushort* in, global ushort* out, int w, int h,
                                                  int16 black0, int16 black1, int4 black2, int16 gain0, int16 gain1,
                                                  int4 gain2) {}
kernel void fujiStuckPixelElimination(const global ushort* in, global ushort* out, const global ushort* redNoise,
                                      const global ushort* greenNoise, const global ushort* greenNoise2,
                                      const global ushort* blueNoise, int w, int h, int hotNoiseFactor,
                                      int deadNoiseFactor, int deadNoticeability) {}
kernel void fujiXTransGreenDespeckle(const global ushort* in, global ushort* out, int w, int h, int noise) {}
kernel void highlightRecovery_FujiXTrans(const global ushort* in, global ushort* out, int w, int h, ushort red8,
                                         ushort green8, ushort blue8, ushort maxValue, int4 maxima, int4 eights,
                                         int redBlueMax, int redBlue8) {}
kernel void fujiXTransCACorrection(const global ushort* in, const global ushort* red, const global ushort* blue,
                                   global ushort* out, int w, int h, int row, int col, int centreX, int centreY,
                                   int points, float inverseDistance, float16 lateral, float16 redTable,
                                   float16 blueTable) {}
kernel void fujiXTransMakeRedBluePlanar2(const global ushort* in, const global ushort* directions, global ushort* red,
                                         global ushort* blue, int w, int h, int validity) {}
