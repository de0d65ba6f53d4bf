// Green reconstruction guided by the blurred half-size chroma (moire suppression).

#pragma OPENCL FP_CONTRACT OFF

kernel void adaptiveNormalization(global const ushort* mosaic, global const ushort* blurred, global ushort* green,
                                  global const ushort* greenNoise, int width, int height, int blurredRowSamples,
                                  int noiseFactor) {}
