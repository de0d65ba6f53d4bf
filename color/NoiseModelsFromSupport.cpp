#include "color/NoiseModelsFromSupport.h"

namespace {

uint32_t isoFrom(int32_t iso)
{
    if (iso < 0)
        throwTelmoraException();
    return uint32_t(iso);
}

isoSegmentTable_s segmentTable(const perChannelNoiseTable_s& in)
{
    isoSegmentTable_s table{isoFrom(in.channelCount), {}};
    for (const isoNoiseTable_s& e : in.entries) {
        isoSegmentEntry_s entry{isoFrom(e.iso), {}};
        for (const channelNoiseTable_s& c : e.channels) {
            channelSegments_s channel{c.channel, {}};
            for (const noiseSegment_s& s : c.segments)
                channel.segments.push_back({s.threshold, s.offset, s.slope});
            entry.channels.push_back(std::move(channel));
        }
        table.entries.push_back(std::move(entry));
    }
    return table;
}

} // namespace

CNoiseModel* createBlackNoiseModel(const blackNoiseModelData_s& data)
{
    switch (data.layout) {
    case blackNoiseModelLayout_e::none:
        return nullptr;
    case blackNoiseModelLayout_e::parameterized: {
        std::vector<noisePolynomialEntry_s> entries;
        for (const parameterizedNoiseRecord_s& r : data.records) {
            const auto& p = r.parameters; // threshold, scale1, coefficients1[5], scale2, coefficients2[5]
            entries.push_back({isoFrom(r.iso), p[0], p[1], {p[2], p[3], p[4], p[5], p[6]}, p[7],
                               {p[8], p[9], p[10], p[11], p[12]}});
        }
        return CParameterizedNoiseModel::create(std::move(entries));
    }
    case blackNoiseModelLayout_e::perChannel:
        return CPerChannelNoiseModel::create(segmentTable(data.table));
    }
    return nullptr;
}

CBlackLevelModel* createBlackLevelModel(const blackLevelModelData_s& data)
{
    if (!data.present)
        return nullptr;
    const isoSegmentTable_s table = segmentTable(data.table);
    return CBlackLevelModel::create(&table);
}

CSignalNoiseModel* createSignalNoiseModel(const signalNoiseModelData_s& data)
{
    if (!data.present)
        return nullptr;
    signalNoiseRecord_s record{isoFrom(data.channelCount), data.individualQuadratics, data.photoResponse, {}};
    for (const signalNoiseEntry_s& e : data.entries) {
        signalNoiseIsoEntry_s entry{isoFrom(e.iso), {}};
        for (const auto& abc : e.coefficients)
            entry.coefficients.insert(entry.coefficients.end(), abc.begin(), abc.end());
        record.entries.push_back(std::move(entry));
    }
    return CSignalNoiseModel::create(&record);
}
