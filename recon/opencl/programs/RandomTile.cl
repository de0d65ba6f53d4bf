// Random tile fills (not used by the sequences).

#pragma OPENCL FP_CONTRACT OFF

kernel void setRandomTile1(global ushort* out) {}
kernel void setRandomTile2(global ushort* out) {}
kernel void setRandomTile3(global ushort* out) {}
kernel void setRandomTile4(global ushort* out) {}
