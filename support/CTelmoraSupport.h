#pragma once
// The camera support database: the TelmoraSupport bundle with its stored archive of camera records
// ("<key>.cam") and lens dictionaries ("<key>.ln"), records that downloadable assets supersede, alias
// merging, the per-key cache and the supported-camera list. Every lookup runs synchronously on the
// serial queue "TelmoraSupport Queue".

#include <cstdint>
#include <memory>
#include <string>

#include "core/CObject.h"
#include "platform/basekit/Basekit.h"
#include "platform/parvane/Parvane.h"
#include "platform/queues/Queue.h"
#include "platform/sys/Export.h"
#include "support/CCameraPlugin.h"
#include "support/CZipFile.h"

// Deepest alias chain a record lookup follows; a longer chain (or a cycle) fails the lookup.
constexpr int kSupportMaxAliasDepth = 8;

class CTelmoraSupportBundle {
public:
    explicit CTelmoraSupportBundle(const bk::URL* bundleURL);
    virtual ~CTelmoraSupportBundle();

    // The camera record of a key (alias merged, a newer downloaded record preferred), or null.
    bk::Ref<bk::Dictionary> pluginDictWithKey(const bk::String* key);
    bk::Ref<bk::Dictionary> lensDictWithKey(const bk::String* key);
    // The archived property list "<lowercased key>.<type>", or null.
    bk::Ref<bk::Object> resourceFromArchive(const bk::String* key, const char* type);
    // A downloaded record with a content version above minimumContentVersion, or null.
    bk::Ref<bk::Dictionary> resourceFromParvane(const bk::String* key, const char* type, int32_t minimumContentVersion);

    // The opened archive, or null; opened on first success and kept.
    CMappedZipFile* archive();
    std::string archivePath();
    // The short version string read afresh from the bundle's Info.plist, or null.
    bk::Ref<bk::String> bundleVersion();

    // Mode 0 and 1 of the supported-camera list, else null.
    bk::Ref<bk::MutableDictionary> createSupportedCameraList(uint32_t mode);

    bk::URL* bundleURL() const { return mBundleURL.get(); }

private:
    bk::Bundle* bundleObject();
    bk::Ref<bk::Dictionary> pluginDictWithKey(const bk::String* key, int depth);

    bk::Ref<bk::Bundle> mBundleObject;
    bk::Ref<bk::URL> mBundleURL;
    CMappedZipFile* mArchiveFile = nullptr;
    bk::Ref<bk::String> mArchiveVersion;
    bool mArchiveOpened = false;
};

class CTelmoraSupport final : public CObject {
public:
    // The process-wide database; CTelmoraException when it cannot be made.
    static CTelmoraSupport* shared();

    // The record of a key as a CCameraPlugin (autoreleased), or null. "unsupported" is the plug-in's
    // own resource unsupported.camera.
    CCameraPlugin* cameraPluginForKey(const bk::String* key);
    bk::Ref<bk::Dictionary> cameraDictWithKey(const bk::String* key);
    bk::Ref<bk::Dictionary> lensDictWithKey(const bk::String* key);

    // The support bundle, made from supportBundleURL on first need (null when there is none). Runs on
    // the support queue.
    std::shared_ptr<CTelmoraSupportBundle> bundle();
    // Installs a bundle and drops the cache (on the support queue; not from work running on it).
    void setBundle(std::shared_ptr<CTelmoraSupportBundle> bundle);
    void storeInCache(const bk::String* key, const bk::Dictionary* dictionary);

    bk::Ref<bk::MutableDictionary> createSupportedCameraList(uint32_t mode);

    // The serial queue every lookup runs on.
    static const q::QueueRef& queue();

private:
    CTelmoraSupport() = default;
    ~CTelmoraSupport() override = default;
    bk::Ref<bk::Dictionary> dictWithKey(const bk::String* key, bool lens);
    void installBundle(std::shared_ptr<CTelmoraSupportBundle> bundle);

    std::shared_ptr<CTelmoraSupportBundle> mSupportBundle;
    bk::Ref<bk::MutableDictionary> mCache;
};

// Shorthands of CTelmoraSupport::shared() lookups.
CCameraPlugin* cameraPluginForKey(const bk::String* key);
bk::Ref<bk::Dictionary> lensDictionaryForKey(const bk::String* key);

// Where the support bundle is: beside the plug-in's own bundle, else the fixed location.
std::string supportBundlePath();
bk::Ref<bk::URL> supportBundleURL();
// The fixed location (a setting).
void setSupportBundleFallbackPath(const std::string& path);

// dictionary[key] when it is a dictionary; a null key with allowSelf gives the dictionary itself.
bk::Dictionary* subDictionaryForKey(const bk::Dictionary* dictionary, const bk::String* key, bool allowSelf);

// Whether a method text belongs in the supported-camera list: not preliminary ("...p") and not "0".
bool isListedMethodVersion(const std::string& method);

// The asset type of downloadable camera records and its change notification.
extern const char* const kTelmoraAssetType;               // "org.telmora.Parvane.Telmora.Camera"
extern const char* const kTelmoraAssetUpdateNotification;  // kTelmoraAssetType + ".cached-metadata-updated"
// The log category of the support database and the downloadable records.
extern const char* const kTelmoraAssetLogCategory;  // "parvane"

// The downloadable records: the catalog of local assets (loaded on first call; null when there is none)
// and the best record of a key whose content version is above minimumContentVersion, or null.
using ParvaneCatalog = std::shared_ptr<const std::vector<pz::AssetRef>>;
ParvaneCatalog GetParvaneCatalog();
bk::Ref<bk::Dictionary> GetAssetForKey(const bk::String* key, int32_t minimumContentVersion);
// Drops the loaded catalog so the next lookup loads it again (tests).
void resetParvaneCatalogForTesting();

// The supported cameras: mode 0 with their methods and entry names, mode 1 with their sorted released
// method versions; null for any other mode or on failure. The caller releases the dictionary.
TELMORA_EXPORT bk::Dictionary* CreateListOfSupportedCamerasAndVersions(uint32_t mode);
