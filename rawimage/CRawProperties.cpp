#include "rawimage/CRawProperties.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/CMethod.h"

namespace {

const char* const kToneCurveVariants[] = {"otrc_2", "otrc_3", "otrc_4", "otrc_5", "otrc_6", "otrc_7", "otrc_8"};
const double kToneCurveVariant[] = {0.799, 0.195, 2.57, 0.429, 1.987, 0.805, 0.758, 0.145};

double bounded(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// A 3 x 3 matrix in the environment variable, or false.
bool environmentMatrix(const char* name, CMatrix& out) {
    const char* text = std::getenv(name);
    if (!text) return false;
    double m[9];
    if (std::sscanf(text, "{ { %lg , %lg , %lg } , { %lg , %lg , %lg } , { %lg , %lg , %lg } }", &m[0], &m[1], &m[2],
                    &m[3], &m[4], &m[5], &m[6], &m[7], &m[8]) != 9)
        return false;
    out = CMatrix(3, 3);
    for (uint32_t i = 0; i < 9; ++i) out[i / 3][i % 3] = m[i];
    return true;
}

// The environment variable's number ("%lf", 0.0 when it does not parse), or false when it is not set.
bool environmentNumber(const char* name, double& out) {
    const char* text = std::getenv(name);
    if (!text) return false;
    if (std::sscanf(text, "%lf", &out) != 1) out = 0.0;
    return true;
}

}  // namespace

CRawProperties* CRawProperties::create(const bk::Dictionary* dictionary) {
    auto* p = new CRawProperties();
    p->mDictionary = dictionary ? dictionary->mutableCopy() : bk::MutableDictionary::create();
    // The newer tone-curve defaults stand for every method from number 2 on. They are added once here, so
    // that reading never changes the dictionary (readers may run on several threads).
    bk::Ref<bk::Array> variant = nullptr;
    for (const char* key : kToneCurveVariants) {
        if (p->mDictionary->get(key)) continue;
        if (!variant) {
            std::vector<bk::Ref<bk::Object>> values;
            for (double v : kToneCurveVariant) values.push_back(bk::Number::create(v));
            variant = bk::Array::create(values);
        }
        p->mDictionary->setValue(key, variant.get());
    }
    p->autorelease();
    return p;
}

void CRawProperties::setResolverBlock(VariableResolver resolver) { mResolver = std::move(resolver); }

int16_t CRawProperties::methodNumber() const {
    if (!mResolver) throwTelmoraException();
    bk::Ref<bk::String> name = bk::String::create("methodNumber");
    bk::Ref<bk::Object> value = mResolver(name.get());
    bk::Number* n = bk::as<bk::Number>(value.get());
    if (!n) throwTelmoraException();
    return static_cast<int16_t>(std::clamp<int64_t>(n->int64Value(), INT16_MIN, INT16_MAX));
}

bk::Ref<bk::Object> CRawProperties::valueForKey(const char* key) const {
    const int n = methodNumber();
    bk::Object* found = nullptr;
    if (n >= 0 && n <= 9) {
        const std::string variant = std::string(key) + "_" + std::to_string(methodMajorVersion(n));
        found = mDictionary->get(variant);
    }
    if (!found) found = mDictionary->get(key);
    bk::String* text = bk::as<bk::String>(found);
    if (!text) return bk::Ref<bk::Object>::retain(found);
    const VariableResolver& resolver = mResolver;
    bk::Ref<bk::Object> value = evaluateExpression(
        [&resolver](const char* name) -> bk::Ref<bk::Object> {
            if (bk::Object* constant = expressionConstants()->get(name)) return bk::Ref<bk::Object>::retain(constant);
            bk::Ref<bk::String> s = bk::String::create(name);
            return resolver(s.get());
        },
        text->utf8().c_str());
    if (bk::Error* error = bk::as<bk::Error>(value.get())) {
        std::fprintf(stderr, "%s\n", error->localizedDescription().c_str());
        throwTelmoraException();
    }
    if (!value) throwTelmoraException();
    return value;
}

bool CRawProperties::numberValue(const char* key, double& out) const {
    bk::Ref<bk::Object> v = valueForKey(key);
    bk::Number* n = bk::as<bk::Number>(v.get());
    if (!n) return false;
    out = n->doubleValue();
    return true;
}

bool CRawProperties::integerValue(const char* key, int64_t& out) const {
    bk::Ref<bk::Object> v = valueForKey(key);
    bk::Number* n = bk::as<bk::Number>(v.get());
    if (!n) return false;
    out = n->int64Value();
    return true;
}

uint16_t CRawProperties::uint16Value(const char* key, uint16_t fallback) const {
    int64_t v;
    if (!integerValue(key, v)) return fallback;
    return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65535));
}

bool CRawProperties::listValue(const char* key, std::vector<double>& out) const {
    bk::Ref<bk::Object> v = valueForKey(key);
    bk::Array* array = bk::as<bk::Array>(v.get());
    if (!array) return false;
    std::vector<double> values;
    for (size_t i = 0; i < array->count(); ++i) {
        bk::Number* n = array->atAs<bk::Number>(i);
        if (!n) return false;
        values.push_back(n->doubleValue());
    }
    out = std::move(values);
    return true;
}

