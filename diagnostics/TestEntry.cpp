/*
 * Builds a nested dictionary describing how the decoding core treats one raw image file: the
 * records, filter trees, metadata and checksums it arrives at. TelmoraTP loads the bytes once,
 * asks which methods the image supports and runs the matching table entries over their levels. The
 * collectors share only those loaded bytes: each opens its own raw image inside its own
 * autorelease pool and answers null when it has nothing, which leaves a key out of the result.
 * Filter trees and the image hash take a second path, rendering the same bytes through an image
 * source after asking it whether it offers the level and method. The bytes must stay loaded until
 * the last collector has run.
 */
#include "diagnostics/TestEntry.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "core/CObject.h"
#include "core/CStream.h"
#include "core/CTelmoraException.h"
#include "core/SafeInt.h"
#include "diagnostics/ParameterDumpers.h"
#include "frame/PluginRecords.h"
#include "parsing/CImageParser.h"
#include "platform/dravik/Dravik.h"
#include "platform/fluxel/FLFilter.h"
#include "platform/fluxel/FLImage.h"
#include "platform/mw/MW.h"
#include "rawimage/CRawImage.h"
#include "rawimage/RawImageCreation.h"
#include "recon/superccd/SuperCCDV1Parameters.h"
#include "support/CMethod.h"
#include "support/ProcessingLevel.h"
#include "unpack/CSensorData.h"
#include "unpack/CUnpacker.h"

