// The engines whose contracts the dispatch serves but which are not in the build: each answers failure
// with one line, so a request that needs one fails instead of showing unwritten pixels. A body goes when
// its engine lands.

#include <cstdio>

#include "tiles/ReconstructionEngines.h"

int32_t openCLReconstructionV4(imageBlockDescriptor_s*, const reconstructionDataV4_s*, uint32_t) {
    std::printf("openCLReconstructionV4: not built\n");
    return 1;
}

bool initRawEnvironment(openCLRawEnvironment_s*, const reconstructionDataV4_s&, uint32_t, const char*, _noiseTables*) {
    std::printf("initRawEnvironment: not built\n");
    return false;
}

void releaseRawEnvironment(openCLRawEnvironment_s*) {}
