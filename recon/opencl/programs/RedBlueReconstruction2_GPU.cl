// Red and blue reconstruction on the reconstructed green, the one-pass demosaic and the final
// monochrome-noise step, each ending in interleaved RGB.

#pragma OPENCL FP_CONTRACT OFF

kernel void redBlueReconstruction_RGB(global const ushort* mosaic, global const ushort* green, global ushort* rgb,
                                      global const ushort* greenNoisePerceptual, global const ushort* perceptual,
                                      int width, int height, int weightR, int weightG, int weightB, uchar outputHalf) {}

kernel void redBlueReconstruction_RGB_moire(global const ushort* mosaic, global const ushort* green, global ushort* rgb,
                                            global const ushort* greenNoisePerceptual, global const ushort* perceptual,
                                            int width, int height) {}

kernel void redBlueReconstruction_RGB_FL(global const ushort* mosaic, global const ushort* green, global ushort* rgb,
                                         global const ushort* greenNoisePerceptual, global const ushort* perceptual,
                                         int width, int height, int weightR, int weightG, int weightB,
                                         uchar outputHalf) {}

kernel void demosaic(global const ushort* mosaic, global ushort* rgb, global const ushort* greenNoise,
                     global const ushort* perceptual, int width, int height, int noiseFactor, int a1, int a2, int a3,
                     int a4, int a5, int a6, int a7, int weightR, int weightG, int weightB, uchar outputHalf, int c0,
                     int c1, int c2, int c3) {}

kernel void monochromeNoise(global const ushort* rgbIn, global const ushort* blurred, global ushort* rgb, int width,
                            int height, int rowSamples, int blurredRowSamples, int weightR, int weightG, int weightB,
                            uchar outputHalf) {}
