// The noise models of a camera record, measured on one raw file: the dark noise of its masked border (or,
// on a sensor without one, the intercept of the signal-noise fit) and the signal-dependent noise of its
// flat areas, by CFA position of the active area; then the record's "blackNoiseModel" and
// "signalNoiseModel" values, at the file's ISO and at the whole stops from 100 to 1600 scaled from it
// (dark noise and gain in proportion to the ISO, the quadratic term unchanged).
//
//   telmora_noise_model [--masked LEFT,TOP,WIDTH,HEIGHT] [--levels] FILE
//
// --masked names the dark samples in sensor coordinates (none by default); --levels prints the points fitted.
// Exit status 1 when the file cannot be opened or measured, 2 for a usage error.

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/CTelmoraException.h"
#include "platform/basekit/Basekit.h"
#include "platform/sys/Log.h"
#include "rawimage/CRawImage.h"
#include "testing/BuiltRecords.h"
#include "testing/NoiseCharacterization.h"
#include "unpack/CSensorData.h"

using telmora::testing::characterizeNoise;
using telmora::testing::frameNoise_s;
using telmora::testing::rawFrame_s;

namespace {

const std::string kBuild = TELMORA_BUILD_DIR;

std::string number(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

int measure(const std::string& path, const uint32_t masked[4], bool printLevels) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "%s: cannot be read\n", path.c_str());
        return 1;
    }
    telmora::testing::OpenedSample sample;
    CScopedAutoreleasePool pool;
    bk::AutoreleasePool values;
    sample.open(std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    CRawImage* raw = sample.raw;
    std::shared_ptr<CSensorData> data = raw ? raw->unpaddedSensorData() : nullptr;
    if (!data || data->samplesPerPixel() != 1 || !data->beginAccess()) {
        std::fprintf(stderr, "%s: no single-channel sensor data\n", path.c_str());
        return 1;
    }
    rawFrame_s frame;
    frame.width = data->width();
    frame.height = data->height();
    frame.samples.reserve(size_t(frame.width) * frame.height);
    for (uint32_t y = 0; y < frame.height; ++y) frame.samples.insert(frame.samples.end(), data->row(y), data->row(y) + frame.width);
    data->endAccess();
    const geomRect_t active = raw->activeRect();
    if (active.origin.x < 0 || active.origin.y < 0 || active.size.width < 0 || active.size.height < 0) {
        std::fprintf(stderr, "%s: the active area is not inside the sensor\n", path.c_str());
        return 1;
    }
    frame.left = uint32_t(active.origin.x);
    frame.top = uint32_t(active.origin.y);
    frame.activeWidth = uint32_t(active.size.width);
    frame.activeHeight = uint32_t(active.size.height);
    frame.maskedLeft = masked[0];
    frame.maskedTop = masked[1];
    frame.maskedWidth = masked[2];
    frame.maskedHeight = masked[3];
    std::vector<double> blacks = raw->blackLevels();
    if (blacks.size() != 4) blacks.clear();
    const uint32_t iso = raw->isoSpeed();
    const frameNoise_s n = characterizeNoise(frame, blacks, raw->whiteLevel());

    std::printf("file %s\ncamera %s, ISO %u, sensor %ux%u, active %u,%u %ux%u, white %s\n", path.c_str(),
                raw->cameraKey().c_str(), iso, frame.width, frame.height, frame.left, frame.top, frame.activeWidth,
                frame.activeHeight, number(raw->whiteLevel()).c_str());
    if (n.hasMaskedBorder)
        std::printf("masked border: %llu samples, mean %s, sigma %s\n", (unsigned long long)n.maskedSamples,
                    number(n.maskedMean).c_str(), number(n.maskedSigma).c_str());
    else
        std::printf("masked border: none; the dark noise is the intercept of the signal-noise fit\n");
    double dark[4], c[4];
    for (size_t p = 0; p < 4; ++p) {
        const auto& f = n.phases[p];
        dark[p] = n.hasMaskedBorder ? f.maskedSigma : std::sqrt(std::max(0.0, f.intercept));
        c[p] = f.quadratic;
        if (printLevels)
            for (const auto& l : f.levels) std::printf("  signal %s variance %s\n", number(l[0]).c_str(), number(l[1]).c_str());
        std::printf("position %zu: black %s, masked mean %s sigma %s, fit over %zu levels: intercept %s (sigma %s), "
                    "gain %s, quadratic %s; dark noise %s\n",
                    p, number(f.black).c_str(), number(f.maskedMean).c_str(), number(f.maskedSigma).c_str(), f.levels.size(),
                    number(f.intercept).c_str(), number(std::sqrt(std::max(0.0, f.intercept))).c_str(),
                    number(f.gain).c_str(), number(f.quadratic).c_str(), number(dark[p]).c_str());
    }
    std::set<uint32_t> isos{100, 200, 400, 800, 1600};
    if (iso > 0) isos.insert(iso);
    const double measured = iso > 0 ? double(iso) : 100.0;
    std::string black = "array(1, 4", signal = "array(0, 4, true";
    for (size_t p = 0; p < 4; ++p) signal += ", " + number(std::sqrt(c[p]));
    for (uint32_t s : isos) {
        const double r = double(s) / measured;
        black += ", array(" + std::to_string(s);
        signal += ", " + std::to_string(s);
        for (size_t p = 0; p < 4; ++p) {
            black += ", array(30, " + number(dark[p] * r) + ", 0)";
            // var(s) = g (s - black) + k (s - black)^2 over the raw value s, beside the dark noise.
            const double g = n.phases[p].gain * r, k = c[p], bl = n.phases[p].black;
            signal += ", " + number(k * bl * bl - g * bl) + ", " + number(g - 2.0 * k * bl) + ", " + number(k);
        }
        black += ")";
    }
    std::printf("blackNoiseModel %s)\nsignalNoiseModel %s)\n", black.c_str(), signal.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t masked[4] = {0, 0, 0, 0};
    bool printLevels = false, usage = false;
    std::string file;
    for (int i = 1; i < argc && !usage; ++i) {
        const std::string a = argv[i];
        if (a == "--levels") {
            printLevels = true;
        } else if (a == "--masked" && i + 1 < argc) {
            char end = 0;
            usage = std::sscanf(argv[++i], "%u,%u,%u,%u%c", &masked[0], &masked[1], &masked[2], &masked[3], &end) != 4;
        } else if (file.empty() && !a.empty() && a[0] != '-') {
            file = a;
        } else {
            usage = true;
        }
    }
    if (usage || file.empty()) {
        std::fprintf(stderr, "usage: telmora_noise_model [--masked LEFT,TOP,WIDTH,HEIGHT] [--levels] FILE\n");
        return 2;
    }
    sys::setLogSink([](sys::LogLevel, const std::string&, const std::string&) {});
    bk::AutoreleasePool pool;
    telmora::testing::useBuiltRecords(kBuild);
    try {
        return measure(file, masked, printLevels);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), e.what());
    } catch (std::exception* e) {
        delete e;
        std::fprintf(stderr, "%s: cannot be opened\n", file.c_str());
    }
    return 1;
}
