#pragma once
// The conversation after a set-up: the cookie that keeps the plug-in object alive while the host holds
// the image, the block callback that serialises requests per object and runs them on one of four serial
// provider queues taken in turn, and the cookie's release callback.

#include <cstdint>

#include "frame/CImagePlugin.h"
#include "platform/queues/Queue.h"
#include "platform/sorvex/Sorvex.h"

// 32 bytes as the host receives them.
struct imageBlockSetCookie_s {
    bk::MutableDictionary* infoDictionary;  // owned
    CImagePlugin* plugin;                   // one reference owned
    CImagePlugin::Producer producer;        // null: none
};
static_assert(sizeof(imageBlockSetCookie_s) == 32);

// The callback record handed to the host with each cookie.
extern const SXImageBlockSetProcs kImageBlockSetProcs;

extern "C" {
SXImageBlockSetRef copyImageBlockSetWrapper(void* cookie, SXImageProviderRef provider, SXRect rect, dravik::Size size,
                                            BKDictionaryRef options);
void releaseImageBlockSetProcCookie(void* cookie);
void dataProviderReleaseRawImageCallback(void* info, const void* data, size_t size);
}

// A host coordinate to an integer: rounded to the nearest (halves away from zero) and checked into the
// signed 32-bit range (CTelmoraException otherwise, also for a value that is not finite).
int32_t hostCoordinateToInt32(double value);

// Whether a block request asks for something the plug-in does not serve (another format, a colour
// space, alignments, singletons, read-only marks).
bool isUnsupportedBlockRequest(const bk::Dictionary* options);

// The provider queues, made once: "Provider_Queue_0" .. "Provider_Queue_3" and "Provider_Queue_Sync".
void createProviderQueues();
// On "Provider_Queue_Sync": the next provider queue in turn.
q::QueueRef selectProviderQueue();
// Index of the queue the next selection takes, for tests.
uint32_t nextProviderQueueIndex();

// Whether the info dictionary of the block callbacks carries the filter-chain image under "FLImage" at
// every level, not only at level "3" (TELMORA_ENABLE_FLIMAGE_WRAPPING set).
bool filterChainImageWrappingEnabled();

// Whether block requests of one image are serialised by the object's lock (always, except in debug
// builds with TELMORA_IMAGEBLOCKSET_NOLOCK set).
bool blockRequestsAreLocked();
