#include "testing/ExiftoolTable.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "testing/Tools.h"

namespace telmora::testing {

const std::vector<exiftoolRow_s> kExiftoolRows = {
    {"{TIFF}", "Make", "IFD0:Make", ExifRule::Text},
    {"{TIFF}", "Model", "IFD0:Model", ExifRule::Text},
    {"{TIFF}", "Software", "IFD0:Software", ExifRule::Text},
    {"{TIFF}", "DateTime", "IFD0:ModifyDate", ExifRule::Text},
    {"{TIFF}", "Orientation", "IFD0:Orientation", ExifRule::Integer},
    {"{TIFF}", "Artist", "IFD0:Artist", ExifRule::Text},
    {"{TIFF}", "Copyright", "IFD0:Copyright", ExifRule::Text},
    {"{Exif}", "ExposureTime", "ExifIFD:ExposureTime", ExifRule::Rational},
    {"{Exif}", "FNumber", "ExifIFD:FNumber", ExifRule::Rational},
    {"{Exif}", "ExposureProgram", "ExifIFD:ExposureProgram", ExifRule::Integer},
    {"{Exif}", "ISOSpeedRatings", "ExifIFD:ISO", ExifRule::Array},
    {"{Exif}", "DateTimeOriginal", "ExifIFD:DateTimeOriginal", ExifRule::Text},
    {"{Exif}", "DateTimeDigitized", "ExifIFD:CreateDate", ExifRule::Text},
    {"{Exif}", "ExifVersion", "ExifIFD:ExifVersion", ExifRule::Version},
    {"{Exif}", "ShutterSpeedValue", "ExifIFD:ShutterSpeedValue", ExifRule::APEXTime},
    {"{Exif}", "ApertureValue", "ExifIFD:ApertureValue", ExifRule::APEXAperture},
    {"{Exif}", "BrightnessValue", "ExifIFD:BrightnessValue", ExifRule::Rational},
    {"{Exif}", "ExposureBiasValue", "ExifIFD:ExposureCompensation", ExifRule::Rational},
    {"{Exif}", "MaxApertureValue", "ExifIFD:MaxApertureValue", ExifRule::APEXAperture},
    {"{Exif}", "MeteringMode", "ExifIFD:MeteringMode", ExifRule::Integer},
    {"{Exif}", "LightSource", "ExifIFD:LightSource", ExifRule::Integer},
    {"{Exif}", "Flash", "ExifIFD:Flash", ExifRule::Integer},
    {"{Exif}", "FocalLength", "ExifIFD:FocalLength", ExifRule::Rational},
    {"{Exif}", "ColorSpace", "ExifIFD:ColorSpace", ExifRule::Integer},
    {"{Exif}", "PixelXDimension", "ExifIFD:ExifImageWidth", ExifRule::Integer},
    {"{Exif}", "PixelYDimension", "ExifIFD:ExifImageHeight", ExifRule::Integer},
    {"{Exif}", "FocalLenIn35mmFilm", "ExifIFD:FocalLengthIn35mmFormat", ExifRule::Integer},
    {"{Exif}", "ExposureMode", "ExifIFD:ExposureMode", ExifRule::Integer},
    {"{Exif}", "WhiteBalance", "ExifIFD:WhiteBalance", ExifRule::Integer},
    {"{Exif}", "SceneCaptureType", "ExifIFD:SceneCaptureType", ExifRule::Integer},
    {"{Exif}", "SensitivityType", "ExifIFD:SensitivityType", ExifRule::Integer},
    {"{Exif}", "RecommendedExposureIndex", "ExifIFD:RecommendedExposureIndex", ExifRule::Integer},
    {"{Exif}", "SubsecTime", "ExifIFD:SubSecTime", ExifRule::Text},
    {"{Exif}", "SubsecTimeOriginal", "ExifIFD:SubSecTimeOriginal", ExifRule::Text},
    {"{Exif}", "SubsecTimeDigitized", "ExifIFD:SubSecTimeDigitized", ExifRule::Text},
    {"{Exif}", "UserComment", "ExifIFD:UserComment", ExifRule::Text},
    {"{GPS}", "Latitude", "GPS:GPSLatitude", ExifRule::GPS},
    {"{GPS}", "LatitudeRef", "GPS:GPSLatitudeRef", ExifRule::Text},
    {"{GPS}", "Longitude", "GPS:GPSLongitude", ExifRule::GPS},
    {"{GPS}", "LongitudeRef", "GPS:GPSLongitudeRef", ExifRule::Text},
    {"{GPS}", "Altitude", "GPS:GPSAltitude", ExifRule::GPS},
    {"{GPS}", "AltitudeRef", "GPS:GPSAltitudeRef", ExifRule::Integer},
    {"{GPS}", "TimeStamp", "GPS:GPSTimeStamp", ExifRule::Text},
    {"{GPS}", "DateStamp", "GPS:GPSDateStamp", ExifRule::Text},
    {"{GPS}", "Speed", "GPS:GPSSpeed", ExifRule::Rational},
    {"{GPS}", "SpeedRef", "GPS:GPSSpeedRef", ExifRule::Text},
    {"{GPS}", "Track", "GPS:GPSTrack", ExifRule::Rational},
    {"{GPS}", "TrackRef", "GPS:GPSTrackRef", ExifRule::Text},
    {"{GPS}", "MapDatum", "GPS:GPSMapDatum", ExifRule::Text},
    {"{DNG}", "DNGVersion", "IFD0:DNGVersion", ExifRule::Version},
    {"{DNG}", "UniqueCameraModel", "IFD0:UniqueCameraModel", ExifRule::Text},
    {"{DNG}", "LocalizedCameraModel", "IFD0:LocalizedCameraModel", ExifRule::Text},
    {"{XMP}", "xmp:CreatorTool", "XMP-xmp:CreatorTool", ExifRule::Text},
    {"{XMP}", "aux:SerialNumber", "XMP-aux:SerialNumber", ExifRule::Text},
    {"{XMP}", "aux:Lens", "XMP-aux:Lens", ExifRule::Text},
    {"{XMP}", "crs:Temperature", "XMP-crs:ColorTemperature", ExifRule::Text},
    {"{MakerNikon}", "ISOSetting", "Nikon:ISO", ExifRule::Array},
    {"{MakerNikon}", "Quality", "Nikon:Quality", ExifRule::Text},
    {"{MakerNikon}", "WhiteBalanceMode", "Nikon:WhiteBalance", ExifRule::Text},
    {"{MakerNikon}", "FocusMode", "Nikon:FocusMode", ExifRule::Text},
    {"{MakerNikon}", "ShutterCount", "Nikon:ShutterCount", ExifRule::Integer},
    {"{MakerNikon}", "ColorMode", "Nikon:ColorMode", ExifRule::Text},
    {"{MakerNikon}", "LensType", "Nikon:LensType", ExifRule::Integer},
    {"{ExifAux}", "SerialNumber", "Nikon:SerialNumber", ExifRule::Text},
    {"{ExifAux}", "LensInfo", "Nikon:Lens", ExifRule::NonZeroArray},
    {"{ExifAux}", "FocusDistance", "Nikon:FocusDistance", ExifRule::Relative4},
    // Panasonic RW2: the ISO of IFD0 and the maker note's serial number.
    {"{Exif}", "ISOSpeedRatings", "IFD0:ISO", ExifRule::Array},
    {"{ExifAux}", "SerialNumber", "Panasonic:InternalSerialNumber", ExifRule::TextToZero},
};

namespace {

// A JSON value of exiftool's output at text[at]: a string (unescaped), a number or an array of those
// (joined by spaces). at moves past it.
std::string jsonValue(const std::string& text, size_t& at) {
    std::string out;
    if (text[at] == '"') {
        for (++at; at < text.size() && text[at] != '"'; ++at) {
            if (text[at] == '\\' && at + 1 < text.size()) {
                const char c = text[++at];
                if (c == 'u' && at + 4 < text.size()) {
                    const unsigned code = unsigned(std::strtoul(text.substr(at + 1, 4).c_str(), nullptr, 16));
                    if (code < 0x80) {
                        out += char(code);
                    } else if (code < 0x800) {
                        out += char(0xC0 | (code >> 6)), out += char(0x80 | (code & 0x3F));
                    } else {
                        out += char(0xE0 | (code >> 12)), out += char(0x80 | ((code >> 6) & 0x3F)),
                            out += char(0x80 | (code & 0x3F));
                    }
                    at += 4;
                } else {
                    out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
                }
            } else {
                out += text[at];
            }
        }
        ++at;
        return out;
    }
    if (text[at] == '[') {
        ++at;
        while (at < text.size() && text[at] != ']') {
            if (text[at] == ',' || text[at] == ' ' || text[at] == '\n') {
                ++at;
                continue;
            }
            const std::string v = jsonValue(text, at);
            out += (out.empty() ? "" : " ") + v;
        }
        ++at;
        return out;
    }
    const size_t end = text.find_first_of(",}\n", at);
    out = text.substr(at, end - at);
    at = end;
    return out;
}

std::string trimmed(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::vector<double> numbersIn(const std::string& s) {
    std::istringstream in(s);
    std::vector<double> v;
    double d;
    while (in >> d) v.push_back(d);
    return v;
}

bool near(double a, double b) { return std::fabs(a - b) <= 1e-6 * std::max(1.0, std::fabs(b)); }

// Our value as the numbers it holds (a number, or an array of numbers).
std::vector<double> ourNumbers(const bk::Object* o) {
    std::vector<double> v;
    if (const auto* n = bk::as<bk::Number>(o)) v.push_back(n->doubleValue());
    if (const auto* a = bk::as<bk::Array>(o))
        for (bk::Object* e : *a)
            if (const auto* n = bk::as<bk::Number>(e)) v.push_back(n->doubleValue());
    return v;
}

std::string join(const std::vector<double>& v) {
    std::ostringstream out;
    for (size_t i = 0; i < v.size(); ++i) out << (i ? " " : "") << v[i];
    return out.str();
}

// exiftool's version text as our array: four digit characters, or four numbers separated by spaces.
std::vector<double> versionOf(const std::string& text, ExifRule) {
    std::vector<double> parts = numbersIn(text);
    std::vector<double> v;
    if (parts.size() == 4) {
        v = {parts[0], parts[1]};
        if (parts[2] != 0 || parts[3] != 0) v.push_back(parts[2]);
        if (parts[3] != 0) v.push_back(parts[3]);
    } else if (text.size() == 4) {
        v = {double((text[0] - '0') * 10 + (text[1] - '0')), double(text[2] - '0')};
        if (text[3] != '0') v.push_back(text[3] - '0');
    }
    return v;
}

}  // namespace

std::map<std::string, std::string> exiftoolValues(const std::string& path) {
    std::string out;
    capture("exiftool -j -n -G1 -a " + quoted(path) + " 2>/dev/null", &out);
    std::map<std::string, std::string> values;
    size_t at = 0;
    while ((at = out.find("\n  \"", at)) != std::string::npos) {
        at += 4;
        const size_t close = out.find("\": ", at);
        if (close == std::string::npos) break;
        const std::string key = out.substr(at, close - at);
        at = close + 3;
        values[key] = jsonValue(out, at);
    }
    return values;
}

std::vector<std::string> compareWithExiftool(const bk::Dictionary* properties,
                                             const std::map<std::string, std::string>& exiftool, int* compared) {
    std::vector<std::string> problems;
    for (const exiftoolRow_s& row : kExiftoolRows) {
        auto it = exiftool.find(row.tag);
        if (it == exiftool.end()) continue;
        if (compared) ++*compared;
        const bk::Dictionary* d = row.dictionary ? properties->getDictionary(row.dictionary) : properties;
        const bk::Object* ours = d ? d->get(row.key) : nullptr;
        const std::string theirs = trimmed(it->second);
        const std::string where = std::string(row.dictionary ? row.dictionary : "") + " " + row.key + " / " + row.tag;
        bool same = false;
        std::string shown = bk::describe(ours);
        switch (row.rule) {
            case ExifRule::Text: {
                const auto* s = bk::as<bk::String>(ours);
                same = s ? trimmed(s->utf8()) == theirs : (!ours && theirs.empty());
                if (!s && bk::is<bk::Number>(ours)) same = near(ourNumbers(ours)[0], std::strtod(theirs.c_str(), nullptr));
                break;
            }
            case ExifRule::TextToZero: {
                const auto* s = bk::as<bk::String>(ours);
                const std::string t = s ? trimmed(s->utf8()) : std::string();
                same = s && !t.empty() && theirs.compare(0, t.size(), t) == 0;
                break;
            }
            case ExifRule::Integer: {
                const auto* n = bk::as<bk::Number>(ours);
                same = n && !n->isFloat() && std::to_string(n->int64Value()) == theirs;
                break;
            }
            case ExifRule::Rational:
            case ExifRule::GPS:
            case ExifRule::APEXTime:
            case ExifRule::APEXAperture: {
                auto v = ourNumbers(ours);
                const auto t = numbersIn(theirs);
                if (v.size() == 1 && row.rule == ExifRule::APEXTime) v[0] = std::exp2(-v[0]);
                if (v.size() == 1 && row.rule == ExifRule::APEXAperture) v[0] = std::exp2(v[0] / 2);
                same = bk::is<bk::Number>(ours) && v.size() == 1 && t.size() == 1 &&
                       near(v[0], row.rule == ExifRule::GPS ? std::fabs(t[0]) : t[0]);
                break;
            }
            case ExifRule::Array:
            case ExifRule::NonZeroArray:
            case ExifRule::Version: {
                const auto v = ourNumbers(ours);
                const auto t = row.rule == ExifRule::Version ? versionOf(theirs, row.rule) : numbersIn(theirs);
                same = bk::is<bk::Array>(ours) && v.size() == t.size();
                for (size_t i = 0; same && i < v.size(); ++i) same = near(v[i], t[i]);
                if (row.rule == ExifRule::NonZeroArray && !ours)
                    same = std::all_of(t.begin(), t.end(), [](double x) { return x == 0; });
                shown = "[";
                shown += join(v);
                shown += "]";
                break;
            }
            case ExifRule::Relative4: {
                const auto v = ourNumbers(ours);
                const auto t = numbersIn(theirs);
                same = bk::is<bk::Number>(ours) && t.size() == 1 &&
                       std::fabs(v[0] - t[0]) <= 1e-4 * std::max(1e-12, std::fabs(t[0]));
                break;
            }
        }
        if (!same) problems.push_back(where + ": ours " + shown + ", exiftool " + theirs);
    }
    return problems;
}

}  // namespace telmora::testing
