// Kernels of the framework's tests and benchmarks.

constant float kWeights[3] = {0.25f, 0.5f, 0.25f};

float clampUnit(float v) { return clamp(v, 0.0f, 1.0f); }

// Colour kernel: scale and offset per channel, alpha kept.
kernel vec4 scaleBias(__sample s, vec3 scale, float bias)
{
    return vec4(rgb(s) * scale + bias, s.a);
}

// Colour kernel with two inputs and an 8-bit output.
kernel vec4 blend8(__sample a, __sample b, float t) __attribute__((outputFormat(kFLFormatRGBA8)))
{
    return mix(a, b, t);
}

// Colour kernel that keeps the input's alpha whatever it returns.
kernel vec4 opaqueRed(__sample s) __attribute__((preserves_opacity))
{
    return vec4(clampUnit(s.r * 2.0f), 0.0f, 0.0f, 1.0f);
}

// General kernel: horizontal [1 2 1] / 4 blur of the red channel, with its position in green.
kernel vec4 blurX(sampler src) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    vec2 dc = destCoord();
    float r = 0.0f;
    for (int i = 0; i < 3; i++) {
        vec4 p = sample(src, samplerTransform(src, dc + vec2((float)(i - 1), 0.0f)));
        r += kWeights[i] * p.r;
    }
    return vec4(r, dc.x, dc.y, 1.0f);
}

// General kernel reading a half-size input at floor(dc / 2) + 0.5 and a full-size one at dc.
kernel vec4 expandAdd(sampler half, sampler full)
{
    vec2 dc = destCoord();
    vec4 h = sample(half, samplerTransform(half, floor(dc * 0.5f) + 0.5f));
    vec4 f = sample(full, samplerTransform(full, dc));
    return h + f;
}

// General kernel: the input at two offsets from the destination (off.xy and off.zw), summed.
kernel vec4 sampleTwice(sampler src, vec4 off) __attribute__((outputFormat(kFLFormatRGBAf)))
{
    vec2 dc = destCoord();
    return sample(src, samplerTransform(src, dc + xy(off))) + sample(src, samplerTransform(src, dc + zw(off)));
}
