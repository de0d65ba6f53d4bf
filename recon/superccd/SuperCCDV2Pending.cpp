#include "recon/superccd/SuperCCDV2Context.h"
void superCCDV2InterpolateByGradient(const superCCDV2Context_s*, superCCDV2Workspace_s*) {}
void superCCDV2DetectFringes(const superCCDV2Context_s*, superCCDV2Workspace_s*) {}
void superCCDV2CorrectFringes(const superCCDV2Context_s*, superCCDV2Workspace_s*) {}
void superCCDV2Normalize(const superCCDV2Context_s*, superCCDV2Workspace_s*) {}
void superCCDV2NormalizeSR(const superCCDV2Context_s*, superCCDV2Workspace_s*) {}
void superCCDV2ClassifyDirections(const superCCDV2Context_s*, superCCDV2Workspace_s*) {}
void superCCDV2HighFrequencySignal(const superCCDV2Context_s*, superCCDV2Workspace_s*) {}
