#include "host/ImageSource.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>

#include "host/IPTCReader.h"

namespace telmora::host {

size_t recordsHeaderLength(const std::vector<const imagePluginRecord_s*>& records) {
    size_t n = 0;
    for (const auto* r : records) n = std::max<size_t>(n, r->headerLength);
    return n;
}

size_t LoadedPlugin::headerLength() const { return recordsHeaderLength(records_); }

bool LoadedPlugin::load(std::string* error) {
    if (!loader_.load()) {
        if (error) *error = loader_.error();
        return false;
    }
    auto getInfo = loader_.symbol<SXGetRawPluginsInfoProc>("GetRawPluginsInfo");
    if (!getInfo) {
        if (error) *error = "the plug-in exports no GetRawPluginsInfo";
        return false;
    }
    uint32_t count = 0, format = 0;
    const imagePluginRecord_s* const* table = getInfo(&count, &format);
    if (!table || count == 0) {
        if (error) *error = "the plug-in declares no raw formats";
        return false;
    }
    records_.assign(table, table + count);
    hostServices(this);  // the plug-in finds the exported services table itself
    return true;
}

std::string recordTypeIdentifier(const imagePluginRecord_s* record) {
    if (!record || !record->typeIdentifier || !*record->typeIdentifier) return {};
    return (*record->typeIdentifier)->utf8();
}

std::string pathExtension(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 == path.size()) return {};
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

bool recordHasExtension(const imagePluginRecord_s* record, const std::string& extension) {
    if (!record || !record->extensions || extension.empty()) return false;
    std::string list = record->extensions;
    for (char& c : list) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return list.find("." + extension + ".") != std::string::npos;
}

const imagePluginRecord_s* chooseRecord(const std::vector<const imagePluginRecord_s*>& records,
                                        const std::string& extension, const uint8_t* header, size_t length) {
    bool anyExtension = false;
    for (const auto* r : records) {
        if (!recordHasExtension(r, extension)) continue;
        anyExtension = true;
        BKStringRef type = r->typeIdentifier ? *r->typeIdentifier : nullptr;
        if (r->matchHeader && r->matchHeader(header, std::min<uint64_t>(length, r->headerLength), type)) return r;
    }
    if (anyExtension) return nullptr;
    for (const auto* r : records)
        if (r->matchHeader && r->matchHeader(header, std::min<uint64_t>(length, r->headerLength), nullptr)) return r;
    return nullptr;
}

bool runRecordEntry(const imagePluginRecord_s* record, HostPluginHandle& handle, RequestKind kind,
                    uint64_t maxPixelSize, std::string* error) {
    SXImagePluginInitProc entry = kind == RequestKind::FullImage ? record->initRaw : record->initThumbnail;
    if (!entry) {
        if (error) *error = "the format has no entry for this request";
        return false;
    }
    bk::AutoreleasePool pool;
    if (!entry(handle.ref(), 0, maxPixelSize)) {
        if (error)
            *error = kind == RequestKind::FullImage ? "the plug-in cannot decode this file"
                                                    : "the plug-in offers no preview for this file";
        return false;
    }
    return true;
}

bool openFile(const LoadedPlugin& plugin, const std::string& path, bk::Dictionary* options, RequestKind kind,
              uint64_t maxPixelSize, OpenedFile* out, std::string* error, SXImageReadSessionRef session) {
    out->session = ReadSessionHolder(session ? SXImageReadSessionRetain(session) : createFileReadSession(path));
    if (!out->session) {
        const std::string cause = session ? std::string() : unreadableFileCause(path);
        if (error) *error = cause.empty() ? "cannot open the file" : cause;
        return false;
    }
    std::vector<uint8_t> header(plugin.headerLength());
    size_t got = header.empty() ? 0 : SXImageReadSessionGetBytesAtOffset(out->session.get(), header.data(), 0, header.size());
    if (got == 0) {
        if (error) *error = "the file is empty";
        return false;
    }
    out->record = chooseRecord(plugin.records(), pathExtension(path), header.data(), got);
    if (!out->record) {
        if (error) *error = "not a raw file of a known format";
        return false;
    }
    out->handle = std::make_unique<HostPluginHandle>(out->session.get(), options);
    return runRecordEntry(out->record, *out->handle, kind, maxPixelSize, error);
}

// Host services

namespace {

std::atomic<const LoadedPlugin*> gServicePlugin{nullptr};

// XMP: the attributes and simple elements of rdf:Description, as "prefix:name" strings in "{XMP}".
void readXMP(BKMutableDictionaryRef properties, const void* bytes, size_t length) {
    if (length > 64u * 1024 * 1024) return;
    xmlDocPtr doc = xmlReadMemory(static_cast<const char*>(bytes), static_cast<int>(length), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return;
    bk::Ref<bk::MutableDictionary> xmp = bk::MutableDictionary::create();
    auto qualified = [](const xmlNode* n, const xmlChar* name) {
        std::string q = n->ns && n->ns->prefix ? reinterpret_cast<const char*>(n->ns->prefix) + std::string(":") : "";
        return q + reinterpret_cast<const char*>(name);
    };
    std::vector<const xmlNode*> stack = {xmlDocGetRootElement(doc)};
    while (!stack.empty()) {
        const xmlNode* n = stack.back();
        stack.pop_back();
        if (!n || stack.size() > 256) continue;
        if (n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), "Description") == 0) {
            for (const xmlAttr* a = n->properties; a; a = a->next) {
                if (a->ns && a->ns->prefix && std::strcmp(reinterpret_cast<const char*>(a->ns->prefix), "rdf") == 0) continue;
                xmlChar* v = xmlNodeListGetString(doc, a->children, 1);
                if (v) {
                    std::string key = a->ns && a->ns->prefix ? reinterpret_cast<const char*>(a->ns->prefix) + std::string(":") : "";
                    key += reinterpret_cast<const char*>(a->name);
                    xmp->setValue(key, bk::String::create(reinterpret_cast<const char*>(v)));
                    xmlFree(v);
                }
            }
            for (const xmlNode* c = n->children; c; c = c->next) {
                if (c->type != XML_ELEMENT_NODE || !c->children || c->children->next || c->children->type != XML_TEXT_NODE)
                    continue;
                xmp->setValue(qualified(c, c->name), bk::String::create(reinterpret_cast<const char*>(c->children->content)));
            }
        }
        for (const xmlNode* c = n->children; c; c = c->next)
            if (c->type == XML_ELEMENT_NODE) stack.push_back(c);
    }
    xmlFreeDoc(doc);
    if (xmp->count() == 0) return;
    if (auto* existing = bk::as<bk::Dictionary>(properties->get("{XMP}"))) {
        bk::Ref<bk::MutableDictionary> merged = existing->mutableCopy();
        merged->addEntries(xmp.get());
        properties->setValue("{XMP}", merged);
    } else {
        properties->setValue("{XMP}", xmp);
    }
}

// IPTC: the block as it stands under "IPTCData", its text fields in "{IPTC}".
void readIPTC(BKMutableDictionaryRef properties, const void* bytes, size_t length) {
    properties->setValue("IPTCData", bk::Data::create(bytes, length));
    readIPTCBlock(properties, bytes, length);
}

struct ImageSourceImpl {
    bk::Ref<bk::Data> data;
    std::string typeIdentifier;
};

SXImageSourceRef sourceCreate(BKDataRef data, BKDictionaryRef options) {
    auto* s = new ImageSourceImpl{bk::retained(data), {}};
    if (options)
        if (bk::String* hint = options->getString(kSXImageSourceTypeIdentifierHint)) s->typeIdentifier = hint->utf8();
    return reinterpret_cast<SXImageSourceRef>(s);
}

void sourceRelease(SXImageSourceRef source) { delete reinterpret_cast<ImageSourceImpl*>(source); }

// Opens the full image of a source: the record of its type identifier hint, else by header.
bool openSource(ImageSourceImpl* s, BKDictionaryRef options, OpenedFile* out) {
    const LoadedPlugin* plugin = gServicePlugin.load();
    if (!plugin || !s->data) return false;
    out->session = ReadSessionHolder(createDataReadSession(s->data.get()));
    const imagePluginRecord_s* record = nullptr;
    for (const auto* r : plugin->records())
        if (!s->typeIdentifier.empty() && recordTypeIdentifier(r) == s->typeIdentifier &&
            r->matchHeader(s->data->bytes(), std::min<uint64_t>(s->data->length(), r->headerLength), *r->typeIdentifier)) {
            record = r;
            break;
        }
    if (!record) record = chooseRecord(plugin->records(), "", s->data->bytes(), s->data->length());
    if (!record) return false;
    out->record = record;
    out->handle = std::make_unique<HostPluginHandle>(out->session.get(), options);
    return runRecordEntry(record, *out->handle, RequestKind::FullImage, 0, nullptr);
}

BKDictionaryRef sourceCopyProperties(SXImageSourceRef source, size_t index, BKDictionaryRef options) {
    if (index != 0) return nullptr;
    OpenedFile file;
    if (!openSource(reinterpret_cast<ImageSourceImpl*>(source), options, &file)) return nullptr;
    return file.handle->properties()->copy().detach();
}

SXImageRef sourceCreateImage(SXImageSourceRef source, size_t index, BKDictionaryRef options) {
    if (index != 0) return nullptr;
    OpenedFile file;
    if (!openSource(reinterpret_cast<ImageSourceImpl*>(source), options, &file)) return nullptr;
    if (SXImageRef image = file.handle->image()) {
        image->retain();
        return image;
    }
    HostImage pixels;
    if (!consumeWholeImage(*file.handle, 0, &pixels, nullptr)) return nullptr;
    auto* bytes = new std::vector<uint8_t>(std::move(pixels.pixels));
    SXDataProviderRef provider = SXDataProviderCreateWithData(
        bytes, bytes->data(), bytes->size(), [](void* info, const void*, size_t) { delete static_cast<std::vector<uint8_t>*>(info); });
    if (!provider) {
        delete bytes;
        return nullptr;
    }
    SXImageRef image = SXImageCreate(pixels.width, pixels.height, pixels.bitsPerComponent,
                                     pixels.bitsPerComponent * pixels.components, pixels.bytesPerRow(),
                                     file.handle->providerInfo().colorSpace,
                                     {dravik::AlphaLayout::None, pixels.bitsPerComponent == 16
                                                                     ? dravik::ComponentOrder::Little16
                                                                     : dravik::ComponentOrder::Native},
                                     provider, nullptr, false, dravik::RenderingIntent::Default);
    bk::release(provider);
    return image;
}

}  // namespace

// What plug-ins look up by name (SX_HOST_SERVICES_SYMBOL); the host program exports it.
extern "C" __attribute__((visibility("default")))
const SXHostServices SXHostServicesTable = {1, readXMP, readIPTC, sourceCreate, sourceRelease, sourceCopyProperties,
                                            sourceCreateImage};

const SXHostServices* hostServices(const LoadedPlugin* plugin) {
    gServicePlugin.store(plugin);
    return &SXHostServicesTable;
}

}  // namespace telmora::host
