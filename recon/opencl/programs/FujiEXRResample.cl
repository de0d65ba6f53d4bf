// EXR CMOS resampling to the destination grid. Stubs until the EXR CMOS sequence is built: they write nothing.

#pragma OPENCL FP_CONTRACT OFF

kernel void FujiEXRCMOSResample(global ushort* out) {}
kernel void FujiEXRCMOSResample2(global ushort* out) {}
