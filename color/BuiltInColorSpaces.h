#pragma once
// The shared colour spaces of the system: the working spaces of the filter chain, the linear sRGB space
// of tiles and render contexts, the boost space, a linear gray and the two output spaces. Each is made
// once per process (the five ICC ones from profiles built into the program) and never freed; a getter
// answers it retained once more and autoreleased into the thread's Basekit pool (null when the colour
// layer refused it).

#include <string>

#include "platform/dravik/Dravik.h"

SXColorSpaceRef linearSRGBColorSpace();
SXColorSpaceRef calibratedGrayColorSpace();
SXColorSpaceRef boostRGBColorSpace();
SXColorSpaceRef linearP3D65ColorSpace();
SXColorSpaceRef linearAdobeRGBColorSpace();
SXColorSpaceRef adobeRGB1998ColorSpace();
SXColorSpaceRef p3D65ColorSpace();

enum class BuiltInProfile { LinearSRGB, BoostRGB, LinearP3D65, LinearAdobeRGB, P3D65 };

// The ICC bytes of a built-in profile, made once and kept for the process.
const std::string& builtInProfileData(BuiltInProfile profile);
