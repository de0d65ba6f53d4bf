#pragma once
// The plug-in record table the host reads through GetRawPluginsInfo: one record per raw file type, in
// the order in which files are matched (earlier records win).

#include <cstdint>

#include "platform/sorvex/Sorvex.h"
#include "platform/sys/Export.h"

constexpr uint32_t kPluginRecordCount = 27;
constexpr uint32_t kPluginFormatValue = 16;
constexpr uint64_t kPluginHostFlags = 0x19000;

// Stores the count (27) and the format value (16) and answers the table of record pointers. The type
// identifiers are made on the first call and live until the process ends.
const imagePluginRecord_s* const* pluginInfoTable(uint32_t* count, uint32_t* formatValue);

// The exported form for the host: the same under a release pool; null (nothing stored) on failure.
TELMORA_EXPORT const imagePluginRecord_s* const* GetRawPluginsInfo(uint32_t* count, uint32_t* formatValue);
