// Fine-grain noise added back to the noise-reduced luminance.

#pragma OPENCL FP_CONTRACT OFF

kernel void addNoiseStep(global const ushort* lum, global const ushort* noise, global ushort* out, int w, int h,
                         int amountQ12) {}
