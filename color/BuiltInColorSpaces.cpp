#include "color/BuiltInColorSpaces.h"

#include <nettle/md5.h>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

namespace {

// ---- A small writer of display-class matrix/TRC ICC profiles ---------------------------------------

using Sig = uint32_t;

constexpr Sig sig(const char (&s)[5])
{
    return Sig(uint8_t(s[0])) << 24 | Sig(uint8_t(s[1])) << 16 | Sig(uint8_t(s[2])) << 8 | Sig(uint8_t(s[3]));
}

struct Bytes {
    std::string b;
    void u8(uint8_t v) { b.push_back(char(v)); }
    void u16(uint16_t v) { u8(uint8_t(v >> 8)); u8(uint8_t(v)); }
    void u32(uint32_t v) { u16(uint16_t(v >> 16)); u16(uint16_t(v)); }
    void s15f16(double v) { u32(uint32_t(int32_t(std::lround(v * 65536.0)))); }
    void pad4() { while (b.size() % 4) u8(0); }
    void put32(size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            b[at + i] = char(uint8_t(v >> (24 - 8 * i)));
    }
};

struct XYZ {
    double x, y, z;
};

struct Tag {
    Sig signature;
    std::string body; // empty: shares the body of `sharesWith`
    Sig sharesWith = 0;
};

std::string xyzBody(XYZ v)
{
    Bytes t;
    t.u32(sig("XYZ "));
    t.u32(0);
    t.s15f16(v.x);
    t.s15f16(v.y);
    t.s15f16(v.z);
    return t.b;
}

std::string unitGammaCurveBody()
{
    Bytes t;
    t.u32(sig("curv"));
    t.u32(0);
    t.u32(1);
    t.u16(0x0100); // u8Fixed8 gamma 1.0
    return t.b;
}

std::string parametricCurveBody(const double (&params)[5])
{
    Bytes t;
    t.u32(sig("para"));
    t.u32(0);
    t.u16(3); // g, a, b, c, d
    t.u16(0);
    for (double p : params)
        t.s15f16(p);
    return t.b;
}

std::string chadBody(const double (&m)[9])
{
    Bytes t;
    t.u32(sig("sf32"));
    t.u32(0);
    for (double v : m)
        t.s15f16(v);
    return t.b;
}

// Version 2: textDescriptionType / textType; version 4: multiLocalizedUnicodeType.
std::string textBody(Sig type, const std::string& text, bool v4)
{
    Bytes t;
    if (v4) {
        t.u32(sig("mluc"));
        t.u32(0);
        t.u32(1);
        t.u32(12);
        t.u16(uint16_t('e') << 8 | 'n');
        t.u16(uint16_t('U') << 8 | 'S');
        t.u32(uint32_t(text.size() * 2));
        t.u32(28);
        for (char c : text)
            t.u16(uint8_t(c));
        return t.b;
    }
    if (type == sig("desc")) {
        t.u32(sig("desc"));
        t.u32(0);
        t.u32(uint32_t(text.size() + 1));
        t.b += text;
        t.u8(0);
        t.u32(0); // no Unicode description
        t.u32(0);
        t.u16(0); // no ScriptCode description
        t.u8(0);
        t.b.append(67, '\0');
        return t.b;
    }
    t.u32(sig("text"));
    t.u32(0);
    t.b += text;
    t.u8(0);
    return t.b;
}

struct ProfileSpec {
    bool v4;
    uint32_t intent;
    std::vector<Tag> tags;
};

std::string writeProfile(const ProfileSpec& spec)
{
    Bytes p;
    p.u32(0); // size, patched below
    p.u32(0); // preferred engine: none
    p.u32(spec.v4 ? 0x04000000u : 0x02100000u);
    p.u32(sig("mntr"));
    p.u32(sig("RGB "));
    p.u32(sig("XYZ "));
    for (uint16_t v : {2024, 1, 1, 0, 0, 0}) // creation date, fixed so the bytes never change
        p.u16(v);
    p.u32(sig("acsp"));
    p.u32(0); // platform
    p.u32(0); // flags
    p.u32(0); // manufacturer
    p.u32(0); // model
    p.u32(0); // attributes
    p.u32(0);
    p.u32(spec.intent);
    p.s15f16(0.964203);
    p.s15f16(1.0);
    p.s15f16(0.824905);
    p.u32(sig("tlmr")); // creator
    const size_t idOffset = p.b.size();
    p.b.append(16, '\0'); // profile ID
    p.b.append(28, '\0');

    p.u32(uint32_t(spec.tags.size()));
    const size_t table = p.b.size();
    p.b.append(spec.tags.size() * 12, '\0');
    std::vector<std::pair<uint32_t, uint32_t>> places(spec.tags.size());
    for (size_t i = 0; i < spec.tags.size(); ++i) {
        const Tag& tag = spec.tags[i];
        if (tag.body.empty()) {
            for (size_t j = 0; j < i; ++j)
                if (spec.tags[j].signature == tag.sharesWith)
                    places[i] = places[j];
        } else {
            p.pad4();
            places[i] = {uint32_t(p.b.size()), uint32_t(tag.body.size())};
            p.b += tag.body;
        }
        p.put32(table + i * 12, tag.signature);
        p.put32(table + i * 12 + 4, places[i].first);
        p.put32(table + i * 12 + 8, places[i].second);
    }
    p.pad4();
    p.put32(0, uint32_t(p.b.size()));

    if (spec.v4) {
        // MD5 of the profile with flags, intent and ID zeroed.
        std::string copy = p.b;
        for (size_t at : {size_t(44), size_t(64)})
            copy.replace(at, 4, 4, '\0');
        md5_ctx ctx;
        md5_init(&ctx);
        md5_update(&ctx, copy.size(), reinterpret_cast<const uint8_t*>(copy.data()));
        uint8_t digest[MD5_DIGEST_SIZE];
        md5_digest(&ctx, sizeof digest, digest);
        p.b.replace(idOffset, 16, reinterpret_cast<const char*>(digest), 16);
    }
    return p.b;
}

constexpr XYZ kD65MediaWhite = {0.950455, 1.0, 1.089050};
constexpr XYZ kD50MediaWhite = {0.964203, 1.0, 0.824905};
constexpr double kBradfordD65ToD50[9] = {1.047882, 0.022919, -0.050201, 0.029587, 0.990479,
                                         -0.017059, -0.009232, 0.015076, 0.751678};
constexpr double kSRGBCurve[5] = {2.399994, 0.947998, 0.052002, 0.076996, 0.039001};

struct Primaries {
    XYZ r, g, b;
};
constexpr Primaries kSRGB = {{0.436066, 0.222488, 0.013916}, {0.385147, 0.716873, 0.097076},
                             {0.143066, 0.060608, 0.714096}};
constexpr Primaries kBoost = {{0.671280, 0.303284, 0.0}, {0.174591, 0.663788, 0.040695},
                              {0.118332, 0.032928, 0.784195}};
constexpr Primaries kP3 = {{0.515121, 0.241196, -0.001053}, {0.291977, 0.692245, 0.041885},
                           {0.157104, 0.066574, 0.784073}};
constexpr Primaries kAdobe = {{0.609741, 0.311111, 0.019470}, {0.205276, 0.625671, 0.060867},
                              {0.149185, 0.063217, 0.744568}};

constexpr const char* kCopyright = "No copyright, use freely";

// desc, cprt, wtpt, rXYZ, gXYZ, bXYZ, rTRC, [chad,] bTRC, gTRC
ProfileSpec matrixProfile(const char* name, bool v4, uint32_t intent, XYZ white, const Primaries& p,
                          const std::string& curve, bool chad)
{
    ProfileSpec s{v4, intent, {}};
    s.tags.push_back({sig("desc"), textBody(sig("desc"), name, v4)});
    s.tags.push_back({sig("cprt"), textBody(sig("cprt"), kCopyright, v4)});
    s.tags.push_back({sig("wtpt"), xyzBody(white)});
    s.tags.push_back({sig("rXYZ"), xyzBody(p.r)});
    s.tags.push_back({sig("gXYZ"), xyzBody(p.g)});
    s.tags.push_back({sig("bXYZ"), xyzBody(p.b)});
    s.tags.push_back({sig("rTRC"), curve});
    if (chad)
        s.tags.push_back({sig("chad"), chadBody(kBradfordD65ToD50)});
    s.tags.push_back({sig("bTRC"), {}, sig("rTRC")});
    s.tags.push_back({sig("gTRC"), {}, sig("rTRC")});
    return s;
}

// cprt, desc, wtpt, bkpt, rTRC, gTRC, bTRC, rXYZ, gXYZ, bXYZ
ProfileSpec linearAdobeProfile()
{
    ProfileSpec s{false, 0, {}};
    s.tags.push_back({sig("cprt"), textBody(sig("cprt"), kCopyright, false)});
    s.tags.push_back({sig("desc"), textBody(sig("desc"), "Adobe RGB linear", false)});
    s.tags.push_back({sig("wtpt"), xyzBody(kD65MediaWhite)});
    s.tags.push_back({sig("bkpt"), xyzBody({0, 0, 0})});
    s.tags.push_back({sig("rTRC"), unitGammaCurveBody()});
    s.tags.push_back({sig("gTRC"), {}, sig("rTRC")});
    s.tags.push_back({sig("bTRC"), {}, sig("rTRC")});
    s.tags.push_back({sig("rXYZ"), xyzBody(kAdobe.r)});
    s.tags.push_back({sig("gXYZ"), xyzBody(kAdobe.g)});
    s.tags.push_back({sig("bXYZ"), xyzBody(kAdobe.b)});
    return s;
}

std::string makeProfileData(BuiltInProfile profile)
{
    switch (profile) {
    case BuiltInProfile::LinearSRGB:
        return writeProfile(matrixProfile("sRGB Linear", false, 0, kD65MediaWhite, kSRGB, unitGammaCurveBody(), false));
    case BuiltInProfile::BoostRGB:
        return writeProfile(matrixProfile("BoostRGB", false, 1, kD50MediaWhite, kBoost, unitGammaCurveBody(), false));
    case BuiltInProfile::LinearP3D65:
        return writeProfile(matrixProfile("Linear P3 D65", true, 0, kD65MediaWhite, kP3, unitGammaCurveBody(), true));
    case BuiltInProfile::LinearAdobeRGB:
        return writeProfile(linearAdobeProfile());
    case BuiltInProfile::P3D65:
        return writeProfile(matrixProfile("P3 D65", true, 0, kD65MediaWhite, kP3, parametricCurveBody(kSRGBCurve), true));
    }
    return {};
}

// Wraps the built-in bytes without copying; they live as long as the process.
SXColorSpaceRef createFromBuiltInProfile(BuiltInProfile profile)
{
    const std::string& bytes = builtInProfileData(profile);
    bk::Ref<bk::Data> data = bk::Data::createNoCopy(bytes.data(), bytes.size());
    return SXColorSpaceCreateWithICCProfile(data.get());
}

SXColorSpaceRef autoreleasedShared(SXColorSpaceRef space)
{
    if (space) {
        SXColorSpaceRetain(space);
        space->autorelease();
    }
    return space;
}

} // namespace

