// Kernel group "default".

float raw_srgb_to_linear_1(float s)
{
    return s < 0.04045f ? s * 0.077399380804954f : pow(s * 0.947867298578199f + 0.052132701421801f, 2.4f);
}

float raw_linear_to_srgb_1(float s)
{
    return s < 0.0031308f ? 12.92f * s : 1.055f * pow(s, 0.4166667f) - 0.055f;
}

// sRGB transfer curve to linear, per colour channel; alpha unchanged.
kernel vec4 raw_srgb_to_linear(__sample s) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return vec4(raw_srgb_to_linear_1(s.r), raw_srgb_to_linear_1(s.g), raw_srgb_to_linear_1(s.b), s.a);
}

// Linear to the sRGB transfer curve, per colour channel; alpha unchanged.
kernel vec4 raw_linear_to_srgb(__sample s) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return vec4(raw_linear_to_srgb_1(s.r), raw_linear_to_srgb_1(s.g), raw_linear_to_srgb_1(s.b), s.a);
}
