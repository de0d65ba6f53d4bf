#pragma OPENCL FP_CONTRACT OFF

__kernel void blackDespeckle(__global const ushort* in, __global ushort* out, int w, int h, int high, int black,
                             int twiceDark, int recip, int low, __local ushort* tile) {}

__kernel void blackDespeckleFL(__global const ushort* in, __global ushort* out, int w, int h, int high, int black,
                               int twiceDark, int recip, int low, __local ushort* tile) {}

__kernel void blackDespeckleQ8(__global const ushort* in, __global ushort* out, int w, int h, int high, int black,
                               int twiceDark, int recip, int low) {}

__kernel void blackDespeckleSubtractPremul_1(__global const ushort* in, __global ushort* out, int w, int h, int high,
                                             int black, int twiceDark, int recip, int low, int4 blackCell,
                                             int4 gainCell) {}

__kernel void blackDespeckleSubtractPremul_1FL(__global const ushort* in, __global ushort* out, int w, int h,
                                               int high, int black, int twiceDark, int recip, int low,
                                               int4 blackCell, int4 gainCell) {}

__kernel void blackDespeckleSubtractPremulQ8(__global const ushort* in, __global ushort* out, int w, int h, int high,
                                             int black, int twiceDark, int recip, int low, int8 blackCell,
                                             int8 gainCell) {}
