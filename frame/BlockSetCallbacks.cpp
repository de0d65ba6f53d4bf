#include "frame/BlockSetCallbacks.h"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "core/DictionaryValues.h"
#include "frame/CDynamicTracePluginTimer.h"
#include "platform/fluxel/FLImage.h"
#include "platform/mw/MW.h"
#include "platform/sys/Probes.h"
#include "tiles/CScopedBlockUnlock.h"

const SXImageBlockSetProcs kImageBlockSetProcs = {1, copyImageBlockSetWrapper, releaseImageBlockSetProcCookie};

namespace {

const char* const kInfoPluginKey = "kSorvexInfoHeader_plugin";
const char* const kInfoSessionKey = "kSorvexInfoHeader_session";
const char* const kInfoFilterChainImageKey = "FLImage";

constexpr uint32_t kProviderQueueCount = 4;

struct ProviderQueues {
    q::QueueRef queues[kProviderQueueCount];
    q::QueueRef sync;
    uint32_t next = 0;  // touched only on sync
};

std::once_flag gQueuesOnce;
ProviderQueues* gQueues = nullptr;

}  // namespace

bool blockRequestsAreLocked() {
#ifdef NDEBUG
    return true;
#else
    return std::getenv("TELMORA_IMAGEBLOCKSET_NOLOCK") == nullptr;
#endif
}

bool filterChainImageWrappingEnabled() { return std::getenv("TELMORA_ENABLE_FLIMAGE_WRAPPING") != nullptr; }

int32_t hostCoordinateToInt32(double value) {
    if (!std::isfinite(value)) throwTelmoraException();
    const double rounded = std::round(value);
    if (rounded < -2147483648.0 || rounded > 2147483647.0) throwTelmoraException();
    return int32_t(rounded);
}

bool isUnsupportedBlockRequest(const bk::Dictionary* options) {
    if (!options) return false;
    for (const char* key : {kSXImageBlockFormatRequest, kSXImageBlockSingletonRequest,
                            kSXImageBlockMarkAsReadOnlyRequest, kSXImageBlockBaseAddressAlignmentRequest,
                            kSXImageBlockBytesPerRowAlignmentRequest})
        if (options->get(key)) return true;
    return dictionaryHasKey(options, kSXImageBlockColorSpaceRequest) ||
           dictionaryHasKey(options, kSXImageBlockFormatBGRx8);
}

void createProviderQueues() {
    std::call_once(gQueuesOnce, [] {
        auto* made = new ProviderQueues();  // lives as long as the process
        for (uint32_t i = 0; i < kProviderQueueCount; ++i)
            made->queues[i] = q::createSerialQueue("Provider_Queue_" + std::to_string(i));
        made->sync = q::createSerialQueue("Provider_Queue_Sync");
        gQueues = made;
    });
}

q::QueueRef selectProviderQueue() {
    createProviderQueues();
    q::QueueRef chosen;
    gQueues->sync->sync([&chosen] {
        chosen = gQueues->queues[gQueues->next];
        gQueues->next = (gQueues->next + 1) % kProviderQueueCount;
    });
    if (!chosen) throwTelmoraException();
    return chosen;
}

uint32_t nextProviderQueueIndex() {
    createProviderQueues();
    uint32_t index = 0;
    gQueues->sync->sync([&index] { index = gQueues->next; });
    return index;
}

