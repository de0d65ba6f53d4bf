#include "host/ImageWriters.h"

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include "host/ImageSource.h"

namespace telmora::host {

namespace {

bool fail(std::string* error, const std::string& text) {
    if (error) *error = text;
    return false;
}

bool valid(const HostImage& image, std::string* error) {
    if (image.width == 0 || image.height == 0 || (image.components != 1 && image.components != 3) ||
        (image.bitsPerComponent != 8 && image.bitsPerComponent != 16) ||
        image.pixels.size() < image.bytesPerRow() * image.height)
        return fail(error, "nothing to write");
    return true;
}

void tiffQuiet(const char*, const char*, va_list) {}

// A file written under a temporary name in the folder of path and renamed over path once complete, so
// that a failed write leaves path as it was and removes only what it made.
class PendingOutput {
public:
    explicit PendingOutput(const std::string& path) : path_(path) {
        const std::filesystem::path folder = std::filesystem::path(path).parent_path();
        std::string name(1, '.');
        name.append(std::filesystem::path(path).filename().string()).append(".XXXXXX");
        temporary_ = ((folder.empty() ? std::filesystem::path(".") : folder) / name).string();
        fd_ = ::mkstemp(temporary_.data());
        if (fd_ < 0) {
            cause_ = std::strerror(errno);
            temporary_.clear();
            return;
        }
        // mkstemp makes the file private; the output gets the usual mode.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd_, 0666 & ~mask);
    }
    ~PendingOutput() {
        if (file_) std::fclose(file_);
        else if (fd_ >= 0) ::close(fd_);
        if (!temporary_.empty()) ::unlink(temporary_.c_str());
    }
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;

    bool opened(std::string* error) const {
        return fd_ >= 0 || fail(error, "cannot create " + path_ + ": " + cause_);
    }
    // A stream over the temporary file (null when it could not be made).
    FILE* stream() {
        if (!file_ && fd_ >= 0) file_ = ::fdopen(fd_, "wb");
        return file_;
    }
    // The descriptor handed to a writer that closes it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    const std::string& temporaryPath() const { return temporary_; }
    // Closes what is still open and renames the file over path; false (the temporary file removed) when
    // written is false or either step fails.
    bool commit(bool written, std::string* error) {
        bool ok = written;
        if (file_) {
            ok = std::fclose(file_) == 0 && ok;
            file_ = nullptr;
            fd_ = -1;
        } else if (fd_ >= 0) {
            ok = ::close(fd_) == 0 && ok;
            fd_ = -1;
        }
        if (!ok) return fail(error, "cannot write " + path_);
        if (::rename(temporary_.c_str(), path_.c_str()) != 0)
            return fail(error, "cannot write " + path_ + ": " + std::strerror(errno));
        temporary_.clear();
        return true;
    }

private:
    std::string path_, temporary_, cause_;
    int fd_ = -1;
    FILE* file_ = nullptr;
};

}  // namespace

bool writeTIFF(const std::string& path, const HostImage& image, std::string* error, const bk::Data* icc,
               const ExifFacts* exif) {
    if (!valid(image, error)) return false;
    return writeTIFF(path, viewOf(image), error, icc, exif);
}

namespace {
// The Exif IFD of the facts, written first; its offset in *offset.
bool hasExifDirectory(const ExifFacts& f) {
    return f.exposureTime || f.fNumber || f.iso || !f.dateTimeOriginal.empty() || f.focalLength || !f.lensModel.empty();
}

bool writeExifDirectory(TIFF* tif, const ExifFacts& f, uint64_t* offset) {
    if (TIFFCreateEXIFDirectory(tif) != 0) return false;
    if (f.exposureTime) TIFFSetField(tif, EXIFTAG_EXPOSURETIME, *f.exposureTime);
    if (f.fNumber) TIFFSetField(tif, EXIFTAG_FNUMBER, *f.fNumber);
    uint16_t iso = f.iso.value_or(0);
    if (f.iso) TIFFSetField(tif, EXIFTAG_ISOSPEEDRATINGS, 1, &iso);
    if (!f.dateTimeOriginal.empty()) TIFFSetField(tif, EXIFTAG_DATETIMEORIGINAL, f.dateTimeOriginal.c_str());
    if (f.focalLength) TIFFSetField(tif, EXIFTAG_FOCALLENGTH, *f.focalLength);
    if (!f.lensModel.empty()) TIFFSetField(tif, EXIFTAG_LENSMODEL, f.lensModel.c_str());
    if (!TIFFWriteCustomDirectory(tif, offset)) return false;
    return TIFFCreateDirectory(tif) == 0;
}
}  // namespace

bool writeTIFF(const std::string& path, const HostImageView& image, std::string* error, const bk::Data* icc,
               const ExifFacts* exif) {
    if (image.width == 0 || image.height == 0 || (image.components != 1 && image.components != 3) ||
        (image.bitsPerComponent != 8 && image.bitsPerComponent != 16) || !image.pixels ||
        image.rowBytes < image.bytesPerRow())
        return fail(error, "nothing to write");
    TIFFSetErrorHandler(tiffQuiet);
    TIFFSetWarningHandler(tiffQuiet);
    PendingOutput output(path);
    if (!output.opened(error)) return false;
    const std::string temporary = output.temporaryPath();
    TIFF* tif = TIFFFdOpen(output.release(), temporary.c_str(), "w");
    if (!tif) return output.commit(false, error);
    uint64_t exifOffset = 0;
    const bool exifDirectory = exif && hasExifDirectory(*exif);
    if (exifDirectory && !writeExifDirectory(tif, *exif, &exifOffset)) {
        TIFFClose(tif);
        return output.commit(false, error);
    }
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, image.bitsPerComponent);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, image.components);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, image.components == 1 ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    // Strips of about 1 MiB, written as they stand: the file has the processor's byte order, so the
    // samples need no swapping, and rows that lie back to back are written straight from the image.
    const size_t rowBytes = image.bytesPerRow();
    const uint32_t stripRows = uint32_t(std::clamp<size_t>((size_t(1) << 20) / rowBytes, 1, image.height));
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, stripRows);
    TIFFSetField(tif, TIFFTAG_SOFTWARE, exif && !exif->software.empty() ? exif->software.c_str() : "telmora");
    if (exif) {
        TIFFSetField(tif, TIFFTAG_ORIENTATION, exif->orientation);
        if (!exif->make.empty()) TIFFSetField(tif, TIFFTAG_MAKE, exif->make.c_str());
        if (!exif->model.empty()) TIFFSetField(tif, TIFFTAG_MODEL, exif->model.c_str());
        if (exifDirectory) TIFFSetField(tif, TIFFTAG_EXIFIFD, exifOffset);
    }
    if (icc && icc->length() > 0 && icc->length() < 0xFFFFFFFFu)
        TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(icc->length()), icc->bytes());
    const bool packed = image.rowBytes == rowBytes;
    std::vector<uint8_t> strip(packed ? 0 : rowBytes * stripRows);
    bool ok = true;
    for (uint32_t y = 0, s = 0; ok && y < image.height; y += stripRows, ++s) {
        const uint32_t rows = std::min(stripRows, image.height - y);
        const uint8_t* first = image.pixels + size_t(y) * image.rowBytes;
        if (!packed) {
            for (uint32_t r = 0; r < rows; ++r)
                std::memcpy(strip.data() + size_t(r) * rowBytes, first + size_t(r) * image.rowBytes, rowBytes);
            first = strip.data();
        }
        ok = TIFFWriteRawStrip(tif, s, const_cast<uint8_t*>(first), tmsize_t(size_t(rows) * rowBytes)) >= 0;
    }
    ok = TIFFFlush(tif) == 1 && ok;
    TIFFClose(tif);
    return output.commit(ok, error);
}

