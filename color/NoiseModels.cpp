#include "color/NoiseModels.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

constexpr double kLongExposure = 30.0;

template <typename T>
T* autoreleased(T* object)
{
    object->autorelease();
    return object;
}

double polynomialValue(const noisePolynomialEntry_s& e, double t)
{
    double tl = std::isnan(t) ? kLongExposure : std::fmin(t, kLongExposure);
    const bool first = tl < e.threshold;
    const double* c = first ? e.coefficients1 : e.coefficients2;
    const double x = (first ? e.scale1 : e.scale2) * tl;
    const double v = c[0] + c[1] * x + c[2] * (x * x) + c[3] * (x * x * x) + c[4] * (x * x * x * x);
    return v >= 0.0 ? v : 0.0;
}

const linearSegment_s& segmentFor(const std::vector<linearSegment_s>& segments, double t)
{
    for (const linearSegment_s& s : segments)
        if (s.threshold > t)
            return s;
    return segments.back();
}

double noiseSegmentValue(const std::vector<linearSegment_s>& segments, double t)
{
    const linearSegment_s& s = segmentFor(segments, t);
    return s.slope * t + s.offset;
}

double blackLevelSegmentValue(const std::vector<linearSegment_s>& segments, double t)
{
    const double last = segments.back().threshold;
    const double tl = std::isnan(t) ? last : std::fmin(t, last);
    const linearSegment_s& s = segmentFor(segments, t);
    return s.slope * tl + s.offset;
}

// Values at ISO s from entries in ascending ISO order: the entry itself at its ISO, below the first
// and above the last; linear interpolation between two entries.
template <typename Entry>
std::vector<double> bracketISO(const std::vector<Entry>& entries, uint32_t s,
                               const std::function<std::vector<double>(const Entry&)>& evaluate)
{
    size_t k = 0;
    while (k < entries.size() && entries[k].iso < s)
        ++k;
    if (k == entries.size())
        return evaluate(entries.back());
    if (entries[k].iso == s || k == 0)
        return evaluate(entries[k]);
    const std::vector<double> lo = evaluate(entries[k - 1]);
    const std::vector<double> hi = evaluate(entries[k]);
    if (lo.size() != hi.size())
        throwTelmoraException();
    const double u = (double(s) - entries[k - 1].iso) / (double(entries[k].iso) - entries[k - 1].iso);
    std::vector<double> r(lo.size());
    for (size_t i = 0; i < lo.size(); ++i)
        r[i] = lo[i] + u * (hi[i] - lo[i]);
    return r;
}

std::vector<double> segmentValues(const isoSegmentEntry_s& e, double t, bool blackLevel)
{
    std::vector<double> v;
    v.reserve(e.channels.size());
    for (const channelSegments_s& c : e.channels)
        v.push_back(blackLevel ? blackLevelSegmentValue(c.segments, t) : noiseSegmentValue(c.segments, t));
    return v;
}

// A table is evaluated by indexing its segments: refuse one that has nothing to index.
void checkSegmentTable(const isoSegmentTable_s& table)
{
    if (table.entries.empty())
        throwTelmoraException();
    for (const isoSegmentEntry_s& e : table.entries)
        for (const channelSegments_s& c : e.channels)
            if (c.segments.empty())
                throwTelmoraException();
}

// Colour of one site of a Bayer 2 x 2 cell (row by row): 1 green, 2 red, 3 blue.
uint32_t bayerColorAtPosition(uint32_t pattern, uint32_t position)
{
    static const struct {
        uint32_t code;
        uint32_t colors[4];
    } kLayouts[] = {{0x94949494, {2, 1, 1, 3}}, {0x61616161, {1, 2, 3, 1}}, {0x49494949, {1, 3, 2, 1}},
                    {0x16161616, {3, 1, 1, 2}}};
    if (position < 4)
        for (const auto& l : kLayouts)
            if (l.code == pattern)
                return l.colors[position];
    throwTelmoraException();
}

} // namespace

// ---- CNoiseModel -----------------------------------------------------------------------------------

CNoiseModel* CNoiseModel::create()
{
    return autoreleased(new CNoiseModel());
}

double CNoiseModel::noise(uint32_t, double) const
{
    throwTelmoraException();
}

std::vector<double> CNoiseModel::channelNoise(uint32_t, double) const
{
    throwTelmoraException();
}

