// Kernel group "V8VIEW": colour views of the noise reduction's intermediate images. Each kernel returns
// (colour, 1) times its last argument, the inverse kalvo factors.

// Hue of (x, y) in sectors: n x frac(atan2(y, x) / 2 pi).
float view_hue(float x, float y, float n)
{
    return n * fract(atan2(y, x) / 6.28318530717959f);
}

// The six-sector wheel.
vec3 view_wheel6(float h)
{
    float s = floor(h);
    float f = h - s;
    int k = int(s - 6.0f * floor(s / 6.0f));
    if (k == 0) return vec3(1.0f, f, 0.0f);
    if (k == 1) return vec3(1.0f - f, 1.0f, 0.0f);
    if (k == 2) return vec3(0.0f, 1.0f, f);
    if (k == 3) return vec3(0.0f, 1.0f - f, 1.0f);
    if (k == 4) return vec3(f, 0.0f, 1.0f);
    return vec3(1.0f, 0.0f, 1.0f - f);
}

// The four-sector wheel.
vec3 view_wheel4(float h)
{
    float s = floor(h);
    float f = h - s;
    int k = int(s - 4.0f * floor(s / 4.0f));
    if (k == 0) return vec3(1.0f, 1.0f - f, 0.0f);
    if (k == 1) return vec3(1.0f - f, 0.0f, f);
    if (k == 2) return vec3(0.0f, f, 1.0f - f);
    return vec3(f, 1.0f, 0.0f);
}

// The heat map of 4a; values outside [0, 1) take the nearest end sector.
vec3 view_heat(float a)
{
    float x = clamp(4.0f * a, 0.0f, 3.999999f);
    float s = floor(x);
    float f = x - s;
    if (s < 1.0f) return vec3(f, 0.0f, 0.0f);
    if (s < 2.0f) return vec3(1.0f, 0.5f * f, 0.0f);
    if (s < 3.0f) return vec3(1.0f, 0.5f + 0.5f * f, 0.0f);
    return vec3(1.0f, 1.0f, f);
}

// The thresholded gradient: (g^2 - 0.625 th) x 1.333333 / th, th = m.r + m.g y + m.b y^2; 0 where th is
// not positive.
float view_tg(float y, float g, vec4 m)
{
    float th = m.r + m.g * y + m.b * y * y;
    if (!(th > 0.0f)) return 0.0f;
    return (g * g - 0.625f * th) * 1.333333f / th;
}

float view_strength(vec4 s)
{
    return clamp(0.04f * length(vec2(s.r, s.g)), 0.0f, 1.0f);
}

vec4 view_out(vec3 c, vec4 inv)
{
    return vec4(c, 1.0f) * inv;
}

kernel vec4 viewY(__sample s, vec4 inv) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return view_out(vec3(s.r, s.r, s.r), inv);
}

kernel vec4 viewD(__sample s, float factor, vec4 inv) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    float v = clamp(s.r * factor + 0.04f, 0.0f, 1.0f);
    return view_out(vec3(v, v, v), inv);
}

kernel vec4 viewG(__sample s, float scale, vec4 inv) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    float v = s.b * scale;
    return view_out(vec3(v, v, v), inv);
}

kernel vec4 viewHF(__sample s, vec4 inv) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return view_out(vec3(s.a, s.a, s.a), inv);
}

kernel vec4 viewVF(__sample s, vec4 inv) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return view_out(view_wheel6(view_hue(s.g, s.b, 6.0f)) * (3.0f * length(vec2(s.g, s.b))), inv);
}

kernel vec4 viewGDIR360(__sample s, vec4 inv) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return view_out(view_wheel6(view_hue(s.r, s.g, 6.0f)) * (view_strength(s) * s.b), inv);
}

kernel vec4 viewGDIR180(__sample s, vec4 inv) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return view_out(view_wheel4(view_hue(s.r, s.g, 4.0f)) * (0.04f * s.b), inv);
}

kernel vec4 viewTG(__sample s, __sample y, vec4 model, vec4 inv) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    float v = view_tg(y.r, s.b, model);
    return view_out(vec3(v, v, v), inv);
}

kernel vec4 viewTGDIR360(__sample s, __sample y, vec4 model, vec4 inv) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return view_out(view_wheel6(view_hue(s.r, s.g, 6.0f)) * (view_strength(s) * view_tg(y.r, s.b, model)), inv);
}

kernel vec4 viewTGDIR180(__sample s, __sample y, vec4 model, vec4 inv) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return view_out(view_wheel4(view_hue(s.r, s.g, 4.0f)) * (view_strength(s) * view_tg(y.r, s.b, model)), inv);
}

kernel vec4 viewDIR360(__sample s, vec4 inv) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return view_out(view_wheel6(view_hue(s.r, s.g, 6.0f)) * 0.04f, inv);
}

kernel vec4 viewDIR180(__sample s, vec4 inv) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return view_out(view_wheel4(view_hue(s.r, s.g, 4.0f)) * 0.04f, inv);
}

kernel vec4 viewC(__sample s, vec4 inv) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return view_out(view_heat(s.a) * 0.04f, inv);
}

kernel vec4 viewRGB(__sample s, vec4 inv) __attribute__((outputFormat(kFLFormatRGBAh)))
{
    return view_out(vec3(s.r, s.g, s.b), inv);
}
