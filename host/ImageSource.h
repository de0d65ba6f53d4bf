#pragma once
// The host's road through the plug-in: load it, pick the record for a file by extension and header
// match, run the record's full-image or thumbnail entry over a read session, and take what it hands
// back. Also the host services the plug-in may call (XMP properties, an image source over file data).

#include <memory>
#include <string>
#include <vector>

#include "host/HostPlugin.h"
#include "host/HostSession.h"
#include "host/PluginLoader.h"

namespace telmora::host {

class LoadedPlugin {
public:
    // Loads Telmora.bundle/libtelmora.so, reads its record table and installs the host services.
    bool load(std::string* error);
    const std::vector<const imagePluginRecord_s*>& records() const { return records_; }
    const PluginLoader& loader() const { return loader_; }
    // The largest headerLength of the table.
    size_t headerLength() const;

private:
    PluginLoader loader_;
    std::vector<const imagePluginRecord_s*> records_;
};

// The largest headerLength of the records: how much of a file the host reads to choose one.
size_t recordsHeaderLength(const std::vector<const imagePluginRecord_s*>& records);
// The record's type identifier text ("" when it has none).
std::string recordTypeIdentifier(const imagePluginRecord_s* record);
// Whether ".ext." is in the record's extension list (case-insensitive; ext without the dot).
bool recordHasExtension(const imagePluginRecord_s* record, const std::string& extension);
// The extension of a path, lower case, without the dot.
std::string pathExtension(const std::string& path);
// Records whose extension matches, tried in table order with their own type identifier; without an
// extension match, every record with no type identifier. Null when none matches.
const imagePluginRecord_s* chooseRecord(const std::vector<const imagePluginRecord_s*>& records,
                                        const std::string& extension, const uint8_t* header, size_t length);

enum class RequestKind { FullImage, Thumbnail };

// Runs the record's entry for handle (whose session and options are set). False with *error when the
// entry answers false.
bool runRecordEntry(const imagePluginRecord_s* record, HostPluginHandle& handle, RequestKind kind,
                    uint64_t maxPixelSize, std::string* error);

// One opened file: its session, the chosen record and the handle of one request.
struct OpenedFile {
    ReadSessionHolder session;
    const imagePluginRecord_s* record = nullptr;
    std::unique_ptr<HostPluginHandle> handle;
    OpenedFile() = default;
    OpenedFile(OpenedFile&&) = default;
    OpenedFile& operator=(OpenedFile&&) = default;
};

// Opens path (or, when session is given, that session with path only for its extension) and runs the
// request. False with *error naming what failed.
bool openFile(const LoadedPlugin& plugin, const std::string& path, bk::Dictionary* options, RequestKind kind,
              uint64_t maxPixelSize, OpenedFile* out, std::string* error, SXImageReadSessionRef session = nullptr);

// The host services given to the plug-in; they use plugin for image sources.
const SXHostServices* hostServices(const LoadedPlugin* plugin);

}  // namespace telmora::host
