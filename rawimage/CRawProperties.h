#pragma once
// The rendering properties of a camera: the support record's "rawProperties" dictionary of short keys,
// answered with their types, defaults and bounds. A key is looked up first in its variant of the method's
// major version ("nrrad_6"), then plainly; a string value is an expression of the support-data language
// whose variables the resolver answers. Nothing is cached.

#include <cstdint>
#include <vector>

#include "color/CMatrix.h"
#include "color/CNoiseCharacterization.h"
#include "color/COutputToneResponseCurve.h"
#include "core/CObject.h"
#include "platform/basekit/Collections.h"
#include "support/Expression.h"

// Keys with plain types: name, default (n is the method number).
#define TELMORA_RAW_FLAGS(X)                                                                                   \
    X(blackReplace, false) X(ab, false) X(linon, false) X(aaen, false) X(nren, false) X(voten, true)            \
    X(seen, true) X(cben, true) X(ben, true) X(noten, n > 0) X(bden, true) X(cacen, false) X(msen, true)        \
    X(fscnren, false) X(processAllV4, false) X(usePreKalvoFilters, false) X(gpuen, false)

// Numbers: name, default, lowest, highest (unbounded where both are infinite).
#define TELMORA_RAW_NUMBERS(X)                                                                                 \
    X(whiteRN, 1.0, kNoBound, kNoBound) X(btpnt, 0.08, 0.0, 0.2) X(btwid, 0.12, 0.0, 0.3)                     \
    X(blamt, n == 1 ? 1.0 : 0.0, kNoBound, kNoBound) X(bsamt, n < 5 ? 1.0 : 0.9, kNoBound, kNoBound)           \
    X(bphamt, n < 4 ? 0.5 : 0.0, kNoBound, kNoBound) X(bamt, 1.0, kNoBound, kNoBound)                          \
    X(huemagry, 0.0, kNoBound, kNoBound) X(huemagyg, 0.0, kNoBound, kNoBound)                                  \
    X(huemaggc, 0.0, kNoBound, kNoBound) X(huemagcb, 0.0, kNoBound, kNoBound)                                  \
    X(huemagbm, 0.0, kNoBound, kNoBound) X(gscrc, 0.0, -1.0, 1.0) X(gscgc, 0.0, -1.0, 1.0)                     \
    X(gscbc, 0.0, -1.0, 1.0) X(aaamt, 0.0, kNoBound, kNoBound) X(aafs, 1.0, kNoBound, kNoBound)                \
    X(aagbs, 0.0, kNoBound, kNoBound) X(aapnt, 1.0, kNoBound, kNoBound) X(speth, 1.0, kNoBound, kNoBound)      \
    X(nrrad, 2.67, 0.0, 5.0) X(nrslo, 26.15, 0.3, 200.0) X(esrad, 2.2, 1.2, 2.3)                               \
    X(esint, 0.0, kNoBound, kNoBound) X(esalm, 400.0, kNoBound, kNoBound) X(esein, 0.0, kNoBound, kNoBound)    \
    X(eseth, 0.0, 0.0, 5.0) X(esmsf, n == 0 ? 0.0 : 1.5, 0.0, 5.0) X(esnf, 3.0, 0.0, 10.0)                     \
    X(cbrad, n == 0 ? 3.0 : n == 1 ? 2.0 : 4.0, kNoBound, kNoBound) X(cbetlo, 0.00145, kNoBound, kNoBound)     \
    X(cbethi, 0.004, kNoBound, kNoBound) X(cbet2lo, 0.0031, kNoBound, kNoBound)                                \
    X(cbet2hi, 0.027, kNoBound, kNoBound) X(cbrad2, 4.0, kNoBound, kNoBound)                                   \
    X(cbnf, n < 2 ? 1.5 : 2.0, 1.0, 10.0) X(cbenf, 24.0, kNoBound, kNoBound) X(scal1, 0.27, 0.0, 0.75)         \
    X(scal2, 0.27, 0.0, 0.75) X(sdpnt, 0.0025, 0.0, 0.02) X(sdwid, 0.0025, 0.0, 0.02)                          \
    X(sdamt, n == 0 ? 0.0 : n <= 3 ? 1.0 : 0.0, kNoBound, kNoBound) X(notmn, 0.15, kNoBound, kNoBound)         \
    X(notmx, 0.43, kNoBound, kNoBound) X(nek1, 0.0883, kNoBound, kNoBound) X(nek2, 0.000028, kNoBound, kNoBound) \
    X(nek3, 4.31e-8, kNoBound, kNoBound) X(nek4, 0.8725, kNoBound, kNoBound) X(nek5, 0.00017, kNoBound, kNoBound) \
    X(nek6, 6.9973e-6, kNoBound, kNoBound) X(spt1, 400.0, kNoBound, kNoBound) X(spt2, 2.0, kNoBound, kNoBound)  \
    X(spt3, 0.0, kNoBound, kNoBound) X(bexp, 0.0, kNoBound, kNoBound) X(pshrpn, 0.0, 0.0, 5.0)                 \
    X(plnr, 0.0, 0.0, 1.0) X(cacpo, 0.0, kNoBound, kNoBound) X(cacrs, 0.0, kNoBound, kNoBound)                 \
    X(cacbs, 0.0, kNoBound, kNoBound) X(gresc, 0.0, kNoBound, kNoBound) X(shdb, 3.0, kNoBound, kNoBound)       \
    X(pbnf, 3.1623, kNoBound, kNoBound) X(lnramt, 0.0, 0.0, 1.3) X(cnramt, 0.5, 0.0, 1.0)                      \
    X(nrsamt, 0.5, 0.0, 1.0) X(nrsth, 0.0, -2.0, 2.0) X(nrcamt, 0.0, 0.0, 1.0) X(nrdamt, 0.0, 0.0, 4.0)        \
    X(cnacc, 0.000734, kNoBound, kNoBound) X(cnadc, 0.01351, kNoBound, kNoBound)                               \
    X(cnaec, 0.0, kNoBound, kNoBound) X(cnbcc, 0.0001128, kNoBound, kNoBound)                                  \
    X(cnbdc, -0.06729, kNoBound, kNoBound) X(cnbec, -5.241, kNoBound, kNoBound) X(hbf, 0.0, kNoBound, kNoBound) \
    X(hnacc, 0.0, kNoBound, kNoBound) X(hnadc, 0.0, kNoBound, kNoBound) X(hnaec, 0.0, kNoBound, kNoBound)      \
    X(hnbcc, 0.0, kNoBound, kNoBound) X(hnbdc, 0.0, kNoBound, kNoBound) X(hnbec, 0.0, kNoBound, kNoBound)      \
    X(h2nacc, 0.0, kNoBound, kNoBound) X(h2nadc, 0.0, kNoBound, kNoBound) X(h2naec, 0.0, kNoBound, kNoBound)   \
    X(h2nbcc, 0.0, kNoBound, kNoBound) X(h2nbdc, 0.0, kNoBound, kNoBound) X(h2nbec, 0.0, kNoBound, kNoBound)

