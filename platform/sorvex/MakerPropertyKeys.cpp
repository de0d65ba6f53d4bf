#include "platform/sorvex/MakerPropertyKeys.h"

// Weak: another list of the same keys may define them as well.
#define SX_PROPERTY_KEY(name, text) extern __attribute__((weak)) const char* const name = text
SX_PROPERTY_KEY(kSXImagePropertyExifAuxFirmware, "FirmwareVersion");
SX_PROPERTY_KEY(kSXImagePropertyExifAuxFlashCompensation, "FlashCompensation");
SX_PROPERTY_KEY(kSXImagePropertyExifAuxImageNumber, "ImageNumber");
SX_PROPERTY_KEY(kSXImagePropertyMakerNikonFocusMode, "FocusMode");
SX_PROPERTY_KEY(kSXImagePropertyCIFFDescription, "CanonFileDescription");
SX_PROPERTY_KEY(kSXImagePropertyCIFFImageName, "CanonImageType");
SX_PROPERTY_KEY(kSXImagePropertyCIFFImageFileName, "OriginalFileName");
SX_PROPERTY_KEY(kSXImagePropertyCIFFReleaseMethod, "ShutterReleaseMethod");
SX_PROPERTY_KEY(kSXImagePropertyCIFFReleaseTiming, "ShutterReleaseTiming");
SX_PROPERTY_KEY(kSXImagePropertyCIFFRecordID, "RecordID");
SX_PROPERTY_KEY(kSXImagePropertyCIFFSelfTimingTime, "SelfTimerTime");
SX_PROPERTY_KEY(kSXImagePropertyCIFFMeasuredEV, "MeasuredEV");
SX_PROPERTY_KEY(kSXImagePropertyCIFFWhiteBalanceIndex, "WhiteBalance");
SX_PROPERTY_KEY(kSXImagePropertyCIFFContinuousDrive, "ContinuousDrive");
SX_PROPERTY_KEY(kSXImagePropertyCIFFFocusMode, "FocusMode");
SX_PROPERTY_KEY(kSXImagePropertyCIFFMeteringMode, "MeteringMode");
SX_PROPERTY_KEY(kSXImagePropertyCIFFShootingMode, "CanonExposureMode");
#undef SX_PROPERTY_KEY
