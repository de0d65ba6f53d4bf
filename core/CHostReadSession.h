#pragma once
// The host's read session seen through CReadSession, so that streams read a file the host hands over.

#include "core/CReadSession.h"
#include "platform/sorvex/Sorvex.h"

// A new session object (one reference, owned by the caller) that retains the host session until its last
// release; null for null.
CReadSession* createHostReadSession(SXImageReadSessionRef session);
