// A vector field smoothed along its own vectors.

#pragma OPENCL FP_CONTRACT OFF

kernel void SmoothVectorFieldAlongVectors2(global const short* vf, global short* out, int w, int h, float w0,
                                           float w1, float w2, float w3, int flag, float limit) {}
