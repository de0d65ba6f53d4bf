#pragma once
// Usage messages about opened cameras: at most one per camera key and process, sent from a serial queue
// of their own so that opening a file never waits for them, and never failing towards the caller.

#include <cstdint>
#include <string>

#include "platform/basekit/Values.h"

// Queues the message of one opened raw file: supported 1 or 0; the parser's make, model, camera key and
// camera model; the image's property dictionary (only the Exif aux serial number is read from it);
// the major version of the method in use (0xFFFFFFFF when unknown) and whether it is the newest offered.
void logRawImageOpen(uint32_t supported, const std::string& make, const std::string& model,
                     const std::string& cameraKey, const std::string& cameraModel, const bk::Dictionary* properties,
                     uint32_t processingVersion, bool isNewestMethod);

// Text normalisers of the messages.
std::string emptyToPlaceholder(std::string text);
std::string maskEmailAddress(std::string text);
std::string normaliseUsageMake(std::string make);
std::string normaliseUsageModel(std::string model);
std::string usageSignatureForKey(std::string cameraKey);
// The one sample file the messages leave out (make and model are not consulted).
bool isExcludedFromUsageLog(const std::string& make, const std::string& model, const std::string& cameraKey,
                            const std::string& cameraModel, const std::string& serialNumber);

// The serial number of the sample left out: ten decimal digits fixed in the build.
extern const char* const kUsageLogExcludedSerialNumber;

// Tests: wait until every queued job has run; forget the logged keys.
void drainUsageLogQueue();
void resetUsageLogKeys();