namespace {

using DumpFn = bk::Ref<bk::MutableDictionary> (*)(CRawImage*);

// T has to be named at the call, because it cannot be deduced from a lambda. The empty ref is the
// fallback handed to callAtBoundary, so callers have one result, null, to test for.
template <typename T>
bk::Ref<T> orNull(const std::function<bk::Ref<T>()>& fn) {
    return callAtBoundary(fn, bk::Ref<T>());
}

// A missing part leaves its key out instead of storing a null. Callers pass the pointer of a
// temporary ref that dies at the end of the statement, so the dictionary has to hold its own
// reference by then.
void putIfAny(bk::MutableDictionary* d, const char* key, const bk::Object* value) {
    if (value) d->setValue(key, value);
}

// The plug-in record whose extension list names the path's extension.
bk::Ref<bk::String> typeIdentifierForPath(const std::string& path) {
    // The extension comes with its dot: "a/IMG.NEF" gives ".NEF". A name without one gives an
    // empty text and "photo." gives just ".", and the size test turns both away.
    std::string extension = std::filesystem::path(path).extension().string();
    if (extension.size() < 2) return nullptr;
    // The cast matters for bytes above 0x7F: where char is signed they are negative, and tolower
    // is undefined for such values.
    for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    // The closing dot makes the match a whole one: ".cr." is not found in ".cr2.", while a bare
    // ".cr" would be. It also means that an extension is found only where the list has a dot after
    // it, the last one included.
    const std::string needle = extension + ".";
    uint32_t count = 0;
    const imagePluginRecord_s* const* records = pluginInfoTable(&count, nullptr);
    for (uint32_t i = 0; records && i < count; ++i) {
        const imagePluginRecord_s* r = records[i];
        // Records without an extension list or a type identifier cannot answer, so the search goes
        // on; the first usable match in table order wins.
        if (!r || !r->extensions || !r->typeIdentifier || !*r->typeIdentifier) continue;
        std::string list = r->extensions;
        for (char& c : list) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (list.find(needle) != std::string::npos) return bk::retained(*r->typeIdentifier);
    }
    return nullptr;
}

// The file's bytes; null when it cannot be read or holds more than a 32-bit count of bytes.
bk::Ref<bk::Data> readWholeFile(const std::string& path) {
    struct stat st {};
    // Directories and devices are refused. A size of exactly 0xFFFFFFFF still passes, which is the
    // largest length the 32-bit stream length in tpRawImageForMethod can hold.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > 0xFFFFFFFFull) return nullptr;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    // The buffer sits behind a shared pointer so that the release callback below can own it after
    // this function has returned.
    auto bytes = std::make_shared<std::vector<uint8_t>>(size_t(st.st_size));
    // The count must equal the size from stat and the next read must hit the end, so a file that
    // shrank or grew in between is refused rather than used in part. An empty file passes: 0 of 0
    // bytes, then the end.
    const bool ok = std::fread(bytes->data(), 1, bytes->size(), f) == bytes->size() && std::fgetc(f) == EOF;
    std::fclose(f);
    if (!ok) return nullptr;
    // The data object keeps the buffer it was read into.
    return bk::Data::createNoCopy(bytes->data(), bytes->size(), [bytes](const void*, size_t) mutable { bytes.reset(); });
}

// The source over the file's bytes with its type identifier as the hint; released with the holder.
struct SourceHolder {
    SXImageSourceRef source = nullptr;
    // Without a type identifier the source is made with empty options. Without data it stays null,
    // which both users test before going on.
    explicit SourceHolder(const tpFile_s& file) {
        bk::Ref<bk::MutableDictionary> options = bk::MutableDictionary::create();
        if (file.typeIdentifier) options->setValue(kSXImageSourceTypeIdentifierHint, file.typeIdentifier.get());
        if (file.data) source = SXImageSourceCreateWithData(file.data.get(), options.get());
    }
    ~SourceHolder() { SXImageSourceRelease(source); }
    // A copy would release the same source a second time.
    SourceHolder(const SourceHolder&) = delete;
    SourceHolder& operator=(const SourceHolder&) = delete;
};

// The comparison is exact, case included. A list that is not an array counts as offering nothing,
// and elements that are not strings are passed over.
bool holdsText(const bk::Object* list, const std::string& text) {
    const auto* a = bk::as<bk::Array>(list);
    if (!a) return false;
    for (bk::Object* e : *a)
        if (const auto* s = bk::as<bk::String>(e); s && s->utf8() == text) return true;
    return false;
}

// Whether the source reports the level text and the method text among what it offers.
bool sourceOffers(SXImageSourceRef source, const std::string& levelText, const std::string& method) {
    // The question is always put with the fixed text "1", whatever level is being asked about; the
    // level itself is looked up in the answer.
    bk::Ref<bk::Dictionary> options =
        bk::Dictionary::create({{kSXImageSourceShouldExtendRaw, bk::String::create("1").get()},
                                {kSXImageSourceRawReconstructionDefaults, bk::Boolean::trueValue()}});
    bk::Ref<bk::Dictionary> props = bk::adopt(SXImageSourceCopyPropertiesAtIndex(source, 0, options.get()));
    // This pointer is borrowed from props, which therefore has to live until the return expression
    // has been worked out.
    const bk::Dictionary* offered = props ? props->getDictionary(kSXImageSourceRawReconstructionOptions) : nullptr;
    return offered && holdsText(offered->get("kSXImageSourceSupportedKalvoLevels"), levelText) &&
           holdsText(offered->get(kSXImageSourceRawReconstructionMethodVersions), method);
}

// Here the level text goes in as the extend value, unlike the fixed "1" of sourceOffers.
bk::Ref<bk::Dictionary> renderOptions(const std::string& levelText, const std::string& method) {
    return bk::Dictionary::create({{kSXImageSourceShouldExtendRaw, bk::String::create(levelText).get()},
                                   {kSXImageSourceShouldUseMethodVersion, bk::String::create(method).get()}});
}

FLFormat formatOf(SXImageRef image) {
    // The component count is derived: 64 bits per pixel at 16 per component give 4, so RGBA16, and
    // 24 at 8 give 3, so RGB8. Zero bits give zero components instead of a division by zero, and
    // end in the exception below.
    const size_t bits = image->bitsPerComponent();
    const size_t components = bits ? image->bitsPerPixel() / bits : 0;
    // This comes before the size tests because 16-bit float components would otherwise pass for
    // one of the 16-bit formats.
    if (image->layout().floatComponents) throwTelmoraException();
    if (bits == 16 && components == 3) return kFLFormatRGB16;
    if (bits == 16 && components == 4) return kFLFormatRGBA16;
    if (bits == 16 && components == 1) return kFLFormatL16;
    if (bits == 8 && components == 3) return kFLFormatRGB8;
    if (bits == 8 && components == 4) return kFLFormatRGBA8;
    throwTelmoraException();
}

// A filter-framework image over the rendered image's bytes; the image stays alive with it.
FLImageRef fluxelImageOver(SXImageRef image) {
    SXDataProviderRef provider = SXImageGetDataProvider(image);
    if (!provider || !provider->bytes()) return nullptr;
    // This reference is the one the owner's deleter gives back. It has to be taken first: if the
    // shared pointer cannot be made, or formatOf raises after it, the deleter still runs and the
    // count stays balanced.
    image->retain();
    std::shared_ptr<const void> owner(image, [](const void* p) { static_cast<const SXImage*>(p)->release(); });
    return FLImage::overBytes(provider->bytes(), provider->size(), image->bytesPerRow(), image->width(),
                              image->height(), formatOf(image), nullptr, owner);
}

// Steps of every collector; the record dump only for data that is not linear raw.
bk::Ref<bk::Dictionary> collect(const tpFile_s& file, const std::string& method, uint32_t level,
                                const std::function<bk::Ref<bk::MutableDictionary>(CRawImage*)>& record,
                                bool imageHash) {
    return orNull<bk::Dictionary>([&]() -> bk::Ref<bk::Dictionary> {
        // The pool is opened before the raw image is made and closes after the return value has
        // been built, so the copy must not depend on anything the pool holds.
        CScopedAutoreleasePool pool;
        CRawImage* raw = tpRawImageForMethod(file, method, level);
        if (!raw) return nullptr;
        bk::Ref<bk::MutableDictionary> d = bk::MutableDictionary::create();
        // Under this key stands the block geometry; tpHalfSizeDictionary uses the same key for the
        // description of the source samples.
        putIfAny(d.get(), "DebayerParameters", tpTileInfoDictionary(raw).get());
        if (!raw->isLinearRaw()) {
            // A null record only leaves the key out. A record that cannot be built raises instead,
            // and that ends the whole collection, not just this entry.
            putIfAny(d.get(), "ReconstructionData", record(raw).get());
            putIfAny(d.get(), "KalvoImageFilterParameters", tpKalvoParametersDictionary(raw).get());
        }
        // The two elements are the descriptions before and after the filters. They come from a
        // separate rendering of the file, not from the raw image above.
        if (bk::Ref<bk::Array> trees = tpFilterTreeDescription(file, method, level)) {
            d->setValue("FluxelInitialTreePre", trees->at(0));
            d->setValue("FluxelInitialTreePost", trees->at(1));
        }
        // The hash does not vary with the level, since tpBayerImageHash fixes method "6" and level
        // text "2" itself. It is therefore added once, at level 3 of the one collector that passes
        // imageHash as true.
        if (imageHash && level == 3)
            if (bk::Ref<bk::String> hash = tpBayerImageHash(file)) d->setValue("BayerImageHash", hash);
        return d->copy();
    });
}

// The dumper is overloaded for a record and for a raw image, so its bare name cannot be turned
// into a std::function. This wrapper picks the raw image form, as the lambdas of the V2 and V3
// collectors do.
bk::Ref<bk::MutableDictionary> recordV4(CRawImage* raw) { return tpReconstructionDataV4Dictionary(raw); }

// Used for methods 4 and 5; method 6 dumps the V4 record without asking.
bk::Ref<bk::MutableDictionary> v3OrV4(CRawImage* raw) {
    return raw->isV4Faux() ? tpReconstructionDataV3Dictionary(raw) : recordV4(raw);
}

// The Super CCD raw images dump their Super CCD record at methods 0 and 1, the others the method's own.
bk::Ref<bk::MutableDictionary> superCCDRecord(CRawImage* raw) {
    // A negative level is raised to 0 before the cast, which would otherwise turn -1 into
    // 4294967295.
    const std::shared_ptr<const superCCDV1Parameters_s> r =
        raw->superCCDReconstructionRecord(uint32_t(std::max(raw->effectiveKalvoLevel(), int32_t(0))));
    return r ? tpSuperCCDV1ParametersDictionary(*r) : nullptr;
}
// The Super CCD record is tried first. A null, whether there is no such record or filling it
// failed, leads on to the method's own record.
bk::Ref<bk::MutableDictionary> recordV0(CRawImage* raw) {
    if (bk::Ref<bk::MutableDictionary> d = superCCDRecord(raw)) return d;
    return tpReconstructionDataDictionaryV0(raw);
}
bk::Ref<bk::MutableDictionary> recordV1(CRawImage* raw) {
    if (bk::Ref<bk::MutableDictionary> d = superCCDRecord(raw)) return d;
    return tpReconstructionDataDictionaryV1(raw);
}

}  // namespace

