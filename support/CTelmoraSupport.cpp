#include "support/CTelmoraSupport.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

#include "core/HostFacts.h"
#include "platform/queues/Once.h"
#include "platform/sys/Log.h"
#include "support/CMethod.h"
#include "support/SupportEnvironment.h"

const char* const kTelmoraAssetType = "org.telmora.Parvane.Telmora.Camera";
const char* const kTelmoraAssetUpdateNotification = "org.telmora.Parvane.Telmora.Camera.cached-metadata-updated";
const char* const kTelmoraAssetLogCategory = "parvane";

#define ASSET_ERROR(fn, ...) ::sys::log(::sys::LogLevel::Error, kTelmoraAssetLogCategory, fn, __VA_ARGS__)
#define ASSET_INFO(fn, ...) ::sys::log(::sys::LogLevel::Info, kTelmoraAssetLogCategory, fn, __VA_ARGS__)

namespace {

std::string lowered(const bk::String* key) {
    std::string s = key->utf8();
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool fileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string& fallbackPath() {
    static std::string path = "/usr/lib/telmora/TelmoraSupport.bundle";
    return path;
}

bool useSupportArchiveOnly() {
    static q::OnceFlag once;
    static bool set = false;
    q::callOnce(once, [] { set = getenv("TELMORA_USE_TELMORASUPPORT") != nullptr; });
    return set;
}

int32_t integerAtKeyPath(const bk::Dictionary* d, const char* path) {
    bk::Number* n = bk::as<bk::Number>(bk::valueForKeyPath(d, path));
    return n ? n->int32Value() : 0;
}

}  // namespace

bk::Dictionary* subDictionaryForKey(const bk::Dictionary* dictionary, const bk::String* key, bool allowSelf) {
    if (!dictionary) return nullptr;
    if (!key) return allowSelf ? const_cast<bk::Dictionary*>(dictionary) : nullptr;
    return bk::as<bk::Dictionary>(dictionary->valueForKey(key));
}

bool isListedMethodVersion(const std::string& method) {
    return !(method.ends_with("p") || method == "0");
}

void setSupportBundleFallbackPath(const std::string& path) { fallbackPath() = path; }

std::string supportBundlePath() {
    bk::Bundle* own = pluginBundle();
    if (!own || !own->bundleURL()) return {};
    std::string path = own->bundleURL()->path();
    const std::string regression = "/RegressionTest.testbundle/Resources";
    for (size_t at; (at = path.find(regression)) != std::string::npos;) path.erase(at, regression.size());
    const std::string from = "Telmora.bundle", to = "TelmoraSupport.bundle";
    for (size_t at = 0; (at = path.find(from, at)) != std::string::npos; at += to.size()) path.replace(at, from.size(), to);
    return fileExists(path) ? path : fallbackPath();
}

bk::Ref<bk::URL> supportBundleURL() {
    const std::string path = supportBundlePath();
    if (path.empty() || path.size() >= 1024) return nullptr;
    return bk::URL::createWithFileSystemPath(path, true);
}

// CTelmoraSupportBundle ---------------------------------------------------------------------------------

CTelmoraSupportBundle::CTelmoraSupportBundle(const bk::URL* bundleURL)
    : mBundleURL(bk::retained(const_cast<bk::URL*>(bundleURL))) {}

CTelmoraSupportBundle::~CTelmoraSupportBundle() {
    if (mArchiveFile) mArchiveFile->release();
}

bk::Bundle* CTelmoraSupportBundle::bundleObject() {
    if (!mBundleObject && mBundleURL) mBundleObject = bk::Bundle::create(mBundleURL.get());
    return mBundleObject.get();
}

std::string CTelmoraSupportBundle::archivePath() {
    bk::Bundle* b = bundleObject();
    if (!b) return {};
    bk::Ref<bk::URL> url = b->copyResourceURL("PlugIns", "assets");
    if (!url || url->path().size() >= 1024) return {};
    return url->path();
}

bk::Ref<bk::String> CTelmoraSupportBundle::bundleVersion() {
    bk::Bundle* b = bundleObject();
    if (!b) return nullptr;
    bk::Ref<bk::Dictionary> info = b->readInfoDictionary();
    if (!info) return nullptr;
    return bk::retained(info->getString(bk::kBundleShortVersionStringKey));
}

CMappedZipFile* CTelmoraSupportBundle::archive() {
    if (mArchiveOpened) return mArchiveFile;
    CScopedAutoreleasePool pool;
    bk::Ref<bk::String> before = bundleVersion();
    std::string path = archivePath();
    CMappedZipFile* file = path.empty() ? nullptr : CMappedZipFile::createWithPath(path.c_str());
    bk::Ref<bk::String> after = bundleVersion();
    if (!before && !after) return nullptr;
    if (!before || !after || !before->equals(*after)) {
        // The bundle changed while it was opened: open it once more.
        path = archivePath();
        file = path.empty() ? nullptr : CMappedZipFile::createWithPath(path.c_str());
    }
    if (after && file) {
        file->retain();
        mArchiveFile = file;
        mArchiveVersion = after;
        mArchiveOpened = true;
    }
    return mArchiveFile;
}

bk::Ref<bk::Object> CTelmoraSupportBundle::resourceFromArchive(const bk::String* key, const char* type) {
    static const char* const fn = "resourceFromArchive";
    if (!key) {
        ASSET_ERROR(fn, "No key specified");
        return nullptr;
    }
    if (!type) {
        ASSET_ERROR(fn, "No type specified");
        return nullptr;
    }
    CScopedAutoreleasePool pool;
    const std::string low = lowered(key);
    bk::Ref<bk::String> name = bk::String::create(low + "." + type);
    CMappedZipFile* file = archive();
    if (!file) {
        ASSET_ERROR(fn, "Failed to load TelmoraSupport plugins archive");
        return nullptr;
    }
    CData* data = name ? file->copyEntryData(name.get()) : nullptr;
    if (!data) {
        ASSET_ERROR(fn, "Failed to load data for plugin \"%s\"", low.c_str());
        return nullptr;
    }
    bk::Ref<bk::Object> root = bk::propertyListCreateWithBytes(data->bytes(), static_cast<size_t>(data->length()),
                                                               bk::PropertyListMutability::Immutable, nullptr);
    if (!root) {
        ASSET_ERROR(fn, "Failed to open plist for plugin \"%s\"", low.c_str());
        return nullptr;
    }
    ASSET_INFO(fn, "Loaded asset data for \"%s\"", low.c_str());
    return root;
}

bk::Ref<bk::Dictionary> CTelmoraSupportBundle::lensDictWithKey(const bk::String* key) {
    if (!key) {
        ASSET_ERROR("lensDictWithKey", "No key specified");
        return nullptr;
    }
    bk::Ref<bk::Object> r = resourceFromArchive(key, "ln");
    return bk::retained(bk::as<bk::Dictionary>(r.get()));
}

bk::Ref<bk::Dictionary> CTelmoraSupportBundle::resourceFromParvane(const bk::String* key, const char* type,
                                                                   int32_t minimumContentVersion) {
    if (useSupportArchiveOnly()) return nullptr;
    if (!key) {
        ASSET_ERROR("resourceFromParvane", "No key specified");
        return nullptr;
    }
    if (!type) {
        ASSET_ERROR("resourceFromParvane", "No type specified");
        return nullptr;
    }
    return GetAssetForKey(key, minimumContentVersion);
}

bk::Ref<bk::Dictionary> CTelmoraSupportBundle::pluginDictWithKey(const bk::String* key) {
    return pluginDictWithKey(key, 0);
}

bk::Ref<bk::Dictionary> CTelmoraSupportBundle::pluginDictWithKey(const bk::String* key, int depth) {
    if (!key) {
        ASSET_ERROR("pluginDictWithKey", "No key specified");
        return nullptr;
    }
    if (depth > kSupportMaxAliasDepth) {
        ASSET_ERROR("pluginDictWithKey", "Alias chain through \"%s\" is longer than %d records", key->c_str(),
                    kSupportMaxAliasDepth);
        throwTelmoraException();
    }
    bk::Ref<bk::Object> archivedObject = resourceFromArchive(key, "cam");
    bk::Dictionary* archived = bk::as<bk::Dictionary>(archivedObject.get());
    const int32_t contentVersion = archived ? integerAtKeyPath(archived, "version.contentVersion") : 0;
    bk::Ref<bk::Dictionary> downloaded = resourceFromParvane(key, "cam", contentVersion);
    bk::Ref<bk::Dictionary> current = downloaded ? downloaded : bk::retained(archived);
    if (!current) return nullptr;

    bk::Ref<bk::String> alias = bk::retained(current->getString("alias"));
    for (int round = 0; alias && round < 2; ++round) {
        bk::Ref<bk::Dictionary> target = pluginDictWithKey(alias.get(), depth + 1);
        if (!target) throwTelmoraException();
        bk::Ref<bk::MutableDictionary> merged = current->mutableCopy();
        merged->removeValue("alias");
        bk::Ref<bk::String> next;
        target->forEachObject([&](bk::Object* k, bk::Object* v) {
            bk::String* name = bk::as<bk::String>(k);
            if (name && *name == "alias") {
                if (bk::is<bk::String>(v)) next = bk::retained(bk::as<bk::String>(v));
                return true;
            }
            if (!merged->containsKey(k)) merged->setValue(k, v);
            return true;
        });
        current = std::move(merged);
        alias = std::move(next);
    }
    return current;
}

// CTelmoraSupport ---------------------------------------------------------------------------------------

const q::QueueRef& CTelmoraSupport::queue() {
    static const q::QueueRef queue = q::createSerialQueue("TelmoraSupport Queue");
    return queue;
}

CTelmoraSupport* CTelmoraSupport::shared() {
    static q::OnceFlag once;
    static CTelmoraSupport* support = nullptr;
    q::callOnce(once, [] { support = new CTelmoraSupport(); });
    if (!support) throwTelmoraException();
    return support;
}

std::shared_ptr<CTelmoraSupportBundle> CTelmoraSupport::bundle() {
    if (!mSupportBundle) {
        bk::Ref<bk::URL> url = supportBundleURL();
        if (url) installBundle(std::make_shared<CTelmoraSupportBundle>(url.get()));
    }
    return mSupportBundle;
}

void CTelmoraSupport::installBundle(std::shared_ptr<CTelmoraSupportBundle> bundle) {
    mSupportBundle = std::move(bundle);
    mCache.reset();
}

void CTelmoraSupport::setBundle(std::shared_ptr<CTelmoraSupportBundle> bundle) {
    queue()->sync([&] { installBundle(std::move(bundle)); });
}

void CTelmoraSupport::storeInCache(const bk::String* key, const bk::Dictionary* dictionary) {
    if (!key) return;
    if (!mCache) mCache = bk::MutableDictionary::create();
    if (dictionary)
        mCache->setValue(key, dictionary);
    else
        mCache->removeValue(key);
}

bk::Ref<bk::Dictionary> CTelmoraSupport::dictWithKey(const bk::String* key, bool lens) {
    bk::Ref<bk::Dictionary> result;
    queue()->sync([&] {
        if (mCache && key) {
            if (bk::Dictionary* cached = bk::as<bk::Dictionary>(mCache->valueForKey(key))) {
                result = bk::retained(cached);
                return;
            }
        }
        try {
            std::shared_ptr<CTelmoraSupportBundle> b = bundle();
            bk::Ref<bk::Dictionary> found;
            if (b) found = lens ? b->lensDictWithKey(key) : b->pluginDictWithKey(key);
            storeInCache(key, found.get());
            result = std::move(found);
        } catch (std::exception* e) {
            delete e;
        } catch (...) {
        }
    });
    return result;
}

bk::Ref<bk::Dictionary> CTelmoraSupport::cameraDictWithKey(const bk::String* key) { return dictWithKey(key, false); }
bk::Ref<bk::Dictionary> CTelmoraSupport::lensDictWithKey(const bk::String* key) { return dictWithKey(key, true); }

CCameraPlugin* CTelmoraSupport::cameraPluginForKey(const bk::String* key) {
    if (key && *key == "unsupported") {
        static q::OnceFlag once;
        static bk::Dictionary* unsupported = nullptr;
        q::callOnce(once, [] {
            try {
                CScopedAutoreleasePool pool;
                bk::AutoreleasePool values;  // of the resource URL
                bk::Ref<bk::String> name = bk::String::create("unsupported");
                bk::Ref<bk::String> type = bk::String::create("camera");
                bk::URL* url = pluginResourceURL(name.get(), type.get());
                bk::Ref<bk::Object> root =
                    bk::propertyListCreateWithFile(url, bk::PropertyListMutability::Immutable, nullptr);
                if (bk::Dictionary* d = bk::as<bk::Dictionary>(root.get())) unsupported = bk::retained(d).detach();
            } catch (std::exception* e) {
                delete e;
            }
        });
        return unsupported ? CCameraPlugin::create(key, unsupported) : nullptr;
    }
    bk::Ref<bk::Dictionary> record = cameraDictWithKey(key);
    return record ? CCameraPlugin::create(key, record.get()) : nullptr;
}

bk::Ref<bk::MutableDictionary> CTelmoraSupport::createSupportedCameraList(uint32_t mode) {
    bk::Ref<bk::MutableDictionary> result;
    queue()->sync([&] {
        std::shared_ptr<CTelmoraSupportBundle> b = bundle();
        if (b) result = b->createSupportedCameraList(mode);
    });
    return result;
}

CCameraPlugin* cameraPluginForKey(const bk::String* key) { return CTelmoraSupport::shared()->cameraPluginForKey(key); }
bk::Ref<bk::Dictionary> lensDictionaryForKey(const bk::String* key) {
    return CTelmoraSupport::shared()->lensDictWithKey(key);
}

// Supported-camera list ---------------------------------------------------------------------------------

namespace {

void addSortedUnique(bk::MutableDictionary* result, bk::String* name, const std::vector<std::string>& methods) {
    std::vector<std::string> all;
    if (bk::Array* existing = bk::as<bk::Array>(result->valueForKey(name)))
        for (bk::Object* o : *existing)
            if (bk::String* s = bk::as<bk::String>(o)) all.push_back(s->utf8());
    all.insert(all.end(), methods.begin(), methods.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    bk::Ref<bk::MutableArray> list = bk::MutableArray::create();
    for (const std::string& m : all) list->append(bk::String::create(m).get());
    result->setValue(name, list.get());
}

}  // namespace

bk::Ref<bk::MutableDictionary> CTelmoraSupportBundle::createSupportedCameraList(uint32_t mode) {
    if (mode > 1) return nullptr;
    CMappedZipFile* file = archive();
    if (mode == 0) {
        if (!file) return nullptr;
        bk::Ref<bk::MutableArray> keyArray = bk::MutableArray::create();
        bk::Ref<bk::MutableDictionary> camDict = bk::MutableDictionary::create();
        bk::Ref<bk::Array> entryNames = file->copyEntryNames();
        for (bk::Object* entry : *entryNames) {
            bk::String* name = bk::as<bk::String>(entry);
            if (!name || !name->hasSuffix(".cam")) continue;
            bk::Ref<bk::Array> methods;
            bk::Ref<bk::String> displayName;
            try {
                bk::Ref<bk::String> key = bk::String::create(name->utf8().substr(0, name->utf8().size() - 4));
                bk::Ref<bk::Dictionary> record = pluginDictWithKey(key.get());
                if (!record) continue;
                bk::Dictionary* rawImageClass = record->getDictionary("rawImageClass");
                methods = bk::retained(rawImageClass ? rawImageClass->getArray("supportedMethods") : nullptr);
                bk::Dictionary* version = record->getDictionary("version");
                bk::Object* cameraName = version ? version->get("cameraName") : nullptr;
                if (bk::String* s = bk::as<bk::String>(cameraName)) {
                    displayName = bk::retained(s);
                } else if (bk::Array* a = bk::as<bk::Array>(cameraName)) {
                    std::string joined;
                    bool first = true;
                    for (bk::Object* o : *a) {
                        if (bk::String* part = bk::as<bk::String>(o)) {
                            joined += (first ? "" : "/") + part->utf8();
                            first = false;
                        }
                    }
                    displayName = bk::String::create(joined);
                }
            } catch (std::exception* e) {
                delete e;
                continue;
            }
            if (!methods || !displayName) continue;
            if (!keyArray->contains(displayName.get())) keyArray->append(displayName.get());
            bk::Ref<bk::MutableArray> entries = bk::retained(bk::as<bk::MutableArray>(camDict->valueForKey(displayName.get())));
            if (!entries) {
                entries = bk::MutableArray::create();
                camDict->setValue(displayName.get(), entries.get());
            }
            bk::Ref<bk::Dictionary> item =
                bk::Dictionary::create({{"supportedMethods", methods.get()}, {"id", name}});
            entries->append(item.get());
        }
        bk::Ref<bk::MutableDictionary> result = bk::MutableDictionary::create();
        result->setValue("keyArray", keyArray.get());
        result->setValue("camDict", camDict.get());
        return result;
    }

    bk::Ref<bk::MutableDictionary> result = bk::MutableDictionary::create();
    if (file) {
        bk::Ref<bk::Array> entryNames = file->copyEntryNames();
        for (bk::Object* entry : *entryNames) {
            bk::String* name = bk::as<bk::String>(entry);
            if (!name || !name->hasSuffix(".cam")) continue;
            std::vector<bk::Ref<bk::String>> names;
            std::vector<std::string> methods;
            try {
                bk::Ref<bk::String> key = bk::String::create(name->utf8().substr(0, name->utf8().size() - 4));
                bk::Ref<bk::Object> archived = resourceFromArchive(key.get(), "cam");
                bk::Ref<bk::Dictionary> record = bk::retained(bk::as<bk::Dictionary>(archived.get()));
                if (!record) continue;
                bk::Object* cameraName = bk::valueForKeyPath(record.get(), "version.cameraName");
                if (bk::String* s = bk::as<bk::String>(cameraName)) names.push_back(bk::retained(s));
                if (bk::Array* a = bk::as<bk::Array>(cameraName))
                    for (bk::Object* o : *a)
                        if (bk::String* s = bk::as<bk::String>(o)) names.push_back(bk::retained(s));
                // An alias stands for its target's archived record (one level, no merge); the name stays.
                if (bk::String* alias = record->getString("alias")) {
                    bk::Ref<bk::Object> target = resourceFromArchive(alias, "cam");
                    record = bk::retained(bk::as<bk::Dictionary>(target.get()));
                    if (!record) continue;
                }
                bk::Boolean* show = bk::as<bk::Boolean>(bk::valueForKeyPath(record.get(), "version.showInSystemReport"));
                bk::Array* list = bk::as<bk::Array>(bk::valueForKeyPath(record.get(), "rawImageClass.supportedMethods"));
                if (!list || names.empty() || (show && !show->value())) continue;
                for (bk::Object* o : *list)
                    if (bk::String* s = bk::as<bk::String>(o))
                        if (isListedMethodVersion(s->utf8())) methods.push_back(s->utf8());
            } catch (std::exception* e) {
                delete e;
                continue;
            }
            for (const auto& n : names) addSortedUnique(result.get(), n.get(), methods);
        }
    }
    // Only the archive when TELMORA_USE_TELMORASUPPORT is set: no catalog query.
    pz::QueryResult query = useSupportArchiveOnly() ? pz::QueryResult{} : pz::runQuery(kTelmoraAssetType, false);
    for (const pz::AssetRef& asset : query.assets) {
        bk::Boolean* show = asset->attributes()->getBoolean("showInSystemReport");
        bk::Array* cameraNames = asset->attributes()->getArray("cameraNames");
        if (!show || !show->value() || !cameraNames) continue;
        for (bk::Object* o : *cameraNames)
            if (bk::String* s = bk::as<bk::String>(o)) addSortedUnique(result.get(), s, {});
    }
    return result;
}

TELMORA_EXPORT bk::Dictionary* CreateListOfSupportedCamerasAndVersions(uint32_t mode) {
    try {
        bk::AutoreleasePool platformPool;
        CScopedAutoreleasePool pool;
        bk::Ref<bk::MutableDictionary> list = CTelmoraSupport::shared()->createSupportedCameraList(mode);
        return list.detach();
    } catch (std::exception* e) {
        delete e;
    } catch (...) {
    }
    return nullptr;
}

// Downloadable records ----------------------------------------------------------------------------------

namespace {

struct CatalogState {
    q::OnceFlag once;
    q::QueueRef queue = q::createSerialQueue("Telmora_Catalog_Access_Queue");
    ParvaneCatalog catalog;
};
CatalogState*& catalogState() {
    static CatalogState* state = new CatalogState();
    return state;
}

void replaceCatalog(ParvaneCatalog catalog) {
    CatalogState* state = catalogState();
    state->queue->async([state, catalog] { state->catalog = catalog; });
}

}  // namespace

ParvaneCatalog GetParvaneCatalog() {
    CatalogState* state = catalogState();
    q::callOnce(state->once, [state] {
        // Without a catalog setting there is no catalog to load or download: nothing is asked or logged.
        if (pz::catalogDirectory().empty()) return;
        bk::AutoreleasePool pool;
        pz::addObserver(kTelmoraAssetUpdateNotification, q::globalQueue(), [] {
            ASSET_INFO("UpdateParvaneCatalog", "Parvane catalog was updated.");
            pz::QueryResult update = pz::runQuery(kTelmoraAssetType, true);
            if (update.errorCode == 0)
                replaceCatalog(std::make_shared<const std::vector<pz::AssetRef>>(std::move(update.assets)));
        });
        ASSET_INFO("LoadParvaneCatalog", "Loading Parvane catalog.");
        pz::QueryResult result = pz::runQuery(kTelmoraAssetType, true);
        if (result.errorCode == 0) {
            state->catalog = std::make_shared<const std::vector<pz::AssetRef>>(std::move(result.assets));
        } else if (result.errorCode == pz::kQueryErrorCatalogNotPresent) {
            ASSET_INFO("LoadParvaneCatalog", "Parvane catalog not present. Initiating download");
            q::globalQueue(q::QueuePriority::background)->async([] {
                pz::QueryResult download = pz::runQuery(kTelmoraAssetType, false);
                if (download.errorCode != 0)
                    ASSET_ERROR("UpdateParvaneCatalog", "Failed to download Parvane catalog (Err: %d)",
                                static_cast<int>(download.errorCode));
            });
        }
    });
    ParvaneCatalog catalog;
    state->queue->sync([&] { catalog = state->catalog; });
    return catalog;
}

void resetParvaneCatalogForTesting() {
    // The old state stays alive: queued work may still refer to it.
    static auto* retired = new std::vector<CatalogState*>();
    retired->push_back(catalogState());
    catalogState() = new CatalogState();
}

bk::Ref<bk::Dictionary> GetAssetForKey(const bk::String* key, int32_t minimumContentVersion) {
    static const char* const fn = "GetAssetForKey";
    if (!key) return nullptr;
    const std::string low = lowered(key);
    // The key names a file in the asset's directory: it may not leave it.
    if (low.empty() || low.find('/') != std::string::npos || low.find("..") != std::string::npos ||
        low.find('\0') != std::string::npos) {
        ASSET_ERROR(fn, "Refused camera key \"%s\"", low.c_str());
        return nullptr;
    }
    ParvaneCatalog catalog = GetParvaneCatalog();
    if (!catalog) return nullptr;
    const supportEnvironment_s& environment = supportEnvironment();
    bk::Ref<bk::String> ownVersion = environment.pluginShortVersion ? environment.pluginShortVersion() : nullptr;
    const int32_t own = versionStringToNumber(ownVersion.get() ? ownVersion->utf8() : std::string());
    int64_t best = 0;
    pz::AssetRef chosen;
    for (const pz::AssetRef& asset : *catalog) {
        const bk::Dictionary* attributes = asset->attributes();
        bk::Number* format = attributes->getNumber("FormatVersion");
        if (!format || format->int64Value() < 2) continue;
        bk::Dictionary* info = attributes->getDictionary("cameraVersionInfo");
        bk::Dictionary* entry = info ? info->getDictionary(low) : nullptr;
        if (!entry) continue;
        bk::Number* cvNumber = entry->getNumber("cameraContentVersion");
        const int64_t cv = cvNumber ? cvNumber->int64Value() : 0;
        bk::String* minimum = entry->getString("minTelmoraVersion");
        const int32_t min = versionStringToNumber(minimum ? minimum->utf8() : std::string());
        if (own >= min && cv > best && cv > minimumContentVersion) {
            best = cv;
            chosen = asset;
        }
    }
    if (!chosen) return nullptr;
    switch (chosen->state()) {
    case pz::kAssetStatePresent: {
        bk::Ref<bk::URL> url = bk::URL::createWithFileSystemPath(chosen->localPath() + "/" + low + ".camera", false);
        bk::Ref<bk::Object> root =
            url ? bk::propertyListCreateWithFile(url.get(), bk::PropertyListMutability::Immutable, nullptr) : nullptr;
        bk::Dictionary* record = bk::as<bk::Dictionary>(root.get());
        if (!record) return nullptr;
        std::string names;
        if (bk::Array* cameraNames = chosen->attributes()->getArray("cameraNames"))
            for (bk::Object* o : *cameraNames)
                if (bk::String* s = bk::as<bk::String>(o)) names += (names.empty() ? "" : ", ") + s->utf8();
        ASSET_INFO(fn, "Found asset for \"%s\" (%s)", low.c_str(), names.c_str());
        return bk::retained(record);
    }
    case pz::kAssetStateInterrupted:
    case pz::kAssetStateInterruptedResumable:
        ASSET_INFO(fn, "Resume download of asset for \"%s\"", low.c_str());
        chosen->resumeDownload([low](const bk::Error* error) {
            if (error && error->code() != 0)
                ASSET_ERROR("CompleteAssetDownload", "Failed to resume download of asset for \"%s\" (Error: %s)",
                            low.c_str(), error->localizedDescription().c_str());
            else
                ASSET_INFO("CompleteAssetDownload", "Finished download of asset for \"%s\"", low.c_str());
        });
        return nullptr;
    case pz::kAssetStateNotPresent: {
        ASSET_INFO(fn, "Download asset for \"%s\"", low.c_str());
        bk::Ref<bk::Dictionary> options = bk::Dictionary::create({});
        chosen->beginDownload(options.get());
        return nullptr;
    }
    default:
        return nullptr;
    }
}
