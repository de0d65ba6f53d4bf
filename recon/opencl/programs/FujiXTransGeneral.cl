// X-Trans mosaic corrections. Stubs until the X-Trans sequence is built: they write nothing.

#pragma OPENCL FP_CONTRACT OFF

kernel void fujiXTransBlackSubtractAndPremultiply(global ushort* out) {}
kernel void fujiStuckPixelElimination(global ushort* out) {}
kernel void fujiXTransGreenDespeckle(global ushort* out) {}
kernel void highlightRecovery_FujiXTrans(global ushort* out) {}
kernel void fujiXTransCACorrection(global ushort* out) {}
kernel void fujiXTransMakeRedBluePlanar2(global ushort* out) {}
