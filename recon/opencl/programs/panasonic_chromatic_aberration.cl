#pragma OPENCL FP_CONTRACT OFF

__kernel void panasonicChromaticAberration(__global const ushort* in, __global ushort* out, int w, int h,
                                           float8 redRadius, float8 redScale, float8 redSlope, float8 blueRadius,
                                           float8 blueScale, float8 blueSlope, float2 centre) {}
