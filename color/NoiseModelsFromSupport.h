#pragma once
// Noise and black-level models from the tables that a camera's support record holds ("blackNoiseModel",
// "blackLevelModel", "signalNoiseModel"). Each answers null when the record holds no model and throws
// CTelmoraException for a table that cannot be evaluated (negative ISOs, channels without segments, a
// signal-noise model without ISO entries).

#include "color/NoiseModels.h"
#include "support/SupportModels.h"

CNoiseModel* createBlackNoiseModel(const blackNoiseModelData_s& data);
CBlackLevelModel* createBlackLevelModel(const blackLevelModelData_s& data);
CSignalNoiseModel* createSignalNoiseModel(const signalNoiseModelData_s& data);
