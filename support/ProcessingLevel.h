#pragma once
// Processing levels ("kalvo"): how much of the per-image processing of the newer methods runs inside the
// filter chain. Index 0..4 for the texts "0", "1", "1.5", "2", "3".

#include <cstdint>

#include "platform/basekit/Values.h"
#include "platform/sorvex/Sorvex.h"

enum : uint32_t {
    kalvoModeOff = 0,
    kalvoModeOn = 1,
    kalvoMode1_5 = 2,
    kalvoMode2 = 3,
    kalvoMode3 = 4,
};


// Any option value (null included) to a level index; never fails, 0 for anything not understood.
uint32_t kalvoLevelFromValue(const bk::Object* value);
// The level text of an index ("0" for anything but 1..4); a constant, never released.
const bk::String* kalvoLevelString(int index);

bool kalvoLevelIs3(uint32_t level);
bool kalvoLevelAtLeast2(uint32_t level);
bool kalvoLevelAtLeast1_5(uint32_t level);
bool kalvoLevelBelow3(uint32_t level);
bool kalvoLevelAtMost1_5(uint32_t level);
bool kalvoLevelAtMost1(uint32_t level);
