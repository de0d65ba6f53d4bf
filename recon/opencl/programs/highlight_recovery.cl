#pragma OPENCL FP_CONTRACT OFF

__kernel void highlightRecovery(__global const ushort* in, __global ushort* out, int w, int h, ushort red8,
                                ushort green8, ushort blue8, ushort maxValue, int4 maxima, int4 eights,
                                int redBlueMax, int redBlue8) {}

__kernel void highlightRecovery_1(__global const ushort* in, __global ushort* out, int w, int h, ushort red8,
                                  ushort green8, ushort blue8, ushort maxValue, int4 maxima, int4 eights,
                                  int redBlueMax, int redBlue8) {}
