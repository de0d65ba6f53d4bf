#pragma OPENCL FP_CONTRACT OFF

__kernel void greenSplitCorrection(__global const ushort* in, __global ushort* out, int w, int h, int4 clip,
                                   int4 split, int splitAmount) {}
