#pragma once
// The camera noise models that methods 3 and 8 render with, checked before use.

class CRawImage;

// The record's dark-noise and signal-noise models of a file other than a DNG (DNGs carry their own), at
// the file's ISO: finite values and no negative dark noise, gain, quadratic or photo response, and with
// `present` both models there. Otherwise prints a message naming the camera and the record key and throws
// CTelmoraException.
void requireCameraNoiseModels(CRawImage& raw, bool present);