std::string tpDigestText(const void* bytes, size_t length) { return sensorDigestString(bytes, length); }

// The result always comes back, possibly with empty members. The type identifier depends on the
// path alone, so it can be set even when the bytes could not be read.
tpFile_s tpLoadFile(const std::string& path) {
    tpFile_s file;
    file.data = readWholeFile(path);
    file.typeIdentifier = orNull<bk::String>([&] { return typeIdentifierForPath(path); });
    return file;
}

void tpReleaseFile(tpFile_s& file) {
    file.data.reset();
    file.typeIdentifier.reset();
}

// Every caller in this file opens an autorelease pool first, uses the pointer only while that pool
// is open and does not release it. New callers should keep to the same pattern.
CRawImage* tpRawImageForMethod(const tpFile_s& file, const std::string& method, uint32_t level) {
    return callAtBoundary(
        [&]() -> CRawImage* {
            if (!file.data) return nullptr;
            bk::Ref<bk::String> text = bk::String::create(method);
            CMethodRef resolved = CMethod::makeSharedFromMWString(text.get(), nullptr);
            // The stream is given a pointer into file.data, so the file has to stay loaded while
            // the raw image is in use. Files from readWholeFile always fit the 32-bit length; the
            // checked conversion matters for a tpFile_s filled in another way.
            CStreamRef stream = CStream::createForMemory(file.data->bytes(), safeuint32(uint64_t(file.data->length())));
            CRawImage* raw = createRawImageFromStream(stream, nullptr, resolved, false, nullptr, nullptr);
            if (!raw) return nullptr;
            bk::Ref<bk::Dictionary> options =
                bk::Dictionary::create({{kSXImageSourceShouldUseMethodVersion, text.get()},
                                        {kSXImageSourceShouldExtendRaw, kalvoLevelString(int(level))}});
            raw->setOptions(options.get());
            // The result is dropped. Asking here, after setOptions, means the method is requested
            // with the options in place and anything it raises stays inside this boundary.
            raw->method();
            return raw;
        },
        static_cast<CRawImage*>(nullptr));
}

