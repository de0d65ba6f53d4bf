#pragma once
// Test-side writer of Leaf MOS files: IFD0 with the sensor data (16-bit samples or a lossless JPEG) and
// the "PKTS" record tree of tag 34310; records are built with mosRecord and nested by giving a record
// other records as its data.

#include <cstdint>
#include <string>
#include <vector>

#include "testing/rawkit/TiffWriter.h"

namespace telmora::rawkit {

// One record: the mark, the name, the data size in the given byte order, then the data.
std::vector<uint8_t> mosRecord(const std::string& name, const std::vector<uint8_t>& data, ByteOrder order);
// A text value (its zero appended).
std::vector<uint8_t> mosText(const std::string& text);
// Records one after another.
std::vector<uint8_t> mosRecords(const std::vector<std::vector<uint8_t>>& records);

struct mosFile_s {
    ByteOrder order = ByteOrder::big;
    std::string make = "Leaf";
    uint32_t width = 0, height = 0;
    uint16_t compression = 1;
    std::vector<uint8_t> rawData;
    std::vector<uint8_t> tree;
    uint16_t treeType = kByte;
};

std::vector<uint8_t> writeMos(const mosFile_s& f);

}  // namespace telmora::rawkit
