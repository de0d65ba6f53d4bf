/*
 * Decodes a JPEG held in memory into an 8-bit image through libjpeg and turns the library's errors
 * into a false return. The two callbacks share an ErrorManager with decodeJPEG: a fatal error
 * jumps back to the setjmp point, while a warning is only remembered and makes the decode fail at
 * the end. On both of these paths the decompressor is destroyed and the output's pixels are
 * cleared.
 */
#include "host/JpegDecoder.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

namespace telmora::host {

namespace {

// The library hands the callbacks only a pointer to base, and they cast it back to the whole
// struct, so base must stay the first member.
struct ErrorManager {
    jpeg_error_mgr base;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool corrupt;
};

void onError(j_common_ptr info) {
    auto* e = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, e->message);
    // error_exit must not return to the library, hence the jump.
    longjmp(e->jump, 1);
}

// Warnings (level -1) mean corrupt or truncated data that the decoder papered over.
void onMessage(j_common_ptr info, int level) {
    auto* e = reinterpret_cast<ErrorManager*>(info->err);
    if (level < 0 && !e->corrupt) {
        e->corrupt = true;
        (*info->err->format_message)(info, e->message);
    }
}

}  // namespace

bool decodeJPEG(const uint8_t* bytes, size_t length, uint32_t maxPixelSize, HostImage* out, std::string* error) {
    if (!bytes || length < 4 || length > 0x7FFFFFFF) {
        if (error) *error = "no JPEG data";
        return false;
    }
    jpeg_decompress_struct cinfo{};
    ErrorManager err{};
    cinfo.err = jpeg_std_error(&err.base);
    err.base.error_exit = onError;
    err.base.emit_message = onMessage;
    // Everything the decoder touches after setjmp lives outside this frame's locals or is volatile.
    HostImage* volatile target = out;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        if (error) *error = std::string("JPEG: ") + err.message;
        target->pixels.clear();
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes, static_cast<unsigned long>(length));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = cinfo.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    if (maxPixelSize > 0) {
        const uint32_t longer = cinfo.image_width > cinfo.image_height ? cinfo.image_width : cinfo.image_height;
        // The scale halves while the next halving still leaves the longer side large enough: 4000
        // pixels with maxPixelSize 900 pass at 2000 and 1000 but not at 500, so denom ends at 4.
        unsigned denom = 1;
        while (denom < 8 && longer / (denom * 2) >= maxPixelSize) denom *= 2;
        cinfo.scale_num = 1;
        cinfo.scale_denom = denom;
    }
    jpeg_start_decompress(&cinfo);
    target->width = cinfo.output_width;
    target->height = cinfo.output_height;
    target->bitsPerComponent = 8;
    target->components = static_cast<uint32_t>(cinfo.output_components);
    const size_t rowBytes = target->bytesPerRow();
    target->pixels.assign(rowBytes * cinfo.output_height, 0);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = target->pixels.data() + size_t(cinfo.output_scanline) * rowBytes;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    if (err.corrupt) {
        if (error) *error = std::string("JPEG: ") + err.message;
        target->pixels.clear();
        return false;
    }
    return true;
}

}  // namespace telmora::host
