// EXR CMOS mosaic corrections. Stubs until the EXR CMOS sequence is built: they write nothing.

#pragma OPENCL FP_CONTRACT OFF

kernel void fujiEXRCMOSBlackSubtractAndPremultiply(global ushort* out) {}
kernel void fujiEXRCMOSGreenDespeckle2(global ushort* out) {}
kernel void highlightRecovery_FujiEXRCMOS(global ushort* out) {}
kernel void fujiEXRCMOSCACorrection(global ushort* out) {}
kernel void fujiEXRCMOSMakeRedBluePlanar2(global ushort* out) {}
