#pragma OPENCL FP_CONTRACT OFF

__kernel void blackSubtractAndPremultiply(__global const ushort* in, __global ushort* out, int w, int h, int4 black,
                                          int4 gain) {}

__kernel void blackSubtractAndPremultiplyQ8(__global const ushort* in, __global ushort* out, int w, int h,
                                            int8 blackEven, int8 blackOdd, int8 gainEven, int8 gainOdd) {}