bk::Ref<bk::Array> tpSupportedMethods(const tpFile_s& file) {
    return orNull<bk::Array>([&]() -> bk::Ref<bk::Array> {
        CScopedAutoreleasePool pool;
        // The level and the method "best" only serve to open the image; the texts returned are
        // matched against kMethodEntries by TelmoraTP.
        CRawImage* raw = tpRawImageForMethod(file, "best", 0);
        if (!raw) return nullptr;
        std::vector<bk::Ref<bk::Object>> methods;
        for (const std::string& m : raw->supportedMethods()) methods.push_back(bk::String::create(m));
        return bk::Array::create(methods);
    });
}

bk::Ref<bk::Dictionary> tpV0Dictionary(const tpFile_s& f, uint32_t level) { return collect(f, "0", level, recordV0, false); }
bk::Ref<bk::Dictionary> tpV1Dictionary(const tpFile_s& f, uint32_t level) { return collect(f, "1", level, recordV1, false); }
bk::Ref<bk::Dictionary> tpV2Dictionary(const tpFile_s& f, uint32_t level) {
    return collect(f, "2", level, [](CRawImage* raw) { return tpReconstructionDataV2Dictionary(raw); }, false);
}
bk::Ref<bk::Dictionary> tpV2DNGDictionary(const tpFile_s& f, uint32_t level) {
    return collect(f, "2.dng", level, [](CRawImage* raw) { return tpReconstructionDataV2Dictionary(raw); }, false);
}
bk::Ref<bk::Dictionary> tpV3Dictionary(const tpFile_s& f, uint32_t level) {
    return collect(f, "3", level, [](CRawImage* raw) { return tpReconstructionDataV3Dictionary(raw); }, false);
}
bk::Ref<bk::Dictionary> tpV4Dictionary(const tpFile_s& f, uint32_t level) { return collect(f, "4", level, v3OrV4, false); }
bk::Ref<bk::Dictionary> tpV5Dictionary(const tpFile_s& f, uint32_t level) { return collect(f, "5", level, v3OrV4, false); }
bk::Ref<bk::Dictionary> tpV6Dictionary(const tpFile_s& f, uint32_t level) {
    return collect(f, "6", level, recordV4, true);
}
// No image hash here, because tpBayerImageHash renders with method "6" and not with this one.
bk::Ref<bk::Dictionary> tpV6DNGDictionary(const tpFile_s& f, uint32_t level) {
    return collect(f, "6.dng", level, recordV4, false);
}

