#include "diagnostics/UsageLog.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include "core/BasekitConversions.h"
#include "core/DictionaryValues.h"
#include "core/HostFacts.h"
#include "platform/basekit/Collections.h"
#include "platform/queues/Queue.h"
#include "platform/sorvex/PropertyKeys.h"
#include "platform/sorvex/Sorvex.h"
#include "platform/sys/Log.h"
#include "support/CTelmoraSupport.h"

const char* const kUsageLogExcludedSerialNumber = "0930403826";

namespace {

constexpr const char* kDomainPrefix = "org.telmora";
constexpr size_t kMaximumLoggedKeys = 500;
constexpr int kUsageLevel = 5;

struct usageLogBlock_s {
    std::string cameraKey, make, model, cameraModel, serialNumber;
    uint32_t processingVersion = 0;
    uint8_t supported = 0;
    uint8_t isNewestMethod = 0;
};

q::QueueRef createUsageLogQueue() { return q::createSerialQueue("org.telmora.usage-log"); }

// Made once and never released: jobs may still be queued when the process ends.
q::Queue* usageLogQueue() {
    static std::once_flag once;
    static q::QueueRef* queue = nullptr;
    std::call_once(once, [] { queue = new q::QueueRef(createUsageLogQueue()); });
    return queue->get();
}

// Touched only by logging jobs, which the serial queue runs one at a time.
std::set<std::string>* gLoggedKeys = nullptr;

std::string signatureKey(const char* suffix) { return std::string(kDomainPrefix) + ".message." + suffix; }

void sendOpenMessage(bool supported, const std::string& make, const std::string& model,
                     const std::string& signature) {
    sys::sendUsageMessage(std::string(kDomainPrefix) + (supported ? ".Telmora.OpenSupported" : ".Telmora.OpenUnsupported"),
                          kUsageLevel,
                          {{"Message", supported ? "Open supported Raw image." : "Open unsupported Raw image."},
                           {signatureKey("signature"), make},
                           {signatureKey("signature2"), model},
                           {signatureKey("signature3"), signature}});
}

void logRawImageOpenBlock(const usageLogBlock_s& b) {
    try {
        if (!gLoggedKeys) gLoggedKeys = new std::set<std::string>();
        if (gLoggedKeys->size() >= kMaximumLoggedKeys) return;
        if (!gLoggedKeys->insert(b.cameraKey).second) return;
        const std::string make = normaliseUsageMake(b.make), model = normaliseUsageModel(b.model);
        const std::string signature = usageSignatureForKey(b.cameraKey);
        if (isExcludedFromUsageLog(b.make, b.model, b.cameraKey, b.cameraModel, b.serialNumber)) return;
        sendOpenMessage(b.supported != 0, make, model, signature);
        if (!b.supported) return;
        CClientBundle* host = CClientBundle::shared();
        if (!host || !(host->isHostAppC() || host->isHostAppA() || host->isHostAppB())) return;
        char version[32];
        std::snprintf(version, sizeof version, "%d", int32_t(b.processingVersion));
        sys::sendUsageMessage(std::string(kDomainPrefix) + ".Telmora.ProcessingVersion", kUsageLevel,
                              {{"Message", "Raw Processing Version"},
                               {signatureKey("signature"), version},
                               {signatureKey("signature2"), b.isNewestMethod ? "1" : "0"}});
    } catch (...) {
        // Usage messages never change what the plug-in does.
    }
}

std::string serialNumberOf(const bk::Dictionary* properties) {
    if (!properties) return {};
    bk::Ref<bk::String> auxKey = bk::String::create(kSXImagePropertyExifAuxDictionary);
    const bk::Dictionary* aux = subDictionaryForKey(properties, auxKey.get(), false);
    if (!aux) return {};
    const bk::String* serial = dictionaryStringValue(aux, kSXImagePropertyExifAuxSerialNumber);
    return serial ? stringFromBKString(serial) : std::string();
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

void logRawImageOpen(uint32_t supported, const std::string& make, const std::string& model,
                     const std::string& cameraKey, const std::string& cameraModel, const bk::Dictionary* properties,
                     uint32_t processingVersion, bool isNewestMethod) {
    // Nothing here may fail the open that reports it.
    try {
        q::Queue* queue = usageLogQueue();
        if (!queue) return;
        auto block = std::make_shared<usageLogBlock_s>();
        block->cameraKey = cameraKey;
        block->make = make;
        block->model = model;
        block->cameraModel = cameraModel;
        block->serialNumber = serialNumberOf(properties);
        block->processingVersion = processingVersion;
        block->supported = supported ? 1 : 0;
        block->isNewestMethod = isNewestMethod ? 1 : 0;
        queue->async([block] { logRawImageOpenBlock(*block); });
    } catch (...) {
    }
}

namespace {

// An '@' whose first '.' (of the whole text) comes two or more bytes after it.
bool looksLikeEmailAddress(const std::string& text) {
    const size_t at = text.find('@'), dot = text.find('.');
    return at != std::string::npos && dot != std::string::npos && dot > at + 1;
}

// emptyToPlaceholder of maskEmailAddress.
std::string placeholderOrMasked(const std::string& text) {
    if (text.empty()) return "<empty>";
    return looksLikeEmailAddress(text) ? "<email>" : text;
}

}  // namespace

std::string emptyToPlaceholder(std::string text) { return text.empty() ? std::string("<empty>") : text; }

std::string maskEmailAddress(std::string text) { return looksLikeEmailAddress(text) ? std::string("<email>") : text; }

std::string normaliseUsageMake(std::string make) {
    const std::string r = placeholderOrMasked(make);
    std::string upper = r;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    for (const char* word : {"NIKON", "OLYMPUS", "LEICA", "PENTAX", "MINOLTA"})
        if (upper.find(word) != std::string::npos) return word;
    return r;
}

std::string normaliseUsageModel(std::string model) { return placeholderOrMasked(model); }

std::string usageSignatureForKey(std::string key) {
    if (!startsWith(key, "cr2.canon.") && !startsWith(key, "crw.canon.")) return key;
    std::vector<std::string> parts;
    size_t from = 0;
    while (parts.size() < 9) {
        const size_t dot = key.find('.', from);
        if (dot == std::string::npos) {
            parts.push_back(key.substr(from));
            break;
        }
        parts.push_back(key.substr(from, dot - from));
        from = dot + 1;
    }
    std::string out = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) {
        if (parts.size() >= 5 && (i == 3 || i == 4)) continue;
        if (i == 2) {
            // strtoll reads optional white space, a sign and digits; the low 32 bits are kept.
            const uint32_t id = uint32_t(uint64_t(std::strtoll(parts[i].c_str(), nullptr, 10)));
            char hex[16];
            std::snprintf(hex, sizeof hex, "%x", id);
            out += std::string(".") + hex;
        } else {
            out += "." + parts[i];
        }
    }
    return out;
}

bool isExcludedFromUsageLog(const std::string&, const std::string&, const std::string& cameraKey,
                            const std::string& cameraModel, const std::string& serialNumber) {
    return startsWith(cameraKey, "dng.") && cameraModel == "Canon EOS 300D" &&
           serialNumber == kUsageLogExcludedSerialNumber;
}

void drainUsageLogQueue() {
    if (q::Queue* queue = usageLogQueue()) queue->sync([] {});
}

void resetUsageLogKeys() {
    if (q::Queue* queue = usageLogQueue())
        queue->sync([] {
            delete gLoggedKeys;
            gLoggedKeys = nullptr;
        });
}
