// EXR CMOS reconstruction. Stubs until the EXR CMOS sequence is built: they write nothing.

#pragma OPENCL FP_CONTRACT OFF

kernel void fujiEXRCMOSRedBlueReconstruction(global ushort* out) {}
kernel void defringeEXRCMOS(global ushort* out) {}
kernel void smoothEXRCMOS(global ushort* out) {}
kernel void minmaxGEXRCMOS(global ushort* out) {}
kernel void minmaxGEXRCMOS2(global ushort* out) {}
kernel void fujiEXRCMOSDirections2(global ushort* out) {}
kernel void fujiEXRCMOSGradient(global ushort* out) {}
kernel void fujiEXRCMOSDirectionsPostGreenReconstruction(global ushort* out) {}
kernel void fujiEXRCMOSDirectionProcessing(global ushort* out) {}
kernel void fujiEXRCMOSGreenReconstruction(global ushort* out) {}
kernel void fujiEXRCMOSGreenSmoothing(global ushort* out) {}