bk::Ref<bk::Dictionary> tpHalfSizeDictionary(const tpFile_s& file, const std::string& method) {
    return orNull<bk::Dictionary>([&]() -> bk::Ref<bk::Dictionary> {
        CScopedAutoreleasePool pool;
        CRawImage* raw = tpRawImageForMethod(file, method, 0);
        if (!raw) return nullptr;
        bk::Ref<bk::MutableDictionary> d = bk::MutableDictionary::create();
        putIfAny(d.get(), "DebayerParameters", tpDebayerParametersDictionary(raw).get());
        // Unlike in collect, the record is dumped for linear raw data too; only the filter
        // parameters are held back for it.
        putIfAny(d.get(), "ReconstructionData", tpLegacyParametersDictionary(raw).get());
        if (!raw->isLinearRaw())
            putIfAny(d.get(), "KalvoImageFilterParameters", tpKalvoParametersDictionary(raw).get());
        return d->copy();
    });
}

bk::Ref<bk::Array> tpFilterTreeDescription(const tpFile_s& file, const std::string& method, uint32_t level) {
    return orNull<bk::Array>([&]() -> bk::Ref<bk::Array> {
        mw::AutoreleasePool platformPool;
        SourceHolder holder(file);
        if (!holder.source) return nullptr;
        const std::string levelText = kalvoLevelString(int(level))->utf8();
        // Asked before rendering, so that a level or method the source does not list gives null
        // instead of a tree for some other setting.
        if (!sourceOffers(holder.source, levelText, method)) return nullptr;
        bk::Ref<bk::Dictionary> options = renderOptions(levelText, method);
        bk::Ref<const SXImage> image = bk::adopt(SXImageSourceCreateImageAtIndex(holder.source, 0, options.get()));
        if (!image) return nullptr;
        // The same options as for the image, so that the filter list read from the properties
        // belongs to the rendering it is applied to.
        bk::Ref<bk::Dictionary> props = bk::adopt(SXImageSourceCopyPropertiesAtIndex(holder.source, 0, options.get()));
        FLImageRef current = fluxelImageOver(image.get());
        if (!current) return nullptr;
        const bk::Dictionary* raw = props ? props->getDictionary(kSXImagePropertyRawDictionary) : nullptr;
        return tpFilterTrees(current.get(), raw ? raw->getArray("filters") : nullptr);
    });
}

