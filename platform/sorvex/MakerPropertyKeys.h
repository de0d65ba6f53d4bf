#pragma once
// Keys of the makers' dictionaries and of the ExifAux values the maker notes fill. The texts are the
// project's own (the tag names of the makers' public format descriptions where there is one).

extern const char* const kSXImagePropertyExifAuxFirmware;
extern const char* const kSXImagePropertyExifAuxFlashCompensation;
extern const char* const kSXImagePropertyExifAuxImageNumber;
// The focus mode of every maker in {ExifAux}: 0 manual, 1 single or automatic, 2 continuous.
extern const char* const kSXImagePropertyMakerNikonFocusMode;

extern const char* const kSXImagePropertyCIFFDescription;
extern const char* const kSXImagePropertyCIFFImageName;
extern const char* const kSXImagePropertyCIFFImageFileName;
extern const char* const kSXImagePropertyCIFFReleaseMethod;
extern const char* const kSXImagePropertyCIFFReleaseTiming;
extern const char* const kSXImagePropertyCIFFRecordID;
extern const char* const kSXImagePropertyCIFFSelfTimingTime;
extern const char* const kSXImagePropertyCIFFMeasuredEV;
extern const char* const kSXImagePropertyCIFFWhiteBalanceIndex;
extern const char* const kSXImagePropertyCIFFContinuousDrive;
extern const char* const kSXImagePropertyCIFFFocusMode;
extern const char* const kSXImagePropertyCIFFMeteringMode;
extern const char* const kSXImagePropertyCIFFShootingMode;