CParameterizedNoiseModel* CParameterizedNoiseModel::create(std::vector<noisePolynomialEntry_s> entries)
{
    auto* m = new CParameterizedNoiseModel();
    auto end = std::find_if(entries.begin(), entries.end(), [](const noisePolynomialEntry_s& e) { return e.iso == 0; });
    entries.erase(end, entries.end());
    m->m_entries = std::move(entries);
    return autoreleased(m);
}

double CParameterizedNoiseModel::noise(uint32_t iso, double t) const
{
    double result = -1.0;
    if (!tableMode) {
        for (const noisePolynomialEntry_s& e : m_entries) {
            if (e.iso == iso) {
                result = polynomialValue(e, t);
                break;
            }
        }
    } else if (!m_entries.empty()) {
        bool found = false;
        bool havePrevious = false;
        uint32_t previousIso = 0;
        double previous = -1.0;
        for (const noisePolynomialEntry_s& e : m_entries) {
            const double v = polynomialValue(e, t);
            if (e.iso == iso) {
                result = v;
                found = true;
                break;
            }
            if (e.iso > iso) {
                if (!havePrevious) {
                    result = v;
                } else {
                    if (double(e.iso) - double(previousIso) < 2.0)
                        throwTelmoraException();
                    result = previous + (double(iso) - previousIso) * (v - previous) / (double(e.iso) - previousIso);
                    if (!(result >= std::fmin(previous, v) && result <= std::fmax(previous, v)))
                        throwTelmoraException();
                }
                found = true;
                break;
            }
            havePrevious = true;
            previousIso = e.iso;
            previous = v;
        }
        if (!found)
            result = previous;
    }
    if (t > kLongExposure)
        result *= t / kLongExposure;
    return result;
}

std::vector<double> CParameterizedNoiseModel::channelNoise(uint32_t iso, double t) const
{
    return std::vector<double>(4, noise(iso, t));
}

CPerChannelNoiseModel* CPerChannelNoiseModel::create(isoSegmentTable_s table)
{
    checkSegmentTable(table);
    auto* m = new CPerChannelNoiseModel();
    m->m_table = std::move(table);
    return autoreleased(m);
}

std::vector<double> CPerChannelNoiseModel::channelNoise(uint32_t iso, double t) const
{
    return bracketISO<isoSegmentEntry_s>(m_table.entries, iso,
                                         [t](const isoSegmentEntry_s& e) { return segmentValues(e, t, false); });
}

double CPerChannelNoiseModel::noise(uint32_t iso, double t) const
{
    double result = -1.0;
    for (double v : channelNoise(iso, t))
        if (v > result)
            result = v;
    return result;
}

CDNGNoiseModel* CDNGNoiseModel::create(const std::vector<double>& profile)
{
    auto* m = new CDNGNoiseModel();
    m->m_hasProfile = true;
    m->m_scale = 1.0;
    m->m_profile = profile;
    return autoreleased(m);
}

CDNGNoiseModel* CDNGNoiseModel::createWithValue(const double* baselineNoise)
{
    auto* m = new CDNGNoiseModel();
    m->m_hasProfile = false;
    m->m_scale = baselineNoise ? *baselineNoise : 1.0;
    return autoreleased(m);
}

double CDNGNoiseModel::noise(uint32_t, double) const
{
    return 0.4;
}

std::vector<double> CDNGNoiseModel::channelNoise(uint32_t, double) const
{
    return std::vector<double>(4, 0.4);
}

// ---- Signal noise ----------------------------------------------------------------------------------

CSignalNoiseModel* CSignalNoiseModel::create(const signalNoiseRecord_s* record)
{
    if (record) {
        const uint32_t n = record->channelCount;
        if (n < 1 || n > 4 || record->entries.empty() || record->prnu.size() != n)
            throwTelmoraException();
        for (const signalNoiseIsoEntry_s& e : record->entries)
            if (e.coefficients.size() != 3 * size_t(n))
                throwTelmoraException();
    }
    auto* m = new CSignalNoiseModel();
    if (record) {
        m->m_hasRecord = true;
        m->m_record = *record;
    }
    return autoreleased(m);
}

