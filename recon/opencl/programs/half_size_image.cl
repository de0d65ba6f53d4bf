// Half-size colour image of the corrected mosaic: one RGB pixel per 2x2 cell.

#pragma OPENCL FP_CONTRACT OFF

kernel void halfSizeImage(global const ushort* mosaic, global ushort* halfImage, int width, int height, int halfRowSamples) {}

kernel void halfSizeImage_1(global const ushort* mosaic, global ushort* halfImage, int width, int height,
                            int halfRowSamples) {}