// n numbers as n / 3 rows of 3; the empty matrix when absent or not all numbers.
CMatrix CRawProperties::matrixValue(const char* key) const {
    std::vector<double> v;
    if (!listValue(key, v) || v.empty()) return CMatrix();
    if (v.size() % 3 != 0) throwTelmoraException();
    CMatrix m(uint32_t(v.size() / 3), 3);
    for (size_t i = 0; i < v.size(); ++i) m[uint32_t(i / 3)][uint32_t(i % 3)] = v[i];
    return m;
}

#define TELMORA_DEFINE(name, fallback)                                          \
    bool CRawProperties::name() const {                                         \
        [[maybe_unused]] const int n = methodNumber();                          \
        bk::Ref<bk::Object> v = valueForKey(#name);                             \
        bk::Boolean* b = bk::as<bk::Boolean>(v.get());                          \
        return b ? b->value() : bool(fallback);                                 \
    }
TELMORA_RAW_FLAGS(TELMORA_DEFINE)
#undef TELMORA_DEFINE

#define TELMORA_DEFINE(name, fallback, lo, hi)                                  \
    double CRawProperties::name() const {                                       \
        [[maybe_unused]] const int n = methodNumber();                          \
        double v;                                                               \
        if (!numberValue(#name, v)) return fallback;                            \
        return bounded(v, lo == kNoBound ? -kNoBound : lo, hi);                 \
    }
TELMORA_RAW_NUMBERS(TELMORA_DEFINE)
#undef TELMORA_DEFINE

#define TELMORA_DEFINE(name, fallback) \
    uint16_t CRawProperties::name() const { return uint16Value(#name, fallback); }
TELMORA_RAW_UINT16(TELMORA_DEFINE)
#undef TELMORA_DEFINE

#define TELMORA_DEFINE(name, fallback)                                          \
    uint32_t CRawProperties::name() const {                                     \
        const int n = methodNumber();                                           \
        int64_t v;                                                              \
        if (!integerValue(#name, v)) return fallback;                           \
        return v != 0 ? 1 : 0;                                                  \
    }
TELMORA_RAW_KINDS(TELMORA_DEFINE)
#undef TELMORA_DEFINE

#define TELMORA_DEFINE(name)                                                    \
    std::vector<double> CRawProperties::name() const {                          \
        std::vector<double> v;                                                  \
        listValue(#name, v);                                                    \
        return v;                                                               \
    }
TELMORA_RAW_LISTS(TELMORA_DEFINE)
#undef TELMORA_DEFINE

std::vector<uint16_t> CRawProperties::black() const {
    std::vector<uint16_t> levels(4, uint16Value("black", 0));
    const char* keys[] = {"black0", "black1", "black2", "black3"};
    for (size_t i = 0; i < 4; ++i) levels[i] = uint16Value(keys[i], levels[i]);
    return levels;
}

std::vector<uint16_t> CRawProperties::max() const {
    std::vector<uint16_t> levels(4, uint16Value("max", 4095));
    int64_t first;
    if (!integerValue("max0", first)) return levels;
    levels[0] = static_cast<uint16_t>(std::clamp<int64_t>(first, 0, 65535));
    const char* keys[] = {"max1", "max2", "max3"};
    for (size_t i = 0; i < 3; ++i) levels[i + 1] = uint16Value(keys[i], levels[i + 1]);
    return levels;
}

CMatrix CRawProperties::m1() const {
    CMatrix m;
    if (environmentMatrix("TELMORA_M1", m)) return m;
    m = matrixValue("m1");
    return m.isPresent() ? m : CMatrix::identity(3);
}

CMatrix CRawProperties::m2() const {
    CMatrix m;
    if (environmentMatrix("TELMORA_M2", m)) return m;
    m = matrixValue("m2");
    return m.isPresent() ? m : CMatrix::identity(3);
}

CMatrix CRawProperties::fm1() const { return matrixValue("fm1"); }
CMatrix CRawProperties::fm2() const { return matrixValue("fm2"); }

CMatrix CRawProperties::mc() const {
    bk::Ref<bk::Object> v = valueForKey("mc");
    CMatrix m = CMatrix::identity(3);
    if (bk::Number* s = bk::as<bk::Number>(v.get())) {
        for (uint32_t i = 0; i < 3; ++i) m[i][i] = s->doubleValue();
        return m;
    }
    std::vector<double> values;
    if (!listValue("mc", values)) return m;
    if (values.size() == 1) {
        for (uint32_t i = 0; i < 3; ++i) m[i][i] = values[0];
    } else if (values.size() == 9) {
        for (uint32_t i = 0; i < 9; ++i) m[i / 3][i % 3] = values[i];
    }
    return m;
}

CMatrix CRawProperties::c() const {
    std::vector<double> values;
    if (!listValue("c", values) || (values.size() != 3 && values.size() != 4)) return CMatrix();
    return CMatrix::diagonal(values);
}

bool CRawProperties::hren() const {
    if (methodNumber() > 6) return false;
    bk::Ref<bk::Object> v = valueForKey("hren");
    bk::Boolean* b = bk::as<bk::Boolean>(v.get());
    return b ? b->value() : true;
}

bool CRawProperties::speen() const {
    int64_t v;
    if (!integerValue("speen", v)) return false;
    return std::clamp<int64_t>(v, 0, 65535) != 0;
}

uint32_t CRawProperties::hrknd() const {
    const int n = methodNumber();
    int64_t v;
    if (!integerValue("hrknd", v)) v = n;
    return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, 2));
}

uint32_t CRawProperties::spknd() const {
    const int n = methodNumber();
    int64_t v;
    if (!integerValue("spknd", v)) return n == 0 ? 0 : 3;
    static const uint32_t kinds[] = {0, 1, 2, 3, 4, 3, 3, 3, 3, 9};
    const int16_t stored = static_cast<int16_t>(v);
    return stored >= 0 && stored <= 9 ? kinds[stored] : 3;
}

uint32_t CRawProperties::gbs() const {
    int64_t v;
    if (!integerValue("gbs", v) || v < 0 || v > int64_t(UINT32_MAX)) return 0;
    return static_cast<uint32_t>(std::min<int64_t>(v, 40000));
}

double CRawProperties::huemagmr() const {
    double v;
    if (environmentNumber("TELMORA_HUEMAG_MR", v)) return v;
    return numberValue("huemagmr", v) ? v : 0.0;
}

double CRawProperties::msam() const {
    double v;
    if (environmentNumber("MS_AMT", v)) return v;
    return numberValue("msam", v) ? v : 0.0;
}

uint16_t CRawProperties::hnbt() const { return uint16Value("hnbt", hnat()); }
uint16_t CRawProperties::h2nat() const { return uint16Value("h2nat", hnbt()); }
uint16_t CRawProperties::h2nbt() const { return uint16Value("h2nbt", h2nat()); }

COutputToneResponseCurve* CRawProperties::otrc() const {
    const int n = methodNumber();
    COutputToneResponseCurve* curve = COutputToneResponseCurve::create();
    if (n > 1) {
        curve->s0 = 0.799, curve->s1 = 2.57, curve->y1 = 0.195, curve->s2 = 1.987;
        curve->y2 = 0.429, curve->s3 = 0.758, curve->y3 = 0.805, curve->s4 = 0.145;
    } else {
        curve->s0 = 0.5468, curve->s1 = 1.2325, curve->y1 = 0.0993, curve->s2 = 1.0505;
        curve->y2 = 0.2287, curve->s3 = 0.972, curve->y3 = 0.5297, curve->s4 = 0.917;
    }
    bk::Ref<bk::Object> v = valueForKey("otrc");
    bk::Array* array = bk::as<bk::Array>(v.get());
    if (!array || array->count() != 8) return curve;
    double* fields[] = {&curve->s0, &curve->y1, &curve->s1, &curve->y2, &curve->s2, &curve->y3, &curve->s3, &curve->s4};
    for (size_t i = 0; i < 8; ++i)
        if (bk::Number* num = array->atAs<bk::Number>(i)) *fields[i] = double(float(num->doubleValue()));
    return curve;
}

CNoiseCharacterization* CRawProperties::noiseCharacterization() const {
    std::vector<double> table;
    if (listValue("isoab", table)) {
        if (table.size() < 3 || table.size() % 3 != 0) return nullptr;
        CISOTableNoiseCharacterization* result = CISOTableNoiseCharacterization::create();
        for (size_t i = 0; i < table.size(); i += 3) {
            const double iso = std::trunc(table[i]);
            result->setEntry(static_cast<uint32_t>(std::clamp(iso, 0.0, 4294967295.0)), table[i + 1], table[i + 2]);
        }
        return result;
    }
    const noisePolynomialGroup_s a{cnat(), cnacc(), cnadc(), cnaec()};
    const noisePolynomialGroup_s b{cnbt(), cnbcc(), cnbdc(), cnbec()};
    const uint32_t pin = isopn();
    int64_t present;
    if (integerValue("hnat", present)) {
        const noisePolynomialGroup_s ha{hnat(), hnacc(), hnadc(), hnaec()};
        const noisePolynomialGroup_s hb{hnbt(), hnbcc(), hnbdc(), hnbec()};
        const noisePolynomialGroup_s h2a{h2nat(), h2nacc(), h2nadc(), h2naec()};
        const noisePolynomialGroup_s h2b{h2nbt(), h2nbcc(), h2nbdc(), h2nbec()};
        return CISOPolyHighlighNoiseCharacterization::create(a, b, pin, ha, hb, h2a, h2b, hbf());
    }
    return CISOPolyNoiseCharacterization::create(a, b, pin);
}
