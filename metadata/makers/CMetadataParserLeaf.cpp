#include "metadata/makers/CMetadataParserLeaf.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/CTelmoraException.h"
#include "metadata/MetadataBytes.h"
#include "metadata/MetadataDictionaries.h"
#include "metadata/MetadataTagTables.h"
#include "parsing/CEmbeddedThumbnail.h"
#include "platform/sorvex/PropertyKeys.h"

namespace {

constexpr uint32_t kMagic = 0x504B5453;  // "PKTS"

void thunkLeafBlock(CMetadataParser* parser, const std::string&, const metadataTagDescriptor_s&,
                    const metadataIFDEntry_s& e, int64_t base, bool bigEndian, bool) {
    if (auto* p = dynamic_cast<CMetadataParserLeaf*>(parser)) p->handleLeafBlock(e, base, bigEndian);
}

const metadataTagDescriptor_s kLeafIFD0Table[] = {
    metadataIncludeRow(kMetadataIFD0Table),
    {34310, metadataTypeMask(kMetadataTypeByte, kMetadataTypeASCII, kMetadataTypeUndefined), 0, nullptr, nullptr,
     thunkLeafBlock, kMetadataToHost, nullptr},
    kMetadataEndRow,
};

bool isSkippedRecord(const std::string& name) {
    return name == "CaptureObj_selection" || name == "CaptureObj_tone_curve" || name == "CaptureObj_sharpness" ||
           name == "ShootObj_color_setup" || name == "ShootObj_save_setup";
}

}  // namespace

CMetadataParser* CMetadataParserLeaf::create(const CStreamRef& stream, bk::MutableDictionary* properties, bk::Data* xmp) {
    return createAutoreleasedParser<CMetadataParserLeaf>(stream, properties, xmp);
}

const metadataTagDescriptor_s* CMetadataParserLeaf::ifd0Table() { return kLeafIFD0Table; }

bool CMetadataParserLeaf::isIFD0Table(const metadataTagDescriptor_s* table) {
    return table == kLeafIFD0Table || CMetadataParserExif::isIFD0Table(table);
}

void CMetadataParserLeaf::handleLeafBlock(const metadataIFDEntry_s& e, int64_t base, bool bigEndian) {
    const uint64_t length = uint64_t(e.count) * metadataTypeSize(e.type);
    walkRecords(base, e.valueOffset(bigEndian), length, bigEndian, 0);
}

void CMetadataParserLeaf::walkRecords(int64_t base, uint64_t start, uint64_t length, bool bigEndian, uint32_t depth) {
    if (depth > kMaxRecordDepth) return;
    uint64_t at = start;
    const uint64_t end = start + length;
    while (end - at > kRecordHeaderBytes && !allSeen()) {
        uint8_t header[kRecordHeaderBytes];
        if (at > UINT32_MAX || readAt(header, base, uint32_t(at), kRecordHeaderBytes) != kRecordHeaderBytes) return;
        if (metadataLoad32(header, bigEndian) != kMagic) return;
        const std::string name(reinterpret_cast<const char*>(header + 8), strnlen(reinterpret_cast<const char*>(header + 8), 32));
        const uint64_t size = metadataLoad32(header + 48, bigEndian);
        const uint64_t data = at + kRecordHeaderBytes;
        auto text = [&]() -> std::string {
            char buffer[40] = {};
            const uint32_t n = uint32_t(std::min<uint64_t>(size, 39));
            if (data > UINT32_MAX || readAt(buffer, base, uint32_t(data), n) != n) return {};
            return std::string(buffer, strnlen(buffer, n));
        };
        if (name == "CaptProf_raw_data_rotation" || name == "ImgProf_rotation_angle") {
            int value = 0;
            if (std::sscanf(text().c_str(), "%d", &value) == 1) {
                (name == "ImgProf_rotation_angle" ? rotationAngle : rawRotation) = value;
                (name == "ImgProf_rotation_angle" ? rotationAngleSeen : rawRotationSeen) = true;
            }
        } else if (name == "CameraObj_ISO_speed") {
            unsigned value = 0;
            static const int32_t kIsos[] = {12, 25, 50, 100, 200, 400, 800};
            if (std::sscanf(text().c_str(), "%u", &value) == 1) {
                if (value <= 6) iso = kIsos[value];
                isoSeen = true;
            }
        } else if (name == "JPEG_preview_data") {
            if (data <= UINT32_MAX && size <= UINT32_MAX) {
                previewOffset = uint32_t(data);
                previewLength = uint32_t(size);
                previewSeen = true;
            }
        } else if (!isSkippedRecord(name) && size > kRecordHeaderBytes) {
            walkRecords(base, data, std::min(size, end - data), bigEndian, depth + 1);
        }
        if (size > end - data) return;
        at = data + size;
    }
}

std::shared_ptr<CEmbeddedThumbnail> CMetadataParserLeaf::embeddedImage(uint64_t requestedSize) {
    std::vector<std::shared_ptr<CEmbeddedThumbnail>> candidates;
    if (auto first = CMetadataParserExif::embeddedImage(requestedSize)) candidates.push_back(first);
    if (previewSeen) {
        if (previewOffset > uint32_t(INT32_MAX)) throwTelmoraException();
        if (auto preview = jpegPreviewAt(previewOffset, previewLength, 0)) {
            const int64_t o = intInSubDictionary(properties(), nullptr, kSXImagePropertyOrientation);
            preview->setOrientation(o == 6 ? 8 : o == 8 ? 6 : uint32_t(std::max<int64_t>(o, 0)));
            candidates.push_back(preview);
        }
    }
    return chooseEmbeddedImage(candidates, requestedSize);
}
