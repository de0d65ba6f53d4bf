// X-Trans reconstruction. Stubs until the X-Trans sequence is built: they write nothing.

#pragma OPENCL FP_CONTRACT OFF

kernel void fujiXTransRedBlueReconstruction(global ushort* out) {}
kernel void defringeXTrans(global ushort* out) {}
kernel void minmaxGXTrans(global ushort* out) {}
kernel void fujiXTransDirections(global ushort* out) {}
kernel void fujiMiniGreenReconstruction(global ushort* out) {}
kernel void fujiXTransGradient(global ushort* out) {}
kernel void fujiXTransDirectionsPostGreenReconstruction(global ushort* out) {}
kernel void fujiXTransDirectionProcessing(global ushort* out) {}
kernel void fujiXTransGreenReconstruction(global ushort* out) {}
kernel void fujiXTransGreenSmoothing(global ushort* out) {}