bool writeRaw16(const std::string& path, const HostImageView& image, std::string* error) {
    if (image.width == 0 || image.height == 0 || image.components == 0 || !image.pixels ||
        image.rowBytes < image.bytesPerRow())
        return fail(error, "nothing to write");
    if (image.bitsPerComponent != 16) return fail(error, "raw16 output needs 16-bit samples");
    PendingOutput output(path);
    if (!output.opened(error)) return false;
    FILE* f = output.stream();
    if (!f) return output.commit(false, error);
    const size_t rowBytes = image.bytesPerRow();
    std::vector<uint8_t> row(std::endian::native == std::endian::little ? 0 : rowBytes);
    bool ok = true;
    for (uint32_t y = 0; ok && y < image.height; ++y) {
        const uint8_t* src = image.pixels + size_t(y) * image.rowBytes;
        if constexpr (std::endian::native == std::endian::little) {
            ok = std::fwrite(src, 1, rowBytes, f) == rowBytes;
        } else {
            for (size_t i = 0; i < rowBytes; i += 2) {
                row[i] = src[i + 1];
                row[i + 1] = src[i];
            }
            ok = std::fwrite(row.data(), 1, rowBytes, f) == rowBytes;
        }
    }
    return output.commit(ok, error);
}

namespace {
// The libpng calls, with nothing but plain locals between setjmp and the calls that may jump back.
bool encodePNG(png_structp png, png_infop info, FILE* f, const HostImage& image, uint8_t* row, size_t rowBytes,
               const bk::Data* icc, std::vector<uint8_t>* exif) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, f);
    png_set_IHDR(png, info, image.width, image.height, static_cast<int>(image.bitsPerComponent),
                 image.components == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (icc && icc->length() > 0 && icc->length() < 0x7FFFFFFFu)
        png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE, icc->bytes(),
                     static_cast<png_uint_32>(icc->length()));
    // eXIf holds the TIFF structure without the "Exif\0\0" of an APP1 segment.
    if (exif && exif->size() > 6 && exif->size() - 6 < 0x7FFFFFFFu)
        png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif->size() - 6), exif->data() + 6);
    png_write_info(png, info);
    if (image.bitsPerComponent == 16) png_set_swap(png);  // PNG is big-endian; our samples are native (little)
    for (uint32_t y = 0; y < image.height; ++y) {
        std::memcpy(row, image.pixels.data() + size_t(y) * rowBytes, rowBytes);
        png_write_row(png, row);
    }
    png_write_end(png, nullptr);
    return true;
}
}  // namespace

