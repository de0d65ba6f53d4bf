// Edge-preserving chroma blur of the half-size RGB plane over diamonds of 12 neighbours at scales 1, 3, 7 and 14.

#pragma OPENCL FP_CONTRACT OFF

kernel void PowerBlur_Diamond_1_Q4(global const ushort* in, global ushort* out, int w, int h, int row,
                                   int threshold) {}
kernel void PowerBlur_Diamond_1_Q1(global const ushort* in, global ushort* out, int w, int h, int row,
                                   int threshold) {}
kernel void PowerBlur_Diamond_3_Q16(global const ushort* in, global ushort* out, int w, int h, int row,
                                    int threshold, int despeckle, int countThreshold, int luminanceThreshold,
                                    int differenceQ6, int averageCloseIn) {}
kernel void PowerBlur_Diamond_3_Q1(global const ushort* in, global ushort* out, int w, int h, int row,
                                   int threshold, int despeckle, int countThreshold, int luminanceThreshold,
                                   int differenceQ6, int averageCloseIn) {}
kernel void PowerBlur_Diamond_7_Q4(global const ushort* in, global ushort* out, int w, int h, int row,
                                   int threshold) {}
kernel void PowerBlur_Diamond_7_Q1(global const ushort* in, global ushort* out, int w, int h, int row,
                                   int threshold) {}
kernel void PowerBlur_Diamond_14_Q4(global const ushort* in, global ushort* out, int w, int h, int row,
                                    int threshold) {}
kernel void PowerBlur_Diamond_14_Q1(global const ushort* in, global ushort* out, int w, int h, int row,
                                    int threshold) {}
