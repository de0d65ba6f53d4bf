#include "unpack/CLosslessJpegUnpacker.h"

#include <algorithm>
#include <cstring>

#include "unpack/CLosslessJpegDecoder.h"

void CLosslessJpegUnpacker::checkParameters() {
    if (samplesPerPixel() != 1) throwTelmoraException();
    // Each sample takes at least one bit of the data.
    const unpackSize_s size = sensorSize();
    if (uint64_t(size.width) * size.height > uint64_t(dataSize().value()) * 8) throwTelmoraException();
}

std::vector<uint32_t> CLosslessJpegUnpacker::sliceWidths(uint32_t rowSamples) const {
    if (mSlices.empty()) return {rowSamples};
    safeuint32 sum = 0u;
    for (uint32_t w : mSlices) {
        if (w == 0) throwTelmoraException();
        sum += w;
    }
    if (sum.value() != rowSamples) throwTelmoraException();  // slices that do not make up the row
    return mSlices;
}

std::vector<uint16_t> CLosslessJpegUnpacker::decodeWhole(const CLosslessJpegDecoder& decoder) {
    std::vector<uint16_t> samples(decoder.rowSamples() * decoder.height());
    decoder.decode(samples.data(), samples.size(), decoder.rowSamples());
    return samples;
}

void CLosslessJpegUnpacker::unpack() {
    const std::vector<uint8_t> bytes = readBytes(dataOffset(), dataSize().value());
    CLosslessJpegDecoder decoder(bytes.data(), bytes.size(), decoderFlags());
    const unpackSize_s size = sensorSize();
    if (decoder.lumaUnits() != 1 || uint64_t(decoder.rowSamples()) * decoder.height() != uint64_t(size.width) * size.height)
        throwTelmoraException();  // the JPEG does not hold the sensor's samples
    const std::vector<uint32_t> slices = sliceWidths(size.width);
    uint16_t* const out = unpackedPixels();
    const size_t stride = unpackedRowStride();
    if (slices.size() == 1 && decoder.rowSamples() == size.width) {
        decoder.decode(out, unpackedCapacity(), stride);
        return;
    }
    const std::vector<uint16_t> samples = decodeWhole(decoder);
    const uint16_t* src = samples.data();
    uint32_t x = 0;
    for (uint32_t w : slices) {
        for (uint32_t y = 0; y < size.height; ++y, src += w) std::memcpy(out + size_t(y) * stride + x, src, size_t(w) * 2);
        x += w;
    }
}

uint32_t CHasselbladUnpacker::decoderFlags() const { return CLosslessJpegDecoder::kAcceptPairPredictor; }

CLosslessJpegSRawUnpacker::CLosslessJpegSRawUnpacker(CStreamRef stream, uint32_t dataOffset, unpackSize_s sensorSize,
                                                     geomRect_t activeRect, std::array<uint32_t, 3> multipliers,
                                                     bool integerForm, uint32_t value)
    : CLosslessJpegUnpacker(std::move(stream), dataOffset, sensorSize, activeRect),
      mMultipliers(multipliers),
      mIntegerForm(integerForm),
      mValue(value) {}

uint32_t CLosslessJpegSRawUnpacker::decoderFlags() const { return CLosslessJpegDecoder::kAcceptSubsampledLuma; }

void CLosslessJpegSRawUnpacker::checkParameters() {
    const unpackSize_s size = sensorSize();
    if (samplesPerPixel() != 3 || size.width % 2 != 0) throwTelmoraException();
    // Two luma samples and two chroma samples for every two pixels at the least, one bit each.
    if (uint64_t(size.width) * size.height * 3 / 2 > uint64_t(dataSize().value()) * 8) throwTelmoraException();
}

