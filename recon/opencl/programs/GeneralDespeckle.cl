#pragma OPENCL FP_CONTRACT OFF

__kernel void despeckle(__global const ushort* in, __global ushort* out, __global const ushort* redNoise,
                        __global const ushort* greenNoise, __global const ushort* greenNoise2,
                        __global const ushort* blueNoise, __global const ushort* perceptual, int w, int h,
                        int noiseFactor, int signalToNoiseThreshold, int doEarlyOut, int earlyOutFactor, int doRed,
                        int doGreen, int doBlue, int taperMethod, int closeThreshold) {}

__kernel void despeckle2(__global const ushort* in, __global ushort* out, __global const ushort* redNoise,
                         __global const ushort* greenNoise, __global const ushort* greenNoise2,
                         __global const ushort* blueNoise, __global const ushort* perceptual, int w, int h,
                         int noiseFactor, int signalToNoiseThreshold, int doEarlyOut, int earlyOutFactor, int doRed,
                         int doGreen, int doBlue, int taperMethod, int closeThreshold) {}
