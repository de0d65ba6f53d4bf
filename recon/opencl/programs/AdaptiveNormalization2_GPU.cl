// Green reconstruction of the corrected mosaic by adaptive normalisation.

#pragma OPENCL FP_CONTRACT OFF

kernel void adaptiveNormalization_GPU(global const ushort* mosaic, global ushort* green, global const ushort* greenNoise,
                                      global const ushort* perceptual, int width, int height, int noiseFactor) {}

kernel void adaptiveNormalization_GPU_1(global const ushort* mosaic, global ushort* green,
                                        global const ushort* greenNoise, global const ushort* perceptual, int width,
                                        int height, int noiseFactor) {}

kernel void adaptiveNormalizationSimple(global const ushort* mosaic, global ushort* green,
                                        global const ushort* greenNoise, global const ushort* perceptual, int width,
                                        int height, int noiseFactor, int directionFindingMethod) {}