// Chains the filters, each taking the output of the one before: with filters A and B the second
// text describes B over A over the image. With no filters both texts describe the image itself.
bk::Ref<bk::Array> tpFilterTrees(FLImage* image, const bk::Array* filters) {
    FLImageRef current = bk::retained(image);
    const std::string before = current->debugDescription();
    for (size_t i = 0; filters && i < filters->count(); ++i) {
        FLFilter* filter = flAs<FLFilter>(filters->at(i));
        if (!filter) continue;
        filter->setValue(current.get(), kFLInputImageKey);
        FLImageRef next = filter->outputImage();
        // The input is cleared once the output has been taken, and before the failure test, so
        // that on either path the filter no longer refers to the image.
        filter->setValue(nullptr, kFLInputImageKey);
        // One filter without output gives up the whole answer, since a tree that stops halfway
        // would look like a complete one.
        if (!next) return nullptr;
        current = next;
    }
    const std::string after = current->debugDescription();
    bk::Ref<bk::String> beforeText = bk::String::create(before), afterText = bk::String::create(after);
    return bk::Array::create({beforeText.get(), afterText.get()});
}

bk::Ref<bk::String> tpBayerImageHash(const tpFile_s& file) {
    return orNull<bk::String>([&]() -> bk::Ref<bk::String> {
        mw::AutoreleasePool platformPool;
        SourceHolder holder(file);
        if (!holder.source || !sourceOffers(holder.source, "2", "6")) return nullptr;
        bk::Ref<bk::Dictionary> options = renderOptions("2", "6");
        bk::Ref<const SXImage> image = bk::adopt(SXImageSourceCreateImageAtIndex(holder.source, 0, options.get()));
        SXDataProviderRef provider = image ? SXImageGetDataProvider(image.get()) : nullptr;
        if (!provider || !provider->bytes()) return nullptr;
        // Each row's pixels only: what a provider holds past them is no part of the image.
        const size_t rowBytes = image->width() * (image->bitsPerPixel() / 8);
        const size_t stride = image->bytesPerRow();
        // A row longer than the stride would run into the next one, and the second test keeps the
        // reads below inside the provider. With 100 pixels of 64 bits, a stride of 832 and 10
        // rows, a row is 800 bytes and the provider must hold 8320.
        if (rowBytes > stride || stride * image->height() > provider->size()) return nullptr;
        const auto* bytes = static_cast<const uint8_t*>(provider->bytes());
        // The rows are packed without gaps, 8000 bytes in that example, so the hash is the same
        // whatever the stride or the padding holds.
        std::vector<uint8_t> rows;
        rows.reserve(rowBytes * image->height());
        for (size_t y = 0; y < image->height(); ++y) rows.insert(rows.end(), bytes + y * stride, bytes + y * stride + rowBytes);
        return bk::String::create(tpDigestText(rows.data(), rows.size()));
    });
}

bk::Ref<bk::Dictionary> tpMetadataDictionary(const tpFile_s& file) {
    return orNull<bk::Dictionary>([&]() -> bk::Ref<bk::Dictionary> {
        CScopedAutoreleasePool pool;
        CRawImage* raw = tpRawImageForMethod(file, "best", 0);
        if (!raw) return nullptr;
        // The reference is taken while the pool is still open, so the dictionary outlives the raw
        // image and parser it came from.
        return bk::retained<bk::Dictionary>(raw->parser()->propertyDictionary());
    });
}

bk::Ref<bk::String> tpRawDataChecksum(const tpFile_s& file) {
    return orNull<bk::String>([&]() -> bk::Ref<bk::String> {
        CScopedAutoreleasePool pool;
        CRawImage* raw = tpRawImageForMethod(file, "best", 0);
        if (!raw) return nullptr;
        CUnpackerRef unpacker = raw->unpacker();
        // The digest is taken over the unpadded form of the samples. Without an unpacker or sensor
        // data there is no checksum.
        std::shared_ptr<CSensorData> sensor = unpacker ? unpacker->unpaddedSensorData() : nullptr;
        if (!sensor) return nullptr;
        return bk::String::create(sensor->digestString());
    });
}

