#pragma OPENCL FP_CONTRACT OFF

__kernel void stuckPixelElimination(__global const ushort* in, __global ushort* out,
                                    __global const ushort* redNoise, __global const ushort* greenNoise,
                                    __global const ushort* greenNoise2, __global const ushort* blueNoise, int w,
                                    int h, int hotNoiseFactor, int deadNoiseFactor, int deadNoticeability) {}

__kernel void stuckPixelGPU(__global const ushort* in, __global ushort* out, __global const ushort* redNoise,
                            __global const ushort* greenNoise, __global const ushort* greenNoise2,
                            __global const ushort* blueNoise, int w, int h, int hotNoiseFactor, int deadNoiseFactor,
                            int deadNoticeability) {}
