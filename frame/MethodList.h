#pragma once
// The reconstruction methods a client may ask for when opening files of a camera, before any file is
// opened.

#include "platform/sorvex/Sorvex.h"
#include "platform/sys/Export.h"

// identifier: a camera name, a legacy camera identifier or a camera key, each optionally followed by
// " dng". The method texts, oldest first, with "2.dng" before "2" for a DNG identifier; a new array owned
// by the caller, empty (never null) when the camera is unknown or anything fails.
TELMORA_EXPORT bk::Array* TMCopyMethodsArrayForIdentifier(BKStringRef identifier);
