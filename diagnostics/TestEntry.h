#pragma once
// The diagnostic test entry: for one raw file, what every offered reconstruction method and processing
// level hands its engines (block geometry, source description, parameter record, lens filter), the
// filter trees of the rendered images, the file's properties and checksums of the decoded data. Every
// routine builds its own raw images from the file's bytes and turns any failure into a null result.

#include <cstdint>
#include <string>

#include "platform/basekit/Basekit.h"
#include "platform/sorvex/Sorvex.h"
#include "platform/sys/Export.h"

class CRawImage;
class FLImage;

// The loaded file: its bytes (null when the file cannot be read or is above 0xFFFFFFFF bytes) and the
// type identifier of the plug-in's record for the path's extension (null when no record names it).
struct tpFile_s {
    bk::Ref<bk::Data> data;
    bk::Ref<bk::String> typeIdentifier;
};

tpFile_s tpLoadFile(const std::string& path);
void tpReleaseFile(tpFile_s& file);

// The method texts the file's camera offers, newest first; null without a raw image.
bk::Ref<bk::Array> tpSupportedMethods(const tpFile_s& file);
// A raw image over the file's bytes with the method and the level index (0..4) set and the method
// resolved, autoreleased into the current CAutoreleasePool; null on any failure.
CRawImage* tpRawImageForMethod(const tpFile_s& file, const std::string& method, uint32_t level);

// The per-method dictionaries ("DebayerParameters", "ReconstructionData", "KalvoImageFilterParameters",
// "FluxelInitialTreePre", "FluxelInitialTreePost", "BayerImageHash"); null on any failure.
bk::Ref<bk::Dictionary> tpV0Dictionary(const tpFile_s& file, uint32_t level);
bk::Ref<bk::Dictionary> tpV1Dictionary(const tpFile_s& file, uint32_t level);
bk::Ref<bk::Dictionary> tpV2Dictionary(const tpFile_s& file, uint32_t level);
bk::Ref<bk::Dictionary> tpV2DNGDictionary(const tpFile_s& file, uint32_t level);
bk::Ref<bk::Dictionary> tpV3Dictionary(const tpFile_s& file, uint32_t level);
bk::Ref<bk::Dictionary> tpV4Dictionary(const tpFile_s& file, uint32_t level);
bk::Ref<bk::Dictionary> tpV5Dictionary(const tpFile_s& file, uint32_t level);
bk::Ref<bk::Dictionary> tpV6Dictionary(const tpFile_s& file, uint32_t level);
bk::Ref<bk::Dictionary> tpV6DNGDictionary(const tpFile_s& file, uint32_t level);
bk::Ref<bk::Dictionary> tpHalfSizeDictionary(const tpFile_s& file, const std::string& method);

// Through the host's image source: [before, after] debug descriptions of the rendered image's filter
// tree, before and after the filters the plug-in reports under "{Raw}"; null when the source does not
// offer the method and level, or on any failure.
bk::Ref<bk::Array> tpFilterTreeDescription(const tpFile_s& file, const std::string& method, uint32_t level);
// The debug descriptions of the image and of what the filters make of it, each filter's input set to the
// image so far and cleared again afterwards; null when a filter makes no image.
bk::Ref<bk::Array> tpFilterTrees(FLImage* image, const bk::Array* filters);
// The digest text of the rendered image of method "6" at level "2" (rows without padding); null when the
// source does not offer both, or on any failure.
bk::Ref<bk::String> tpBayerImageHash(const tpFile_s& file);
// The property dictionary of the file parsed with the newest method; null on any failure.
bk::Ref<bk::Dictionary> tpMetadataDictionary(const tpFile_s& file);
// The digest text of the decoded sensor data before padding and corrections; null on any failure.
bk::Ref<bk::String> tpRawDataChecksum(const tpFile_s& file);

// SHA-256 of the bytes as sixteen groups of four lower-case hex digits joined by ':'.
std::string tpDigestText(const void* bytes, size_t length);

// arguments: a dictionary whose "path" is a string. Answers a retained dictionary with "reconstruction"
// (always), "metadata" and "rawdata_checksum" (when they exist); null for an unusable argument.
TELMORA_EXPORT BKMutableDictionaryRef TelmoraTP(BKDictionaryRef arguments);