void CImagePlugin::setImageBlockProc(const imageProviderInfo_s& info, Producer producer) {
    if (!producer || !mPlugin) throwTelmoraException();
    if (!mLock && blockRequestsAreLocked()) {
        mLock = CLock::create();
        mLock->retain();
    }
    // The host may render the filter-chain image itself; it keeps the raw image it renders from. Made
    // before the cookie, so that a failure leaves nothing behind.
    bk::Ref<FLImage> filterChainImage;
    if (!mIsThumbnail && shouldUseRawDataForFullSize()) {
        CRawImage* raw = rawImage();
        if ((raw->effectiveKalvoLevel() == 4 || filterChainImageWrappingEnabled()) && raw->usesFilterChain()) {
            mw::AutoreleasePool platformPool;
            filterChainImage = raw->createFilterChainImage(true);
        }
    }
    // Without a cookie or its dictionary the host would hold an image it can never fill: fail the set-up.
    auto* cookie = static_cast<imageBlockSetCookie_s*>(checkedMalloc(sizeof(imageBlockSetCookie_s)));
    if (!cookie) throwTelmoraException();
    bk::Ref<bk::MutableDictionary> dictionary = bk::MutableDictionary::create(2);
    if (!dictionary) {
        checkedFree(cookie);
        throwTelmoraException();
    }
    // The host handle and the session are not Basekit objects: their addresses stand for them.
    dictionary->setValue(kInfoPluginKey, bk::Number::create(int64_t(reinterpret_cast<intptr_t>(mPlugin))));
    if (mStream && mStream->session())
        dictionary->setValue(kInfoSessionKey,
                             bk::Number::create(int64_t(reinterpret_cast<intptr_t>(mStream->session()))));
    if (filterChainImage) dictionary->setValue(kInfoFilterChainImageKey, filterChainImage.get());
    cookie->infoDictionary = dictionary.detach();
    retain();
    cookie->plugin = this;
    cookie->producer = producer;
    if (mRawImage && mLock) mRawImage->setBlockLock(mLock);
    SXImagePluginSetImageBlockProc(mPlugin, cookie, &kImageBlockSetProcs, info);
}

SXImageBlockSetRef copyImageBlockSetWrapper(void* cookie, SXImageProviderRef provider, SXRect rect, dravik::Size size,
                                            BKDictionaryRef options) {
    sys::probePluginEntry();
    CDynamicTracePluginTimer timer;
    try {
        CScopedAutoreleasePool pool;
        auto* c = static_cast<imageBlockSetCookie_s*>(cookie);
        if (!c || !c->plugin || !c->producer) return nullptr;
        CImagePlugin* plugin = c->plugin;
        CScopedLock lock(plugin->lock());
        if (isUnsupportedBlockRequest(options)) return nullptr;
        const geomRect_t r = makeGeomRect(hostCoordinateToInt32(rect.origin.x), hostCoordinateToInt32(rect.origin.y),
                                          hostCoordinateToInt32(rect.size.width),
                                          hostCoordinateToInt32(rect.size.height));
        const geomSize_t s{hostCoordinateToInt32(size.width), hostCoordinateToInt32(size.height)};
        CRawImage* raw = plugin->isThumbnail() ? nullptr : plugin->rawImage();
        if (raw) raw->methodVersion();
        q::QueueRef queue = selectProviderQueue();
        CImageBlockSet* result = nullptr;
        const CImagePlugin::Producer producer = c->producer;
        // The lock is not held while waiting for the queue: the request running on it may have given the
        // lock up while its engines run, and needs it again to finish.
        CScopedBlockUnlock handedOver(plugin->lock());
        queue->sync([&] {
            CScopedLock inside(plugin->lock());
            try {
                result = (plugin->*producer)(provider, r, s);
            } catch (std::exception* e) {
                delete e;
                result = nullptr;
            } catch (...) {
                result = nullptr;
            }
        });
        if (!result) throwTelmoraException();
        return result->platformBlockSet();
    } catch (std::exception* e) {
        delete e;
    } catch (...) {
    }
    return nullptr;
}

void releaseImageBlockSetProcCookie(void* cookie) {
    sys::probePluginEntry();
    CDynamicTracePluginTimer timer;
    auto* c = static_cast<imageBlockSetCookie_s*>(cookie);
    if (!c) return;
    try {
        CScopedAutoreleasePool pool;
        if (c->plugin) c->plugin->autorelease();
        c->plugin = nullptr;
        bk::release(c->infoDictionary);
        c->infoDictionary = nullptr;
    } catch (std::exception* e) {
        delete e;
    } catch (...) {
    }
    checkedFree(c);
}

void dataProviderReleaseRawImageCallback(void* info, const void*, size_t) {
    sys::probePluginEntry();
    CDynamicTracePluginTimer timer;
    try {
        CScopedAutoreleasePool pool;
        if (info) static_cast<CRawImage*>(info)->autorelease();
    } catch (std::exception* e) {
        delete e;
    } catch (...) {
    }
}
