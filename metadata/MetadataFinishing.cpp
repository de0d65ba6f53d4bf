// The finishing steps of a parse: temporary values become host values (lens, picture style, image
// stabilization, AF areas, owner and serial numbers, the ISO of high-sensitivity files) and the
// temporary dictionaries are removed.

#include <cmath>
#include <cstdio>

#include "metadata/CMetadataParserExif.h"
#include "metadata/MetadataDictionaries.h"
#include "metadata/MetadataKeys.h"
#include "platform/sorvex/PropertyKeys.h"

void CMetadataParserExif::finishProperties() {
    addAFInfo();
    addPictureStyle();
    addImageStabilization();
    bk::MutableDictionary* props = properties();
    if (auto* tiff = bk::as<bk::MutableDictionary>(props->get(kSXImagePropertyTIFFDictionary)))
        tiff->removeValue(kMetadataSubfileTypeKey);
    props->removeValue(kMetadataTemporaryDictionary);

    bk::Dictionary* exif = props->getDictionary(kSXImagePropertyExifDictionary);
    auto copyToAux = [&](const char* exifKey, const char* auxKey, bool wantArray) {
        bk::Object* value = exif ? exif->get(exifKey) : nullptr;
        if (!value || (wantArray ? !bk::is<bk::Array>(value) : !bk::is<bk::String>(value))) return;
        mutableSubDictionary(props, kSXImagePropertyExifAuxDictionary, false)->setValue(auxKey, value);
    };
    copyToAux(kMetadataCameraOwnerNameKey, kSXImagePropertyExifAuxOwnerName, false);
    copyToAux(kMetadataBodySerialNumberKey, kSXImagePropertyExifAuxSerialNumber, false);

    if (!hasKeyInSubDictionary(props, kSXImagePropertyExifAuxDictionary, kSXImagePropertyExifAuxLensModel)) {
        if (bk::String* model = stringInSubDictionary(props, kSXImagePropertyExifDictionary, kMetadataLensModelKey))
            mutableSubDictionary(props, kSXImagePropertyExifAuxDictionary, false)
                ->setValue(kSXImagePropertyExifAuxLensModel, model);
        else if (bk::Ref<bk::String> description = lensDescription())
            mutableSubDictionary(props, kSXImagePropertyExifAuxDictionary, false)
                ->setValue(kSXImagePropertyExifAuxLensModel, description);
    }
    if (!hasKeyInSubDictionary(props, kSXImagePropertyExifAuxDictionary, kSXImagePropertyExifAuxLensModel))
        if (auto* aux = bk::as<bk::MutableDictionary>(props->get(kSXImagePropertyExifAuxDictionary)))
            aux->removeValue(kSXImagePropertyExifAuxLensID);
    copyToAux(kMetadataLensSerialNumberKey, kSXImagePropertyExifAuxLensSerialNumber, false);
    copyToAux(kMetadataLensSpecificationKey, kSXImagePropertyExifAuxLensInfo, true);

    // High-sensitivity files write 65535 and give the value in the field their sensitivity type names.
    bk::Array* ratings = arrayInSubDictionary(props, kSXImagePropertyExifDictionary, kSXImagePropertyExifISOSpeedRatings);
    const bk::Number* first = ratings ? ratings->atAs<bk::Number>(0) : nullptr;
    const int64_t iso = first ? first->int64Value() : 0;
    const char* chosen = nullptr;
    switch (intInSubDictionary(props, kSXImagePropertyExifDictionary, kSXImagePropertyExifSensitivityType)) {
        case 1:
        case 4:
        case 5:
        case 7: chosen = kSXImagePropertyExifStandardOutputSensitivity; break;
        case 2:
        case 6: chosen = kSXImagePropertyExifRecommendedExposureIndex; break;
        case 3: chosen = kSXImagePropertyExifISOSpeed; break;
        default: break;
    }
    if (chosen && iso >= 65535) {
        bk::Number* value = numberInSubDictionary(props, kSXImagePropertyExifDictionary, chosen);
        if (value && value->int64Value() != 0)
            exifDictionary(true)->setValue(kSXImagePropertyExifISOSpeedRatings, bk::Array::create({value}));
    }
}

