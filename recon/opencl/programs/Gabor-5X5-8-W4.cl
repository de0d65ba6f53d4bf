// 5 x 5 Gabor filters on a luminance plane (vector field, smoothed luminance, gradients), the gradient
// mask and the fine-grain noise.

#pragma OPENCL FP_CONTRACT OFF

kernel void GaborFiltersToVectorField_4D(global const ushort* Y, global short* vf, int w, int h) {}
kernel void GaborFiltersToVectorField_1_4D(global const ushort* Y, global short* vf, int w, int h) {}
kernel void GaborFiltersToSmoothedLuminance_4D(global const ushort* Y, global ushort* Y1, int w, int h) {}
kernel void GaborFiltersToSmoothedLuminance_1_4D(global const ushort* Y, global ushort* Y1, int w, int h) {}
kernel void GaborFiltersToSmoothedLuminanceAndGradient_4D(global const ushort* Y, global ushort* Y1,
                                                          global ushort* grad, int w, int h) {}
kernel void GaborFiltersToSmoothedLuminanceAndGradient_1_4D(global const ushort* Y, global ushort* Y1,
                                                            global ushort* grad, int w, int h) {}
kernel void GaborFiltersToSmoothedLuminanceAndVectorField_4D(global const ushort* Y, global ushort* Y1,
                                                             global short* vf, int w, int h, int vfWidth) {}
kernel void GaborFiltersToSmoothedLuminanceAndVectorField_1_4D(global const ushort* Y, global ushort* Y1,
                                                               global short* vf, int w, int h, int vfWidth) {}
kernel void BlurGradient_1(global const ushort* grad, global ushort* mask, int w, int h, int low, int scale) {}
kernel void BlurGradient_Q16(global const ushort* grad, global ushort* mask, int w, int h, int low, int scale) {}
kernel void FineGrainNoise(global const short* detail, global short* noise, int w, int h) {}
