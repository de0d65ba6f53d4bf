// Lens identities of the maker notes and their names from the lens dictionaries of the support data, and
// the Nikon lens record (maker tag 0x98) with its enciphered versions.

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "metadata/MetadataDictionaries.h"
#include "metadata/makers/CMetadataParserNikon.h"
#include "metadata/makers/NikonCipher.h"
#include "platform/sorvex/PropertyKeys.h"
#include "support/CTelmoraSupport.h"

namespace {

std::mutex gLookupMutex;
LensDictionaryLookup gLookup;

bk::Ref<bk::Dictionary> lensDictionary(const char* key) {
    LensDictionaryLookup lookup;
    {
        std::lock_guard<std::mutex> lock(gLookupMutex);
        lookup = gLookup;
    }
    if (lookup) return lookup(key);
    bk::Ref<bk::String> text = bk::String::create(key);
    return text ? lensDictionaryForKey(text.get()) : nullptr;
}

struct lensCandidate_s {
    bk::Ref<bk::String> name;
    double minFocal = 0, maxFocal = 0, apertureAtMin = 0, apertureAtMax = 0;
};

double numberOrZero(const bk::Array* a, size_t i) {
    const bk::Number* n = a->atAs<bk::Number>(i);
    return n ? n->doubleValue() : 0.0;
}

// The usable candidates of the key text in the maker's dictionary.
std::vector<lensCandidate_s> candidatesFor(const char* database, const char* keyText) {
    std::vector<lensCandidate_s> out;
    bk::Ref<bk::Dictionary> dictionary = lensDictionary(database);
    if (!dictionary) return out;
    bk::Array* entries = dictionary->getArray(keyText);
    if (!entries) return out;
    for (size_t i = 0; i < entries->count(); ++i) {
        const bk::Array* item = entries->atAs<bk::Array>(i);
        if (!item || item->count() != 5) continue;
        bk::String* name = item->atAs<bk::String>(0);
        if (!name) continue;
        out.push_back({bk::retained(name), numberOrZero(item, 1), numberOrZero(item, 2), numberOrZero(item, 3),
                       numberOrZero(item, 4)});
    }
    return out;
}

enum class ChoiceRule { full, pentax };

// The candidate that fits the Exif focal length, the lens range and the aperture best; several equally
// good ones are named together ("B or A").
bk::Ref<bk::String> chooseLens(CMetadataParserExif* parser, const std::vector<lensCandidate_s>& candidates,
                               ChoiceRule rule) {
    if (candidates.empty()) return nullptr;
    if (candidates.size() == 1) return candidates[0].name;
    const bk::Ref<bk::String>& fallback = candidates[0].name;
    bk::Dictionary* exif = parser->currentExifDictionary();
    const bk::Number* focalNumber = numberInSubDictionary(exif, nullptr, kSXImagePropertyExifFocalLength);
    double focal = 0;
    if (rule == ChoiceRule::full) {
        if (!focalNumber) return fallback;
        focal = focalNumber->doubleValue();
    } else {
        focal = focalNumber ? std::trunc(focalNumber->doubleValue()) : 0.0;
    }
    const bk::Number* apertureNumber = numberInSubDictionary(exif, nullptr, kSXImagePropertyExifMaxApertureValue);
    bool testAperture = true;
    double fNumber;
    if (rule == ChoiceRule::full) {
        fNumber = std::pow(2.0, (apertureNumber ? apertureNumber->doubleValue() : 0.0) / 2.0);
    } else {
        testAperture = apertureNumber != nullptr;
        fNumber = apertureNumber ? apertureNumber->doubleValue() : 0.0;
    }
    double lensMin = 0, lensMax = 0;
    if (rule == ChoiceRule::full) {
        bk::Array* info = arrayInSubDictionary(parser->properties(), kSXImagePropertyExifAuxDictionary,
                                               kSXImagePropertyExifAuxLensInfo);
        if (info && info->count() == 4) {
            lensMin = numberOrZero(info, 0);
            lensMax = numberOrZero(info, 1);
        }
    }
    double best = 999999999.0;
    bk::Ref<bk::String> bestName;
    std::vector<bk::Ref<bk::String>> matches;
    for (size_t i = 1; i < candidates.size(); ++i) {
        const lensCandidate_s& c = candidates[i];
        if (lensMin > 0 && std::fabs(lensMin - c.minFocal) > 0.9) continue;
        if (lensMax > 0 && std::fabs(lensMax - c.maxFocal) > 0.9) continue;
        if (focal < c.minFocal - 0.9 || focal > c.maxFocal + 0.9) continue;
        if (testAperture && fNumber > 0) {
            if (fNumber < c.apertureAtMin - 0.15 || fNumber > c.apertureAtMax + 0.15) continue;
            double expected = c.apertureAtMin;
            if (c.minFocal != c.maxFocal && c.apertureAtMin != c.apertureAtMax)
                expected = std::exp(std::log(c.apertureAtMin) + (std::log(focal) - std::log(c.minFocal)) *
                                                                     (std::log(c.apertureAtMax) - std::log(c.apertureAtMin)) /
                                                                     (std::log(c.maxFocal) - std::log(c.minFocal)));
            const double diff = std::fabs(fNumber - expected);
            if (diff > best + 0.15) continue;
            if (diff < best - 0.15) bestName = c.name;
            best = diff;
        }
        matches.push_back(c.name);
    }
    if (matches.empty()) return fallback;
    std::string result = bestName ? bestName->utf8() : std::string();
    for (const auto& name : matches) {
        const std::string n = name->utf8();
        if (result.empty())
            result = n;
        else if (!(bestName && n == bestName->utf8()))
            result += " or " + n;
    }
    return bk::String::create(result);
}

}  // namespace

