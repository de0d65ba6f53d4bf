// Chroma power blur of the half-size perceptual image: a 3x3 pass, then a horizontal and a vertical pass.

#pragma OPENCL FP_CONTRACT OFF

kernel void PowerBlurHorizontal(global const ushort* in, global const ushort* hf, global ushort* out, int width,
                                int height, int rowSamples, int hfThreshold, int iradius, int maxradius,
                                int noAntiAliasingFilter, float noiseFactor, float4 ifactor4, float4 blacklevel4,
                                float4 darknoise24, float4 coeffA4, float4 coeffB4, float4 coeffC4) {}

kernel void PowerBlurHorizontalQ4(global const ushort* in, global const ushort* hf, global ushort* out,
                                  global const ushort* redNoisePerceptual, global const ushort* greenNoisePerceptual,
                                  global const ushort* blueNoisePerceptual, global const int* reciprocal2, int width,
                                  int height, int rowSamples, int hfThreshold, int iradius, int maxradius,
                                  int noAntiAliasingFilter, float noiseFactor) {}

kernel void PowerBlurVertical(global const ushort* in, global const ushort* hf, global ushort* out, int width,
                              int height, int rowSamples, int hfThreshold, int iradius, int maxradius,
                              int noAntiAliasingFilter, float noiseFactor, float4 ifactor4, float4 blacklevel4,
                              float4 darknoise24, float4 coeffA4, float4 coeffB4, float4 coeffC4,
                              local uchar* scratch) {}

kernel void PowerBlurVerticalQ4(global const ushort* in, global const ushort* hf, global ushort* out,
                                global const ushort* redNoisePerceptual, global const ushort* greenNoisePerceptual,
                                global const ushort* blueNoisePerceptual, global const int* reciprocal2, int width,
                                int height, int rowSamples, int hfThreshold, int iradius, int maxradius,
                                int noAntiAliasingFilter, float noiseFactor) {}

kernel void PowerBlur3X3(global const ushort* in, global const ushort* hf, global ushort* out, int width, int height,
                         int rowSamples, int hfThreshold, int iradius, int maxradius, int noAntiAliasingFilter,
                         float noiseFactor, float4 ifactor4, float4 blacklevel4, float4 darknoise24, float4 coeffA4,
                         float4 coeffB4, float4 coeffC4) {}

kernel void PowerBlur3X3Q4(global const ushort* in, global const ushort* hf, global ushort* out,
                           global const ushort* redNoisePerceptual, global const ushort* greenNoisePerceptual,
                           global const ushort* blueNoisePerceptual, global const int* reciprocal2, int width,
                           int height, int rowSamples, int hfThreshold, int iradius, int maxradius,
                           int noAntiAliasingFilter, float noiseFactor) {}