void CSignalNoiseModel::signalNoiseModels(uint32_t iso, signalNoiseModel_s out[4], bool* individualQuadratics) const
{
    for (int i = 0; i < 4; ++i)
        out[i] = signalNoiseModel_s{0, 0, 0, 0};
    if (!m_hasRecord)
        return;
    if (individualQuadratics)
        *individualQuadratics = m_record.individualQuadratics;
    const uint32_t n = m_record.channelCount;
    std::vector<double> coefficient[3];
    for (uint32_t which = 0; which < 3; ++which) {
        coefficient[which] = bracketISO<signalNoiseIsoEntry_s>(
            m_record.entries, iso, [n, which](const signalNoiseIsoEntry_s& e) {
                std::vector<double> v(n);
                for (uint32_t c = 0; c < n; ++c)
                    v[c] = e.coefficients[3 * c + which];
                return v;
            });
    }
    for (uint32_t i = 0; i < n; ++i)
        out[i] = signalNoiseModel_s{float(coefficient[0][i]), float(coefficient[1][i]), float(coefficient[2][i]),
                                    float(m_record.prnu[i])};
}

CUncalibratedSignalNoiseModel* CUncalibratedSignalNoiseModel::create(const std::vector<double>& blackLevels,
                                                                     uint32_t cfaPattern, double whiteLevel,
                                                                     double baselineNoise)
{
    auto* m = new CUncalibratedSignalNoiseModel();
    m->m_blackLevels = blackLevels;
    m->m_cfaPattern = cfaPattern;
    m->m_whiteLevel = whiteLevel;
    m->m_baselineNoise = baselineNoise;
    return autoreleased(m);
}

CUncalibratedSignalNoiseModel* CUncalibratedSignalNoiseModel::createForPlanes(const std::vector<double>& blackLevels,
                                                                              double whiteLevel, double baselineNoise)
{
    CUncalibratedSignalNoiseModel* m = create(blackLevels, 0, whiteLevel, baselineNoise);
    m->m_planes = true;
    return m;
}

void CUncalibratedSignalNoiseModel::signalNoiseModels(uint32_t iso, signalNoiseModel_s out[4],
                                                      bool* individualQuadratics) const
{
    for (int i = 0; i < 4; ++i)
        out[i] = signalNoiseModel_s{0, 0, 0, 0};
    if (m_blackLevels.size() < 4)
        throwTelmoraException();

    // Rows of (p0, p1, p2, PRNU) for green, red and blue, single-precision values.
    static const float kRows[3][4] = {
        {-1095.5999755859375f, 0.9110264182090759f, 0.0f, 0.003573999973013997f},
        {-858.8300170898438f, 0.7622789144515991f, 0.0f, 0.00548599986359477f},
        {-961.5399780273438f, 0.8300637006759644f, 0.0f, 0.0047439998015761375f},
    };
    static const double kReference[4] = {1023.9639276249645, 1024.8280549998988, 1023.7900933750063,
                                         1024.0212082500052};

    // An ISO of 0 is one the file did not record: the estimate is made at ISO 100, the ISO its baseline
    // noise stands for, instead of at ln 0 (which would model neither shot nor read noise).
    const double g = std::pow(1.9, std::log(double(iso == 0 ? 100 : iso)) - 5.768320995793772);
    const double s = m_whiteLevel / 12810.0 * g;
    const double m = m_baselineNoise * s;
    for (uint32_t i = 0; i < 4; ++i) {
        const double d = kReference[i] - m_blackLevels[i];
        static const uint32_t kPlaneColors[4] = {2, 1, 3, 3};
        const uint32_t color = m_planes ? kPlaneColors[i] : bayerColorAtPosition(m_cfaPattern, i);
        const float* p = kRows[color - 1];
        const double p0 = p[0], p1 = p[1], p2 = p[2];
        out[i] = signalNoiseModel_s{float((p0 + p1 * d + p2 * d * d) * m), float((p1 + 2 * p2 * d) * m),
                                    float(p2 * m), p[3]};
    }
    if (individualQuadratics)
        *individualQuadratics = false;
}

// ---- Black level -----------------------------------------------------------------------------------

CBlackLevelModel* CBlackLevelModel::create(const isoSegmentTable_s* table)
{
    if (table)
        checkSegmentTable(*table);
    auto* m = new CBlackLevelModel();
    if (table) {
        m->m_hasTable = true;
        m->m_table = *table;
    }
    return autoreleased(m);
}

std::vector<double> CBlackLevelModel::blackLevels(uint32_t iso, double t) const
{
    if (!m_hasTable)
        return {};
    return bracketISO<isoSegmentEntry_s>(m_table.entries, iso,
                                         [t](const isoSegmentEntry_s& e) { return segmentValues(e, t, true); });
}
