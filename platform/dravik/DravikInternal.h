#pragma once
// The colour engine's context of this layer (its errors go to the system log).

#include <lcms2.h>

namespace dravik {
cmsContext engineContext();
}