void setLensDictionaryLookup(LensDictionaryLookup lookup) {
    std::lock_guard<std::mutex> lock(gLookupMutex);
    gLookup = std::move(lookup);
}

bk::Ref<bk::String> nikonLensName(CMetadataParserExif* parser, uint64_t lensID) {
    char key[32];
    std::snprintf(key, sizeof key, "%02X %02X %02X %02X %02X %02X %02X %02X", unsigned(lensID >> 56 & 0xFF),
                  unsigned(lensID >> 48 & 0xFF), unsigned(lensID >> 40 & 0xFF), unsigned(lensID >> 32 & 0xFF),
                  unsigned(lensID >> 24 & 0xFF), unsigned(lensID >> 16 & 0xFF), unsigned(lensID >> 8 & 0xFF),
                  unsigned(lensID & 0xFF));
    return chooseLens(parser, candidatesFor("nikon", key), ChoiceRule::full);
}

bk::Ref<bk::String> olympusLensName(CMetadataParserExif*, uint32_t lensKey) {
    char key[16];
    std::snprintf(key, sizeof key, "%1X %02X %02X", lensKey >> 16, (lensKey >> 8) & 0xFF, lensKey & 0xFF);
    std::vector<lensCandidate_s> c = candidatesFor("olympus", key);
    return c.empty() ? nullptr : c[0].name;
}

bk::Ref<bk::String> pentaxLensName(CMetadataParserExif* parser, int32_t lensID) {
    char key[16];
    std::snprintf(key, sizeof key, "%d %d", (lensID >> 8) & 0xFF, lensID & 0xFF);
    return chooseLens(parser, candidatesFor("pentax", key), ChoiceRule::pentax);
}

bk::Ref<bk::String> samsungLensName(CMetadataParserExif*, uint16_t lensType) {
    char key[16];
    std::snprintf(key, sizeof key, "%u", unsigned(lensType));
    std::vector<lensCandidate_s> c = candidatesFor("samsung", key);
    return c.empty() ? nullptr : c[0].name;
}

bk::Ref<bk::String> sonyLensName(CMetadataParserExif* parser, int64_t lensID) {
    if (lensID == 65535)
        if (bk::String* model = stringInSubDictionary(parser->properties(), kSXImagePropertyExifAuxDictionary,
                                                      kSXImagePropertyExifAuxLensModel))
            return bk::retained(model);
    char key[32];
    std::snprintf(key, sizeof key, "%" PRId64, lensID);
    return chooseLens(parser, candidatesFor("sony", key), ChoiceRule::full);
}

// The Nikon lens record

uint32_t decipherNikonLensData(uint8_t* bytes, uint32_t count, uint32_t shutterCount, uint64_t serial) {
    if (count < 12) return 0;
    uint32_t version = 0;
    for (int i = 0; i < 4; ++i) version = version * 10 + uint32_t(bytes[i] - '0');
    if (version < 201) return version;
    if (shutterCount == 0) return 0;
    nikonCipher(bytes + 4, count - 4, uint32_t(serial), shutterCount);
    return version;
}

void CMetadataParserNikon::addLensData(uint8_t* bytes, uint32_t count, uint32_t shutterCount, uint64_t serial,
                                       uint8_t lensType) {
    const uint32_t version = decipherNikonLensData(bytes, count, shutterCount, serial);
    uint32_t start, distanceByte;
    bool hasDistance;
    switch (version) {
        case 100:
            start = 6;
            distanceByte = 0;
            hasDistance = false;
            break;
        case 101:
        case 201:
        case 202:
        case 203:
            start = 11;
            distanceByte = 9;
            hasDistance = true;
            break;
        case 204:
            start = 12;
            distanceByte = 10;
            hasDistance = true;
            break;
        default:
            return;
    }
    bk::MutableDictionary* aux = mutableSubDictionary(properties(), kSXImagePropertyExifAuxDictionary, false);
    if (hasDistance && distanceByte < count) {
        const float d = std::exp(float(bytes[distanceByte]) * 2.3025851f / 40.0f);
        aux->setValue(kSXImagePropertyMakerNikonFocusDistance, bk::Number::create(d / 100.0f));
    }
    if (start + 6 >= count) return;
    uint64_t lensID = 0;
    for (uint32_t i = 0; i < 7; ++i) lensID = lensID << 8 | bytes[start + i];
    lensID = lensID << 8 | lensType;
    aux->setValue(kSXImagePropertyExifAuxLensID, bk::Number::create(int64_t(lensID)));
    if (bk::Ref<bk::String> name = nikonLensName(this, lensID)) aux->setValue(kSXImagePropertyExifAuxLensModel, name);
}

bk::Ref<bk::String> minoltaLensName(CMetadataParserExif* parser, uint32_t lensID) {
    char key[16];
    std::snprintf(key, sizeof key, "%u", lensID);
    return chooseLens(parser, candidatesFor("minolta", key), ChoiceRule::full);
}
