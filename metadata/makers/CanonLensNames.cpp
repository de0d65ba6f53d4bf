// The lens name of Canon files: the lens identifier's candidates of the "canon" lens dictionary told apart
// by the focal range and the largest aperture, else the file's lens text or its focal range.

#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>

#include "metadata/MetadataDictionaries.h"
#include "metadata/MetadataKeys.h"
#include "metadata/makers/CMetadataParserCanon.h"
#include "platform/sorvex/PropertyKeys.h"
#include "support/CTelmoraSupport.h"

namespace {

// Guards gLookup, which can be replaced while another thread is looking up a lens.
std::mutex gLookupMutex;
CanonLensDictionaryLookup gLookup;

bk::Ref<bk::Dictionary> lensDictionary(const char* key) {
    CanonLensDictionaryLookup lookup;
    {
        // The lookup is copied under the lock and called after its release, so it may itself call
        // setCanonLensDictionaryLookup without deadlock.
        std::lock_guard<std::mutex> guard(gLookupMutex);
        lookup = gLookup;
    }
    if (lookup) return lookup(key);
    bk::Ref<bk::String> k = bk::String::create(key);
    return k ? lensDictionaryForKey(k.get()) : nullptr;
}

struct lensRecord_s {
    std::string name;
    double shortFocal, longFocal, apertureShort, apertureLong;
};

double numberAt(const bk::Array* a, size_t i) {
    const bk::Number* n = a->atAs<bk::Number>(i);
    // A value that is not a number reads as 0, which the matching by identifier treats as an
    // unknown short focal length.
    return n ? n->doubleValue() : 0.0;
}

// Candidate entries: [name, short focal, long focal, aperture at short, aperture at long].
bool candidate(const bk::Object* entry, lensRecord_s& out) {
    const bk::Array* a = bk::as<bk::Array>(entry);
    // An entry of the wrong length or without a name is skipped; bad numbers alone do not reject
    // it.
    if (!a || a->count() != 5) return false;
    const bk::String* name = a->atAs<bk::String>(0);
    if (!name) return false;
    out = {name->utf8(), numberAt(a, 1), numberAt(a, 2), numberAt(a, 3), numberAt(a, 4)};
    return true;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : " or ") + n;
    return out;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

void setCanonLensDictionaryLookup(CanonLensDictionaryLookup lookup) {
    // An empty lookup brings back the built-in dictionary from the next search on.
    std::lock_guard<std::mutex> guard(gLookupMutex);
    gLookup = std::move(lookup);
}

bk::Ref<bk::String> CMetadataParserCanon::lensNameForLensID(uint16_t lensId, const bk::String* lensText,
                                                            double focalLength, double minFocal, double maxFocal,
                                                            double maxAperture) {
    bk::Ref<bk::Dictionary> dict = lensDictionary("canon");
    if (dict) {
        char key[16];
        std::snprintf(key, sizeof key, "%u", unsigned(lensId));
        std::vector<lensRecord_s> records;
        if (const bk::Array* list = bk::as<bk::Array>(dict->get(key)))
            for (size_t i = 0; i < list->count(); ++i) {
                lensRecord_s r;
                if (candidate(list->at(i), r)) records.push_back(r);
            }
        // A sole candidate is taken as it is, without checking its focal range or aperture.
        if (records.size() == 1) return bk::String::create(records[0].name);
        if (records.size() > 1) {
            // Three nested results: S matches the short focal length, R the long one too, F also
            // the aperture.
            std::vector<std::string> S, R, F;
            for (const lensRecord_s& r : records) {
                // A record without a short focal length would match a file that has none either,
                // since both are 0.
                if (r.shortFocal == 0) continue;
                const bool extender = startsWith(r.name, "[X]");
                // Drops the "[X]" mark and the character after it; the minimum keeps substr from
                // throwing on a name that is only the mark.
                const std::string proper = extender ? r.name.substr(std::min<size_t>(4, r.name.size())) : r.name;
                // Marked lenses are tried bare and with extenders, 2.8 being 1.4 and 2.0 combined.
                // A 300 mm f/2.8 lens with 1.4 matches a file focal length of 420 and gets " +
                // 1.4x" after its name.
                for (double m : extender ? std::vector<double>{1.0, 1.4, 2.0, 2.8} : std::vector<double>{1.0}) {
                    std::string text = proper;
                    if (m != 1.0) {
                        char buffer[256];
                        std::snprintf(buffer, sizeof buffer, "%s + %.1lfx", proper.c_str(), m);
                        text = buffer;
                    }
                    if (std::fabs(minFocal - r.shortFocal * m) > 0.9) continue;
                    S.push_back(text);
                    if (std::fabs(maxFocal - r.longFocal * m) > 0.9) continue;
                    R.push_back(text);
                    // An unknown aperture passes. Otherwise it must lie between the record's two
                    // apertures, both scaled by the extender, with 0.15 to spare: 3.5 to 5.6
                    // accepts 3.35 to 5.75.
                    if (maxAperture <= 0 ||
                        (r.apertureShort * m - 0.15 <= maxAperture && maxAperture <= r.apertureLong * m + 0.15))
                        F.push_back(text);
                }
            }
            // The strictest result that is not empty wins, with equally good names joined by "or".
            // If all three are empty, the text fallback below decides.
            for (const std::vector<std::string>* list : {&F, &R, &S})
                if (!list->empty()) return bk::String::create(joined(*list));
        } else {
            // No candidate under the identifier: every entry whose numbers fit.
            std::set<std::string> names;
            dict->forEachObject([&](bk::Object*, bk::Object* value) {
                const bk::Array* list = bk::as<bk::Array>(value);
                if (!list) return true;
                for (size_t i = 0; i < list->count(); ++i) {
                    lensRecord_s r;
                    if (!candidate(list->at(i), r)) continue;
                    // With no identifier to narrow the search, the focal range must agree almost
                    // exactly and the focal length in use must lie within it, give or take 1 mm. A
                    // focal length of 0, meaning none was recorded, thus fails any record starting
                    // above 1 mm.
                    if (std::fabs(minFocal - r.shortFocal) < 0.01 && std::fabs(maxFocal - r.longFocal) < 0.01 &&
                        (maxAperture == 0 || std::fabs(maxAperture - r.apertureShort) < 0.1) &&
                        r.shortFocal - 1 <= focalLength && focalLength <= r.longFocal + 1)
                        names.insert(startsWith(r.name, "[X]") ? r.name.substr(std::min<size_t>(4, r.name.size())) + " +1.4x"
                                                               : r.name);
                }
                return true;
            });
            // The set has already merged duplicate names. Three or more are too ambiguous to
            // report, so the search falls through to the file's own text.
            if (names.size() == 1 || names.size() == 2)
                return bk::String::create(joined(std::vector<std::string>(names.begin(), names.end())));
        }
    }
    const std::string text = lensText ? lensText->utf8() : std::string();
    char buffer[320];
    if (!text.empty()) {
        // The maker's name is added only when missing: "EF50mm f/1.8" becomes "Canon EF50mm
        // f/1.8".
        std::snprintf(buffer, sizeof buffer, "%s%s", startsWith(text, "Canon") ? "" : "Canon ", text.c_str());
    } else if (minFocal > 0) {
        // A range of 24 to 70 gives " 24.0-70.0mm"; an equal or missing long end gives a single
        // value such as " 50.0mm".
        if (maxFocal > 0 && maxFocal != minFocal)
            std::snprintf(buffer, sizeof buffer, " %.1lf-%.1lfmm", minFocal, maxFocal);
        else
            std::snprintf(buffer, sizeof buffer, " %.1lfmm", minFocal);
    } else {
        buffer[0] = 0;
    }
    return bk::String::create(buffer);
}

void CMetadataParserCanon::finishProperties() {
    bk::MutableDictionary* props = properties();
    bk::Dictionary* exif = currentExifDictionary();
    bk::Dictionary* aux = props->getDictionary(kSXImagePropertyExifAuxDictionary);
    bk::Dictionary* maker = props->getDictionary(makerDictionaryKey());
    // The Exif lens text comes first, then the maker note's, then the one in ExifAux.
    bk::String* lensText = exif ? exif->getString(kMetadataLensModelKey) : nullptr;
    if (!lensText && maker) lensText = maker->getString(kSXImagePropertyExifAuxLensModel);
    // The camera-info lens text, which the name below would otherwise replace.
    if (!lensText && aux) lensText = aux->getString(kSXImagePropertyExifAuxLensModel);
    // Without an identifier this is 0, which is still looked up, under the key "0".
    const uint16_t lensId = uint16_t(aux ? intInSubDictionary(aux, nullptr, kSXImagePropertyExifAuxLensID) : 0);
    double minFocal = 0, maxFocal = 0;
    // Only a complete array of four is used; its first two numbers are the focal range. Otherwise
    // both stay 0.
    if (const bk::Array* info = aux ? aux->getArray(kSXImagePropertyExifAuxLensInfo) : nullptr; info && info->count() == 4) {
        minFocal = numberAt(info, 0);
        maxFocal = numberAt(info, 1);
    }
    // A missing aperture is passed as 0, which the matching takes as unknown.
    const bk::Number* aperture = maker ? maker->getNumber("MaxAperture") : nullptr;
    const bk::Number* focal = exif ? exif->getNumber(kSXImagePropertyExifFocalLength) : nullptr;
    bk::Ref<bk::String> name = lensNameForLensID(lensId, lensText, focal ? focal->doubleValue() : 0.0, minFocal,
                                                 maxFocal, aperture ? aperture->doubleValue() : 0.0);
    // The dictionary is requested anew because aux is null when the file had no ExifAux entries.
    if (name) mutableSubDictionary(props, kSXImagePropertyExifAuxDictionary, false)->setValue(kSXImagePropertyExifAuxLensModel, name.get());
    CMetadataParserExif::finishProperties();
}
