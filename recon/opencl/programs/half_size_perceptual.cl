// The half-size image in the perceptual (square-root) domain.

#pragma OPENCL FP_CONTRACT OFF

kernel void halfSizePerceptual(global const ushort* halfImage, global ushort* perceptual, int width, int height,
                               int rowSamples) {}

kernel void halfSizePerceptualQ4(global const ushort* halfImage, global ushort* perceptual, int width, int height,
                                 int rowSamples) {}
