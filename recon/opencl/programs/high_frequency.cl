// High-frequency plane of the corrected mosaic at half size.

#pragma OPENCL FP_CONTRACT OFF

kernel void highFrequency(global const ushort* mosaic, global ushort* hf, global const float* hfTable, int width,
                          int height, int hfWidth) {}

kernel void highFrequencyQ4(global const ushort* mosaic, global ushort* hf, global const float* hfTable, int width,
                            int height, int hfWidth) {}