// 16-bit numbers (clamped to 0 .. 65535): name, default.
#define TELMORA_RAW_UINT16(X)                                                                                  \
    X(white, 4095) X(neknd, 0) X(cnat, 0) X(cnbt, 1) X(isopn, 0) X(hnat, 0)

// Kinds of 0 or 1 (any non-zero number is 1): name, default.
#define TELMORA_RAW_KINDS(X) X(bknd, n > 0 ? 1 : 0) X(nrknd, n > 0 ? 1 : 0) X(vknd, n > 0 ? 1 : 0) X(cbknd, n > 0 ? 1 : 0)

// Lists of numbers, empty by default.
#define TELMORA_RAW_LISTS(X) X(premul) X(ccref) X(isoab)

class CRawProperties final : public CObject {
public:
    static constexpr double kNoBound = __builtin_inf();

    // Autoreleased, over a copy of the dictionary (an empty one for null).
    static CRawProperties* create(const bk::Dictionary* dictionary);
    // The variables of the expressions; null removes them (every getter then throws).
    void setResolverBlock(VariableResolver resolver);

    // The resolver's "methodNumber"; CTelmoraException without a resolver or for a non-number.
    int16_t methodNumber() const;

#define TELMORA_DECLARE(name, ...) bool name() const;
    TELMORA_RAW_FLAGS(TELMORA_DECLARE)
#undef TELMORA_DECLARE
#define TELMORA_DECLARE(name, ...) double name() const;
    TELMORA_RAW_NUMBERS(TELMORA_DECLARE)
#undef TELMORA_DECLARE
#define TELMORA_DECLARE(name, ...) uint16_t name() const;
    TELMORA_RAW_UINT16(TELMORA_DECLARE)
#undef TELMORA_DECLARE
#define TELMORA_DECLARE(name, ...) uint32_t name() const;
    TELMORA_RAW_KINDS(TELMORA_DECLARE)
#undef TELMORA_DECLARE
#define TELMORA_DECLARE(name) std::vector<double> name() const;
    TELMORA_RAW_LISTS(TELMORA_DECLARE)
#undef TELMORA_DECLARE

    // "black" in all four levels, then "black0" .. "black3" for single ones.
    std::vector<uint16_t> black() const;
    // "max" (4095) in all four; "max0" replaces the first, and only with it are "max1" .. "max3" read.
    std::vector<uint16_t> max() const;
    // TELMORA_M1 / TELMORA_M2 first (a 3 x 3 matrix in braces), else the key, else the identity.
    CMatrix m1() const;
    CMatrix m2() const;
    CMatrix fm1() const;
    CMatrix fm2() const;
    // Nine numbers: that matrix; a single number s: the identity times s; else the identity.
    CMatrix mc() const;
    // Three or four numbers on a diagonal; else the empty matrix.
    CMatrix c() const;
    // False above method number 6 without reading the key.
    bool hren() const;
    // A number read as a flag (a boolean does not count).
    bool speen() const;
    // 0 .. 2, by default the method number.
    uint32_t hrknd() const;
    uint32_t spknd() const;
    // Values above 40000 give 40000; values outside the unsigned 32-bit range are ignored.
    uint32_t gbs() const;
    // TELMORA_HUEMAG_MR / MS_AMT first ("%lf", 0.0 when it does not parse).
    double huemagmr() const;
    double msam() const;
    // Type keys that default to the one read before them.
    uint16_t hnbt() const;
    uint16_t h2nat() const;
    uint16_t h2nbt() const;
    // A new curve with the method's defaults; an array of eight numbers replaces them.
    COutputToneResponseCurve* otrc() const;
    // The isoab table, the highlight polynomials or the plain polynomials (autoreleased); null for an
    // isoab list that is no whole number of triples.
    CNoiseCharacterization* noiseCharacterization() const;

    // The value of key after the variant and expression rules, or null.
    bk::Ref<bk::Object> valueForKey(const char* key) const;

private:
    CRawProperties() = default;
    ~CRawProperties() override = default;

    bool numberValue(const char* key, double& out) const;
    bool integerValue(const char* key, int64_t& out) const;
    bool listValue(const char* key, std::vector<double>& out) const;
    CMatrix matrixValue(const char* key) const;
    uint16_t uint16Value(const char* key, uint16_t fallback) const;

    bk::Ref<bk::MutableDictionary> mDictionary;
    VariableResolver mResolver;
};
