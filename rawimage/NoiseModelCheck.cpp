#include "rawimage/NoiseModelCheck.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "color/NoiseModels.h"
#include "core/CTelmoraException.h"
#include "rawimage/CRawImage.h"

namespace {

[[noreturn]] void refuse(CRawImage& raw, const char* key, const char* what) {
    std::string camera = raw.make() + " " + raw.model();
    std::printf("noise models: camera \"%s\" (record %s): \"%s\" %s, which methods 3 and 8 need\n", camera.c_str(),
                raw.cameraKey().c_str(), key, what);
    throwTelmoraException();
}

bool nonNegative(double v) { return std::isfinite(v) && v >= 0.0; }

}  // namespace

void requireCameraNoiseModels(CRawImage& raw, bool present) {
    if (raw.isDNG()) return;
    const uint32_t iso = raw.isoSpeed();
    if (CNoiseModel* dark = raw.blackNoiseModel()) {
        const std::vector<double> channels = dark->channelNoise(iso, raw.exposureTime());
        if (channels.size() != 4) refuse(raw, "blackNoiseModel", "does not give four channels");
        for (double v : channels)
            if (!nonNegative(v)) refuse(raw, "blackNoiseModel", "gives a negative or non-finite dark noise");
    } else if (present) {
        refuse(raw, "blackNoiseModel", "is missing");
    }

    signalNoiseModel_s models[4]{};
    bool individualQuadratics = false;
    raw.signalNoiseModel()->signalNoiseModels(iso, models, &individualQuadratics);
    bool any = false;
    for (const signalNoiseModel_s& m : models) {
        if (!std::isfinite(m.a) || !nonNegative(m.b) || !nonNegative(m.c) || !nonNegative(m.PRNU))
            refuse(raw, "signalNoiseModel", "gives a negative or non-finite value");
        any = any || m.a != 0.0f || m.b != 0.0f || m.c != 0.0f || m.PRNU != 0.0f;
    }
    if (!any && present) refuse(raw, "signalNoiseModel", "is missing");
}