void CMetadataParserExif::addLensInfo() {
    bk::MutableDictionary* props = properties();
    if (bk::Dictionary* info = props->getDictionary(kMetadataLensInfoDictionary)) {
        auto value = [&](const char* key) {
            const bk::Number* n = info->getNumber(key);
            return n ? double(n->floatValue()) : 0.0;
        };
        setLensInfo(value(kMetadataMinFocalLengthKey), value(kMetadataMaxFocalLengthKey),
                    value(kMetadataMaxApertureAtMinFocalKey), value(kMetadataMaxApertureAtMaxFocalKey));
    }
    props->removeValue(kMetadataLensInfoDictionary);
}

void CMetadataParserExif::setLensInfo(double minFocal, double maxFocal, double apertureAtMin, double apertureAtMax) {
    if (!(minFocal > 0) || !(maxFocal > 0)) return;
    auto rounded = [](double aperture) {
        const double r = std::round(aperture * 10.0) / 10.0;
        return r < 0 ? 0.0 : r;
    };
    bk::Ref<bk::Number> values[4] = {bk::Number::create(minFocal), bk::Number::create(maxFocal),
                                     bk::Number::create(rounded(apertureAtMin)),
                                     bk::Number::create(rounded(apertureAtMax))};
    mutableSubDictionary(properties(), kSXImagePropertyExifAuxDictionary, false)
        ->setValue(kSXImagePropertyExifAuxLensInfo,
                   bk::Array::create({values[0].get(), values[1].get(), values[2].get(), values[3].get()}));
}

bk::Ref<bk::String> CMetadataParserExif::lensDescription() {
    bk::Array* info = arrayInSubDictionary(properties(), kSXImagePropertyExifAuxDictionary, kSXImagePropertyExifAuxLensInfo);
    if (!info || info->count() != 4) return nullptr;
    double v[4];
    for (size_t i = 0; i < 4; ++i) {
        const bk::Number* n = info->atAs<bk::Number>(i);
        if (!n) return nullptr;
        v[i] = n->doubleValue();
    }
    const double minFocal = v[0], maxFocal = v[1], apMin = v[2], apMax = v[3];
    const bool sameFocal = std::fabs(maxFocal - minFocal) < 0.01, sameAperture = std::fabs(apMin - apMax) < 0.01;
    char text[128];
    if (apMin > 0 && apMax > 0) {
        if (sameFocal && sameAperture)
            std::snprintf(text, sizeof text, "%.1f mm f/%.1f", minFocal, apMin);
        else if (sameFocal)
            std::snprintf(text, sizeof text, "%.1f mm f/%.1f-%.1f", minFocal, apMin, apMax);
        else if (sameAperture)
            std::snprintf(text, sizeof text, "%.1f-%.1f mm f/%.1f", minFocal, maxFocal, apMin);
        else
            std::snprintf(text, sizeof text, "%.1f-%.1f mm f/%.1f-%.1f", minFocal, maxFocal, apMin, apMax);
    } else if (sameFocal) {
        std::snprintf(text, sizeof text, "%.1f mm", minFocal);
    } else {
        std::snprintf(text, sizeof text, "%.1f-%.1f mm", minFocal, maxFocal);
    }
    return bk::String::create(text);
}

int32_t CMetadataParserExif::pictureStyleColorSpace() {
    if (bk::Number* n = numberInSubDictionary(properties(), kMetadataPictStyleSettingDictionary,
                                              kSXImagePropertyExifColorSpace))
        return n->int32Value();
    if (bk::Number* n = numberInSubDictionary(currentExifDictionary(), nullptr, kSXImagePropertyExifColorSpace))
        return n->int32Value();
    return -1;
}

const char* CMetadataParserExif::colorSpaceName(int32_t code) {
    switch (code) {
        case -1: return "uncalibrated";
        case 1: return "sRGB";
        case 2: return "Adobe RGB";
        case 3: return "Pro Photo RGB";
        default: return nullptr;
    }
}

void CMetadataParserExif::setPictureStyleEntry(const char* dictionaryKey, const char* key, const char* text,
                                               float value, float normalizedValue) {
    bk::MutableDictionary* target = mutableSubDictionary(properties(), dictionaryKey, false);
    if (!target || !key) return;
    bk::Ref<bk::String> label = text ? bk::String::create(text)
                                     : bk::String::createWithFormat("%ld", long(std::isfinite(value) ? value : 0));
    if (!label) return;
    bk::Ref<bk::Number> v = bk::Number::create(value), n = bk::Number::create(normalizedValue);
    target->setValue(key, bk::Array::create({label.get(), v.get(), n.get()}));
}