void CLosslessJpegSRawUnpacker::unpack() {
    const std::vector<uint8_t> bytes = readBytes(dataOffset(), dataSize().value());
    CLosslessJpegDecoder decoder(bytes.data(), bytes.size(), decoderFlags());
    const uint32_t luma = decoder.lumaUnits();
    if (luma == 1) throwTelmoraException();  // not a subsampled scan
    const uint32_t units = luma + 2, mcuRows = luma / 2;
    const unpackSize_s size = sensorSize();
    const uint32_t width = size.width, height = size.height;
    if (height % mcuRows != 0) throwTelmoraException();
    const uint32_t mcuAcross = width / 2, mcuDown = height / mcuRows;
    if (decoder.rowSamples() % units != 0 ||
        uint64_t(decoder.rowSamples() / units) * decoder.height() != uint64_t(mcuAcross) * mcuDown)
        throwTelmoraException();  // the JPEG does not hold the image's MCUs
    std::vector<uint32_t> slices = sliceWidths(uint32_t(std::min<uint64_t>(uint64_t(mcuAcross) * units, UINT32_MAX)));
    for (uint32_t& w : slices) {
        if (w % units != 0) throwTelmoraException();
        w /= units;
    }
    const std::vector<uint16_t> samples = decodeWhole(decoder);

    // Luma and chroma per pixel; chroma is known at the first column of each MCU's first row.
    const size_t pixels = size_t(width) * height;
    std::vector<int16_t> y(pixels), cb(pixels), cr(pixels);
    const uint16_t* src = samples.data();
    uint32_t x0 = 0;
    for (uint32_t w : slices) {
        for (uint32_t my = 0; my < mcuDown; ++my)
            for (uint32_t mx = x0; mx < x0 + w; ++mx, src += units) {
                const size_t at = size_t(my * mcuRows) * width + 2 * mx;
                for (uint32_t u = 0; u < luma; ++u) y[at + size_t(u >> 1) * width + (u & 1)] = int16_t(src[u]);
                cb[at] = int16_t(src[luma] - 16384);
                cr[at] = int16_t(src[luma + 1] - 16384);
            }
        x0 += w;
    }
    for (uint32_t row = 0; row < height; ++row) {
        const size_t r = size_t(row) * width;
        if (mcuRows == 2 && (row & 1))
            for (uint32_t col = 0; col < width; col += 2) {
                const size_t i = r + col;
                cb[i] = row == height - 1 ? cb[i - width] : int16_t((cb[i - width] + cb[i + width] + 1) >> 1);
                cr[i] = row == height - 1 ? cr[i - width] : int16_t((cr[i - width] + cr[i + width] + 1) >> 1);
            }
        for (uint32_t col = 1; col < width; col += 2) {
            const size_t i = r + col;
            cb[i] = col == width - 1 ? cb[i - 1] : int16_t((cb[i - 1] + cb[i + 1] + 1) >> 1);
            cr[i] = col == width - 1 ? cr[i - 1] : int16_t((cr[i - 1] + cr[i + 1] + 1) >> 1);
        }
    }

    const int32_t hue = mValue == 0 ? int32_t(4 * luma) : int32_t(2 * (luma - 1));
    uint16_t* const out = unpackedPixels();
    const size_t stride = unpackedRowStride();
    for (uint32_t row = 0; row < height; ++row)
        for (uint32_t col = 0; col < width; ++col) {
            const size_t i = size_t(row) * width + col;
            int32_t Y = y[i], Cb = cb[i], Cr = cr[i], rgb[3];
            if (mIntegerForm) {
                Cb = int16_t(Cb * 4 + hue);
                Cr = int16_t(Cr * 4 + hue);
                rgb[0] = Y + ((50 * Cb + 22929 * Cr) >> 14);
                rgb[1] = Y + ((-5640 * Cb - 11751 * Cr) >> 14);
                rgb[2] = Y + ((29040 * Cb - 101 * Cr) >> 14);
            } else {
                if (mValue != 0) Y = int16_t(Y - 512);
                rgb[0] = Y + Cr;
                rgb[2] = Y + Cb;
                rgb[1] = Y + ((-778 * Cb - Cr * 2048) >> 12);
            }
            uint16_t* p = out + size_t(row) * stride + size_t(col) * 3;
            for (int c = 0; c < 3; ++c)
                p[c] = uint16_t(std::clamp<int64_t>((int64_t(rgb[c]) * mMultipliers[size_t(c)]) >> 10, 0, 65535));
        }
}
