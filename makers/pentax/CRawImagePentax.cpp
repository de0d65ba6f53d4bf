#include "makers/pentax/CRawImagePentax.h"

#include <cmath>
#include <mutex>

#include "core/CTelmoraException.h"
#include "makers/frame/CTagValueParsers.h"
#include "makers/frame/FamilyParserCreate.h"
#include "makers/frame/MakerValues.h"
#include "parsing/CAdobeDNGImageParser.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "support/FactoryRegistry.h"
#include "unpack/CPacked12Unpacker.h"
#include "unpack/CPentaxK10DUnpacker.h"
#include "unpack/CUnpackedUnpacker.h"

namespace {

const char* const kExpandedRange = "IFD0:EXIF:MAKERNOTE:ExpandedDynamicRange";

bk::Ref<bk::Object> boolean(bool v) { return bk::retained(static_cast<bk::Object*>(bk::Boolean::of(v))); }

}  // namespace

bk::Ref<bk::Object> CRawImagePentaxBase::valueForKey(const bk::String* name) {
    if (!name) return CRawImagePluginBase::valueForKey(name);
    const std::string key = name->utf8();
    CPentaxPEFImageParser* p = pefParser();
    double range = 0;
    const bool hasRange = p && p->makerDoubleForPath(kExpandedRange, range);
    if (key == "activeRectAvailableAsTag") {
        auto* dng = dynamic_cast<CAdobeDNGImageParser*>(parser());
        return boolean(dng && dng->hasActiveArea());
    }
    if (key == "hasExtendedDynamicRangeAdjustment") return boolean(hasRange);
    if (key == "extendedDynamicRangeAdjustment") return bk::retained(autoreleasedNumberFromDouble(hasRange ? range : 0.0));
    if (key == "dngBaselineExposureTag") return bk::retained(autoreleasedNumberFromDouble(parser()->baselineExposure()));
    if (key == "pentaxShakeReduction") return bk::retained(autoreleasedNumberFromInt32(p ? p->makerValue() : 0));
    return CRawImagePluginBase::valueForKey(name);
}

std::vector<double> CRawImagePentaxBase::asShotWhiteBalance() {
    CRemapWhiteBalanceTagParser remap(0, 0);
    return parser()->makerArrayAsDoubles("IFD0:EXIF:MAKERNOTE:WhitePoint", remap, 3);
}

uint16_t CRawImagePentaxBase::sensorMaximum() { return uint16_t(parser()->whiteLevel()); }

double CRawImagePentaxBase::dngBaselineExposureAdjustment() {
    // The record's "adjustForExpandedDynamicRange" (false without it).
    bool adjust = false;
    if (!mCameraPlugin->adjustForExpandedDynamicRange(
            adjust, [] { return bk::Ref<bk::Object>(bk::retained(bk::Boolean::of(false))); }) ||
        !adjust)
        return 0.0;
    double range = 0;
    CPentaxPEFImageParser* p = pefParser();
    return p && p->makerDoubleForPath(kExpandedRange, range) ? 1.0 : 0.0;
}

std::vector<double> CRawImagePentaxBase::channelLevels(double fallback) {
    const uint32_t source = effectiveBlackLevelSource();
    std::vector<double> levels;
    if ((source == 10 || source == 15) && parser()->blackLevelArray("IFD0:EXIF:MAKERNOTE", levels) &&
        levels.size() == 4) {
        if (methodVersion() < 2) {
            const double mean = std::floor((levels[0] + levels[1] + levels[2] + levels[3]) * 0.25);
            return std::vector<double>(4, mean);
        }
        return levels;
    }
    return std::vector<double>(4, fallback);
}

std::vector<double> CRawImagePentaxBase::blackLevelOffset() { return channelLevels(0.0); }

void CRawImagePentaxBase::createUnpacker() {
    CRawImagePluginBase::createUnpacker();
    if (mUnpacker) return;
    const CStreamRef stream = parser()->streamPtr();
    const uint32_t offset = rawDataOffset();
    const geomSize_t sensor = effectiveSensorSize();
    const unpackSize_s size{safeuint32(int64_t(sensor.width)).value(), safeuint32(int64_t(sensor.height)).value()};
    const geomRect_t rect = effectiveActiveRect();
    switch (compression()) {
        case 65535: {
            CPentaxPEFImageParser* p = pefParser();
            if (!p) throwTelmoraException();
            auto u = std::make_shared<CPentaxK10DUnpacker>(stream, offset, size, rect);
            u->setHuffmanTable(p->makerBytes());
            // Samples must fit IFD0's depth.
            uint32_t bits = 0;
            if (p->bitsPerSamples.getAt("IFD0", 0, bits) && bits >= 1 && bits <= 16) u->setBitsPerSample(bits);
            mUnpacker = u;
            break;
        }
        case 32773:
            mUnpacker = std::make_shared<CPacked12Unpacker>(stream, offset, size, rect);
            break;
        case 1:
            mUnpacker = std::make_shared<CUnpackedUnpacker>(stream, offset, size, rect);
            break;
        default:
            throwTelmoraException();
    }
}

void installPentaxFamily() {
    static std::once_flag once;
    std::call_once(once, [] {
        provideParserFactoryMaker("CPentaxPEFImageParser", makeParserFactory<CPentaxPEFImageParser>);
        provideRawImageFactoryMaker("CRawImagePentaxBase", makeRawImageFactory<CRawImagePentaxBase>);
        registerParserCreateFunction("com.pentax.raw-image", createFamilyParser<CPentaxPEFImageParser>);
    });
}