namespace {

using Collector = bk::Ref<bk::Dictionary> (*)(const tpFile_s&, uint32_t);

struct methodEntries_s {
    const char* method;
    const char* prefix;  // entry keys: prefix, then prefix + " kalvo" and the level texts above 1
    Collector collector;
    // A count, not the highest level: 2 runs levels 0 and 1, 5 runs levels 0 to 4.
    uint32_t levels;
    bool halfSize;
};

// The method text must equal both the text the raw image reports and the one the collector passes
// on, because the half-size dump uses this field while the collectors carry their own literal. A
// supported method without a row here is left out.
const methodEntries_s kMethodEntries[] = {
    {"0", "v0", tpV0Dictionary, 2, false},         {"1", "v1", tpV1Dictionary, 2, false},
    {"2", "v2", tpV2Dictionary, 2, true},          {"3", "v3", tpV3Dictionary, 2, true},
    {"4", "v4", tpV4Dictionary, 2, true},          {"5", "v5", tpV5Dictionary, 2, true},
    {"6", "v6", tpV6Dictionary, 5, true},          {"2.dng", "v2.dng", tpV2DNGDictionary, 2, false},
    {"6.dng", "v6.dng", tpV6DNGDictionary, 5, false},
};

// For "v6", level 0 gives "v6", level 1 gives "v6 kalvo" and higher levels add their level text.
// Those texts must differ from one another, or a later level would replace an earlier one.
std::string entryKey(const char* prefix, uint32_t level) {
    if (level == 0) return prefix;
    if (level == 1) return std::string(prefix) + " kalvo";
    return std::string(prefix) + " kalvo " + kalvoLevelString(int(level))->utf8();
}

// Each dump is stored as soon as it is made, and a null one leaves no key. Method "6" can thus add
// up to six entries: the half-size one and five levels.
void collectMethod(const tpFile_s& file, const methodEntries_s& entry, bk::MutableDictionary* reconstruction) {
    if (entry.halfSize)
        if (bk::Ref<bk::Dictionary> d = tpHalfSizeDictionary(file, entry.method))
            reconstruction->setValue(std::string(entry.prefix) + " halfsize", d);
    for (uint32_t level = 0; level < entry.levels; ++level)
        if (bk::Ref<bk::Dictionary> d = entry.collector(file, level)) reconstruction->setValue(entryKey(entry.prefix, level), d);
}

}  // namespace

// Answers null when the arguments are no dictionary or hold no "path" text. A file that cannot be
// read still gives a dictionary, with "reconstruction" empty. The caller receives a reference of
// its own and has to release it.
BKMutableDictionaryRef TelmoraTP(BKDictionaryRef arguments) {
    // An exception must not leave the entry: what was collected until then is answered.
    bk::Ref<bk::MutableDictionary> result;
    try {
        mw::AutoreleasePool platformPool;
        CScopedAutoreleasePool pool;
        const auto* args = bk::as<bk::Dictionary>(arguments);
        const bk::String* path = args ? bk::as<bk::String>(args->get("path")) : nullptr;
        if (!path) return nullptr;
        tpFile_s file = tpLoadFile(path->utf8());
        result = bk::MutableDictionary::create();
        bk::Ref<bk::MutableDictionary> reconstruction = bk::MutableDictionary::create();
        // Stored before it is filled, so that entries gathered before an exception are part of the
        // answer. This relies on the dictionary keeping the object itself and not a copy.
        result->setValue("reconstruction", reconstruction);
        if (bk::Ref<bk::Array> methods = tpSupportedMethods(file))
            for (bk::Object* m : *methods) {
                const auto* text = bk::as<bk::String>(m);
                if (!text) continue;
                for (const methodEntries_s& entry : kMethodEntries)
                    if (text->utf8() == entry.method) collectMethod(file, entry, reconstruction.get());
            }
        // These two do not depend on the supported methods, so they are tried even when that list
        // is empty or null.
        putIfAny(result.get(), "metadata", tpMetadataDictionary(file).get());
        putIfAny(result.get(), "rawdata_checksum", tpRawDataChecksum(file).get());
        tpReleaseFile(file);
    } catch (std::exception* e) {
        delete e;
    } catch (...) {
    }
    // Both pools have closed by now; the result lives on because it is declared outside the try
    // block and holds its own reference, which detach passes to the caller.
    return result.detach();
}