bool writePNG(const std::string& path, const HostImage& image, std::string* error, const bk::Data* icc,
              const ExifFacts* exif) {
    if (!valid(image, error)) return false;
    std::vector<uint8_t> exifBytes = exif ? exifBlock(*exif) : std::vector<uint8_t>();
    PendingOutput output(path);
    if (!output.opened(error)) return false;
    FILE* f = output.stream();
    if (!f) return output.commit(false, error);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, &info);
        return fail(error, "out of memory");
    }
    std::vector<uint8_t> row(image.bytesPerRow());
    const bool written = encodePNG(png, info, f, image, row.data(), row.size(), icc, exif ? &exifBytes : nullptr);
    png_destroy_write_struct(&png, &info);
    return output.commit(written, error);
}

namespace {
struct JpegError {
    jpeg_error_mgr base;
    jmp_buf jump;
};
void jpegExit(j_common_ptr info) { longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
}  // namespace

bool writeJPEG(const std::string& path, const HostImage& image, int quality, std::string* error,
               const bk::Data* icc, const ExifFacts* exif) {
    if (!valid(image, error)) return false;
    const std::vector<uint8_t> exifBytes = exif ? exifBlock(*exif) : std::vector<uint8_t>();
    if (image.bitsPerComponent != 8) return fail(error, "JPEG output needs 8-bit components");
    PendingOutput output(path);
    if (!output.opened(error)) return false;
    if (!output.stream()) return output.commit(false, error);
    jpeg_compress_struct c{};
    JpegError err{};
    c.err = jpeg_std_error(&err.base);
    err.base.error_exit = jpegExit;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&c);
        return output.commit(false, error);
    }
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, output.stream());
    c.image_width = image.width;
    c.image_height = image.height;
    c.input_components = static_cast<int>(image.components);
    c.in_color_space = image.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    // JFIF's APP0 first, then Exif (APP1) and the profile (APP2, split as the library does).
    c.write_JFIF_header = exifBytes.empty() ? TRUE : FALSE;
    jpeg_start_compress(&c, TRUE);
    if (!exifBytes.empty() && exifBytes.size() <= 65533)
        jpeg_write_marker(&c, JPEG_APP0 + 1, exifBytes.data(), static_cast<unsigned int>(exifBytes.size()));
    if (icc && icc->length() > 0 && icc->length() < 0xFFFFFFFFu)
        jpeg_write_icc_profile(&c, icc->bytes(), static_cast<unsigned int>(icc->length()));
    const size_t rowBytes = image.bytesPerRow();
    while (c.next_scanline < c.image_height) {
        auto* row = const_cast<JSAMPLE*>(image.pixels.data() + size_t(c.next_scanline) * rowBytes);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return output.commit(true, error);
}

bool writeBytes(const std::string& path, const uint8_t* bytes, size_t length, std::string* error) {
    PendingOutput output(path);
    if (!output.opened(error)) return false;
    FILE* f = output.stream();
    return output.commit(f && (length == 0 || std::fwrite(bytes, 1, length, f) == length), error);
}

HostImage to8Bit(const HostImage& image) {
    if (image.bitsPerComponent != 16) return image;
    HostImage out = image;
    out.bitsPerComponent = 8;
    const size_t n = image.pixels.size() / 2;
    out.pixels.resize(n);
    for (size_t i = 0; i < n; ++i) {
        uint16_t v;
        std::memcpy(&v, image.pixels.data() + 2 * i, 2);
        out.pixels[i] = static_cast<uint8_t>((v * 255u + 32767u) / 65535u);
    }
    return out;
}

bool writeImage(const std::string& path, const HostImage& image, std::string* error) {
    std::string ext = pathExtension(path);
    if (ext == "tif" || ext == "tiff") return writeTIFF(path, image, error);
    if (ext == "png") return writePNG(path, image, error);
    if (ext == "jpg" || ext == "jpeg") return writeJPEG(path, to8Bit(image), 92, error);
    return fail(error, "unknown output format for " + path + " (use .tiff, .png or .jpg)");
}

}  // namespace telmora::host
