#pragma once
// Plain tables read from the model and tone-curve keys of a support record. The colour layer builds its
// model objects (parameterized and per-channel noise, black level, signal noise) and the output tone
// curve from them.

#include <array>
#include <cstdint>
#include <vector>

// One record of a parameterized black-noise model: the ISO and 13 parameters.
struct parameterizedNoiseRecord_s {
    int32_t iso = 0;
    std::array<double, 13> parameters{};
};

// One segment of a per-channel table: x threshold, offset, slope.
struct noiseSegment_s {
    double threshold = 0;
    double offset = 0;
    double slope = 0;
};
struct channelNoiseTable_s {
    uint32_t channel = 0;  // counting from 0
    std::vector<noiseSegment_s> segments;
};
struct isoNoiseTable_s {
    int32_t iso = 0;
    std::vector<channelNoiseTable_s> channels;
};
// Layout {ch, entries {ISO, per channel {index, segments}}}.
struct perChannelNoiseTable_s {
    int32_t channelCount = 0;
    std::vector<isoNoiseTable_s> entries;
};

enum class blackNoiseModelLayout_e : uint8_t { none, parameterized, perChannel };

// "blackNoiseModel": layout none means the record holds no model.
struct blackNoiseModelData_s {
    blackNoiseModelLayout_e layout = blackNoiseModelLayout_e::none;
    std::vector<parameterizedNoiseRecord_s> records;  // parameterized: ends with an all-zero record
    perChannelNoiseTable_s table;                     // perChannel
};

// "blackLevelModel": present false means no model (the null object).
struct blackLevelModelData_s {
    bool present = false;
    perChannelNoiseTable_s table;
};

struct signalNoiseEntry_s {
    int32_t iso = 0;
    std::vector<std::array<double, 3>> coefficients;  // (a, b, c) per channel
};
// "signalNoiseModel": present false means no model (the null object).
struct signalNoiseModelData_s {
    bool present = false;
    int32_t channelCount = 0;
    bool individualQuadratics = false;
    std::vector<double> photoResponse;  // one per channel
    std::vector<signalNoiseEntry_s> entries;
};

// "otrc": the eight numbers of an output tone-response curve, in the record's order.
struct toneCurvePoints_s {
    double s0 = 0, y1 = 0, s1 = 0, y2 = 0, s2 = 0, y3 = 0, s3 = 0, s4 = 0;
};