void CMetadataParserExif::setInvertedFocusMode(uint16_t flag) {
    bk::MutableDictionary* aux = mutableSubDictionary(properties(), kSXImagePropertyExifAuxDictionary, false);
    if (flag == 0 || flag == 1)
        aux->setValue(kSXImagePropertyMakerNikonFocusMode, bk::Number::create(int32_t(flag == 0 ? 1 : 0)));
    else
        aux->removeValue(kSXImagePropertyMakerNikonFocusMode);
}

void CMetadataParserExif::setPictureStyleInt(const char* key, int32_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%ld", long(value));
    setPictureStyleEntry(kMetadataPictureStyleDictionary, key, text, float(value), float(value));
}

void CMetadataParserExif::addPictureStyle() {
    bk::MutableDictionary* props = properties();
    if (auto* style = bk::as<bk::Dictionary>(props->get(kMetadataPictureStyleDictionary))) {
        if (!style->containsKey(kMetadataMonochromeKey))
            setPictureStyleEntry(kMetadataPictureStyleDictionary, kMetadataMonochromeKey, "0", 0, 0);
        addPictureStyleColorSpace();
    }
    props->removeValue(kMetadataPictStyleSettingDictionary);
    props->removeValue(kMetadataPictStyleNormalizedDictionary);
}

void CMetadataParserExif::addPictureStyleColorSpace() {
    const int32_t space = pictureStyleColorSpace();
    if (space < 0) return;
    char number[24];
    std::snprintf(number, sizeof number, "%ld", long(space));
    const char* name = colorSpaceName(space);
    setPictureStyleEntry(kMetadataPictureStyleDictionary, kMetadataPictStyleColorSpaceKey, name ? name : number,
                         float(space), float(space));
}

void CMetadataParserExif::addImageStabilization() {
    auto* aux = bk::as<bk::MutableDictionary>(properties()->get(kSXImagePropertyExifAuxDictionary));
    bk::Object* value = aux ? aux->get(kMetadataImageStabilizationKey) : nullptr;
    if (!value) return;
    const bk::Number* n = bk::as<bk::Number>(value);
    const int64_t v = n ? n->int64Value() : 0;
    if (v == 32767)
        aux->removeValue(kMetadataImageStabilizationKey);
    else
        aux->setValue(kMetadataImageStabilizationKey, bk::Number::create(v));
}

void CMetadataParserExif::addAFInfo() {
    if (mAFAreas.empty()) return;
    // Without a usable AF frame the areas cannot be placed: they are left out.
    if (mAFImageWidth <= 0 || mAFImageHeight <= 0) return;
    bk::MutableArray* list = mutableArrayInDictionary(mutableSubDictionary(properties(), kSXImagePropertyExifAuxDictionary, false),
                                                      kMetadataAFInfoKey);
    int32_t originX = 0, originY = 0;
    float frameWidth = float(mAFImageWidth), frameHeight = float(mAFImageHeight);
    const bool narrowed = autoFocusArea(&originX, &originY, &frameWidth, &frameHeight);
    if (!(frameWidth > 0) || !(frameHeight > 0)) return;
    auto contains = [](const std::vector<uint32_t>& points, uint32_t i) {
        for (uint32_t p : points)
            if (p == i) return true;
        return false;
    };
    for (size_t i = 0; i < mAFAreas.size(); ++i) {
        const metadataAFArea_s& a = mAFAreas[i];
        float cx = float(a.centreX), cy = float(a.centreY);
        const float w = float(a.width), h = float(a.height);
        if (a.width <= 0 || a.height <= 0) continue;
        if (narrowed) {
            cx -= float(originX);
            cy -= float(originY);
            if (std::fabs(cx) + w * 0.5f > frameWidth * 0.5f || std::fabs(cy) + h * 0.5f > frameHeight * 0.5f) continue;
        }
        const bool focused = contains(mFocusedAFPoints, uint32_t(i)), selected = contains(mSelectedAFPoints, uint32_t(i));
        const char* letter = focused && selected ? "F" : focused ? "f" : selected ? "s" : "n";
        bk::Ref<bk::Number> values[4] = {
            bk::Number::create(cx / frameWidth + 0.5f - (w / frameWidth) * 0.5f),
            bk::Number::create(cy / frameHeight + 0.5f - (h / frameHeight) * 0.5f),
            bk::Number::create(w / frameWidth), bk::Number::create(h / frameHeight)};
        for (const auto& v : values) list->append(v.get());
        list->append(bk::String::create(letter).get());
    }
}
