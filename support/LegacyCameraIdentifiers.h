#pragma once
// The built-in map from the identifiers that clients keep for a camera (display names and "TMID_"
// identifiers, each optionally followed by " dng") to the camera key of its support record.

#include <cstddef>
#include <map>
#include <string>

using cameraIdentifierMap_s = std::map<std::string, std::string>;

// The table, built on first use and published once (never freed).
const cameraIdentifierMap_s& cameraIdentifierMap();
size_t legacyCameraIdentifierCount();

// The camera key of an identifier; an identifier that is no key is answered unchanged.
std::string legacyCameraIdentifier(const std::string& identifier);
// Whether an identifier stands for DNG files of its camera (from its text alone).
bool isDngCameraIdentifier(const std::string& identifier);
bool hasTwoOrMoreDots(const std::string& text);
