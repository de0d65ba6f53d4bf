#include "testing/rawkit/MosWriter.h"

#include <cstring>

namespace telmora::rawkit {

std::vector<uint8_t> mosRecord(const std::string& name, const std::vector<uint8_t>& data, ByteOrder order) {
    std::vector<uint8_t> r(52 + data.size(), 0);
    const bool big = order == ByteOrder::big;
    const uint8_t mark[4] = {'P', 'K', 'T', 'S'};
    for (int i = 0; i < 4; ++i) r[size_t(i)] = big ? mark[i] : mark[3 - i];
    std::memcpy(r.data() + 8, name.data(), std::min<size_t>(name.size(), 31));
    const uint32_t n = uint32_t(data.size());
    for (int i = 0; i < 4; ++i) r[size_t(48 + i)] = uint8_t(big ? n >> (24 - 8 * i) : n >> (8 * i));
    std::copy(data.begin(), data.end(), r.begin() + 52);
    return r;
}

std::vector<uint8_t> mosText(const std::string& text) {
    std::vector<uint8_t> v(text.begin(), text.end());
    v.push_back(0);
    return v;
}

std::vector<uint8_t> mosRecords(const std::vector<std::vector<uint8_t>>& records) {
    std::vector<uint8_t> out;
    for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
    return out;
}

std::vector<uint8_t> writeMos(const mosFile_s& f) {
    CTiffFile file(f.order);
    IfdPtr ifd0 = file.addIfd();
    ifd0->ascii(tag::Make, f.make);
    ifd0->stripImage(f.width, f.height, {16}, f.compression, 32803, f.rawData, f.height);
    if (!f.tree.empty()) ifd0->bytes(34310, f.tree, f.treeType);
    // Readers look for a further record after the tree's last one.
    file.trailer(std::vector<uint8_t>(64, 0));
    file.padTo(1024);
    return file.bytes();
}

}  // namespace telmora::rawkit
