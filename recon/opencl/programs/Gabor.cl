// Directions and gradients from a vector field, and details smoothed along the directions.

#pragma OPENCL FP_CONTRACT OFF

kernel void VectorFieldToDirectionsAndGradients_4D(global const short* vf, global ushort* dir, global ushort* grad,
                                                   int w, int h) {}
kernel void VectorFieldToDirectionsAndGradients_1_4D(global const short* vf, global ushort* dir, global ushort* grad,
                                                     int w, int h) {}
kernel void SmoothDetailsAlongDirections_4D(global const short* detail, global const ushort* dir, global short* out,
                                            int w, int h, int r, int keep) {}
kernel void SmoothDetailsAlongDirections_1_4D(global const short* detail, global const ushort* dir, global short* out,
                                              int w, int h, int r, int keep) {}
