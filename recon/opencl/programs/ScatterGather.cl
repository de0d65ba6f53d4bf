// Split of a 16-bit RGB tile into a full-size luminance plane and a half-size RGB plane, and the way back.

#pragma OPENCL FP_CONTRACT OFF

kernel void RGB16ScatterToYAndHalfSizeRGB(global const ushort* rgb, global ushort* lum, global ushort* hrgb, int w,
                                          int h, int rgbRow, int lumRow, int hrgbRow, float wr, float wg, float wb) {}

kernel void RGB16ScatterToYAndHalfSizeRGB_1(global const ushort* rgb, global ushort* lum, global ushort* hrgb, int w,
                                            int h, int rgbRow, int lumRow, int hrgbRow, float wr, float wg,
                                            float wb) {}

kernel void YAndHalfSizeRGBGatherToRGB16(global const ushort* lum, global const ushort* hrgb, global ushort* rgb,
                                         int w, int h, int lumRow, int hrgbRow, int rgbRow, float iwr, float iwg,
                                         float iwb) {}

kernel void YAndHalfSizeRGBGatherToRGB_1(global const ushort* lum, global const ushort* hrgb, global ushort* rgb,
                                         int w, int h, int lumRow, int hrgbRow, int rgbRow, float iwr, float iwg,
                                         float iwb) {}
