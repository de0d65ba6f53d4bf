#include "platform/fluxel/FLColorSpace.h"

FLColorSpaceModel flPlatformColorSpaceModel(FLColorSpaceRef) { return {}; }

FLColorSpaceRef flDefaultWorkingColorSpace() { return nullptr; }