const std::string& builtInProfileData(BuiltInProfile profile)
{
    static const std::string data[5] = {
        makeProfileData(BuiltInProfile::LinearSRGB), makeProfileData(BuiltInProfile::BoostRGB),
        makeProfileData(BuiltInProfile::LinearP3D65), makeProfileData(BuiltInProfile::LinearAdobeRGB),
        makeProfileData(BuiltInProfile::P3D65)};
    return data[static_cast<int>(profile)];
}

#define TELMORA_SHARED_COLOR_SPACE(getter, creation)     \
    SXColorSpaceRef getter()                             \
    {                                                    \
        static const SXColorSpaceRef space = (creation); \
        return autoreleasedShared(space);                \
    }

namespace {
constexpr double kGrayWhite[3] = {0.9642, 1.0, 0.8249};
}

TELMORA_SHARED_COLOR_SPACE(linearSRGBColorSpace, createFromBuiltInProfile(BuiltInProfile::LinearSRGB))
TELMORA_SHARED_COLOR_SPACE(calibratedGrayColorSpace, SXColorSpaceCreateCalibratedGray(kGrayWhite, nullptr, 1.0))
TELMORA_SHARED_COLOR_SPACE(boostRGBColorSpace, createFromBuiltInProfile(BuiltInProfile::BoostRGB))
TELMORA_SHARED_COLOR_SPACE(linearP3D65ColorSpace, createFromBuiltInProfile(BuiltInProfile::LinearP3D65))
TELMORA_SHARED_COLOR_SPACE(linearAdobeRGBColorSpace, createFromBuiltInProfile(BuiltInProfile::LinearAdobeRGB))
TELMORA_SHARED_COLOR_SPACE(adobeRGB1998ColorSpace, SXColorSpaceCreateWithName(kSXColorSpaceAdobeRGB1998))
TELMORA_SHARED_COLOR_SPACE(p3D65ColorSpace, createFromBuiltInProfile(BuiltInProfile::P3D65))
