#include "platform/dravik/Dravik.h"

#include <limits>

class ProviderImpl final : public SXDataProvider {
public:
    void* info = nullptr;
    const void* data = nullptr;
    size_t size = 0;
    SXDataProviderReleaseDataCallback releaseData = nullptr;
    bk::Ref<bk::Data> owner;

    std::string description() const override { return "<SXDataProvider>"; }

private:
    ~ProviderImpl() override
    {
        if (releaseData)
            releaseData(info, data, size);
    }
};

namespace {
const ProviderImpl* impl(SXDataProviderRef p) { return static_cast<const ProviderImpl*>(p); }
} // namespace

SXDataProviderRef SXDataProviderCreateWithData(void* info, const void* data, size_t size,
                                               SXDataProviderReleaseDataCallback release)
{
    if (data == nullptr && size != 0)
        return nullptr;
    auto* p = new ProviderImpl();
    p->info = info;
    p->data = data;
    p->size = size;
    p->releaseData = release;
    return p;
}

SXDataProviderRef SXDataProviderCreateWithBKData(const bk::Data* data)
{
    if (data == nullptr)
        return nullptr;
    auto* p = new ProviderImpl();
    p->owner = bk::retained(const_cast<bk::Data*>(data));
    p->data = data->bytes();
    p->size = data->length();
    return p;
}

void SXDataProviderRelease(SXDataProviderRef provider)
{
    if (provider)
        provider->release();
}

const void* SXDataProviderGetBytePointer(SXDataProviderRef provider) { return provider ? impl(provider)->data : nullptr; }
size_t SXDataProviderGetSize(SXDataProviderRef provider) { return provider ? impl(provider)->size : 0; }
void* SXDataProviderGetInfo(SXDataProviderRef provider) { return provider ? impl(provider)->info : nullptr; }

class ImageImpl final : public SXImage {
public:
    size_t width = 0, height = 0, bitsPerComponent = 0, bitsPerPixel = 0, bytesPerRow = 0;
    SXBitmapInfo bitmapInfo = 0;
    SXColorSpaceRef space = nullptr;
    SXDataProviderRef provider = nullptr;

    std::string description() const override { return "<SXImage>"; }

private:
    ~ImageImpl() override
    {
        SXColorSpaceRelease(space);
        SXDataProviderRelease(provider);
    }
};

namespace {

const ImageImpl* impl(SXImageRef i) { return static_cast<const ImageImpl*>(i); }

bool mulFits(size_t a, size_t b, size_t& out)
{
    if (a != 0 && b > std::numeric_limits<size_t>::max() / a)
        return false;
    out = a * b;
    return true;
}

} // namespace

SXImageRef SXImageCreate(size_t width, size_t height, size_t bitsPerComponent, size_t bitsPerPixel,
                         size_t bytesPerRow, SXColorSpaceRef space, SXBitmapInfo bitmapInfo,
                         SXDataProviderRef provider, const double* /*decode*/, bool /*shouldInterpolate*/,
                         SXColorRenderingIntent /*intent*/)
{
    if (width == 0 || height == 0 || provider == nullptr || space == nullptr)
        return nullptr;
    if (bitsPerComponent != 8 && bitsPerComponent != 16 && bitsPerComponent != 32)
        return nullptr;
    const size_t components = SXColorSpaceGetNumberOfComponents(space);
    const uint32_t alpha = bitmapInfo & kSXBitmapAlphaInfoMask;
    const size_t channels = components + (alpha == kSXImageAlphaNone ? 0 : 1);
    if (bitsPerPixel < channels * bitsPerComponent || bitsPerPixel % 8 != 0)
        return nullptr;
    size_t rowBits = 0, imageBytes = 0;
    if (!mulFits(width, bitsPerPixel, rowBits) || (rowBits + 7) / 8 > bytesPerRow)
        return nullptr;
    // The last row needs only its pixels, the others a whole row stride.
    if (!mulFits(height - 1, bytesPerRow, imageBytes) || imageBytes > SXDataProviderGetSize(provider) ||
        SXDataProviderGetSize(provider) - imageBytes < (rowBits + 7) / 8)
        return nullptr;
    auto* image = new ImageImpl();
    image->width = width;
    image->height = height;
    image->bitsPerComponent = bitsPerComponent;
    image->bitsPerPixel = bitsPerPixel;
    image->bytesPerRow = bytesPerRow;
    image->bitmapInfo = bitmapInfo;
    image->space = SXColorSpaceRetain(space);
    image->provider = provider;
    provider->retain();
    return image;
}

SXImageRef SXImageRetain(SXImageRef image)
{
    if (image)
        image->retain();
    return image;
}

void SXImageRelease(SXImageRef image)
{
    if (image)
        image->release();
}

size_t SXImageGetWidth(SXImageRef image) { return image ? impl(image)->width : 0; }
size_t SXImageGetHeight(SXImageRef image) { return image ? impl(image)->height : 0; }
size_t SXImageGetBitsPerComponent(SXImageRef image) { return image ? impl(image)->bitsPerComponent : 0; }
size_t SXImageGetBitsPerPixel(SXImageRef image) { return image ? impl(image)->bitsPerPixel : 0; }
size_t SXImageGetBytesPerRow(SXImageRef image) { return image ? impl(image)->bytesPerRow : 0; }
SXBitmapInfo SXImageGetBitmapInfo(SXImageRef image) { return image ? impl(image)->bitmapInfo : 0; }
SXColorSpaceRef SXImageGetColorSpace(SXImageRef image) { return image ? impl(image)->space : nullptr; }
SXDataProviderRef SXImageGetDataProvider(SXImageRef image) { return image ? impl(image)->provider : nullptr; }
