// Random tile fills (not used by the sequences).

#pragma OPENCL FP_CONTRACT OFF

kernel void setRandomTile1(global ushort* out, int w, int h, int row, int seed) {}
kernel void setRandomTile2(global ushort* out, int w, int h, int row, int seed) {}
kernel void setRandomTile3(global ushort* out, int w, int h, int row, int seed) {}
kernel void setRandomTile4(global ushort* out, int w, int h, int row, int seed) {}
