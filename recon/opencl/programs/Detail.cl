// Fine-grain noise added back to the noise-reduced luminance: y + amount x noise, amount in Q12, rounded,
// limited to 0..65535 (the noise plane holds signed values).

#pragma OPENCL FP_CONTRACT OFF

kernel void addNoiseStep(global const ushort* lum, global const short* noise, global ushort* out, int w, int h,
                         int amountQ12) {
    const int x = get_global_id(0), y = get_global_id(1);
    if (x >= w || y >= h) return;
    const long i = (long)y * w + x;
    const long v = lum[i] + (((long)noise[i] * amountQ12 + 2048) >> 12);
    out[i] = (ushort)(v < 0 ? 0 : v > 65535 ? 65535 : v);
}
