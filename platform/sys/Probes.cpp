#include "platform/sys/Probes.h"

#if __has_include(<sys/sdt.h>)
#include <sys/sdt.h>
#define TELMORA_PROBE0(name) DTRACE_PROBE(Telmora, name)
#define TELMORA_PROBE1(name, a) DTRACE_PROBE1(Telmora, name, a)
#else
#define TELMORA_PROBE0(name) ((void)0)
#define TELMORA_PROBE1(name, a) ((void)(a))
#endif

namespace sys {

void probePluginEntry() { TELMORA_PROBE0(pluginEntry); }
void probePluginExit() { TELMORA_PROBE0(pluginExit); }
void probePluginCreate(uint32_t isThumbnail) { TELMORA_PROBE1(plugin_create, isThumbnail); }
void probePluginDestroy() { TELMORA_PROBE0(plugin_destroy); }
void probeAllocPurgable(uint32_t kilobytes) { TELMORA_PROBE1(allocPurgable, kilobytes); }
void probeUnpackEntry() { TELMORA_PROBE0(unpackEntry); }
void probeUnpackExit() { TELMORA_PROBE0(unpackExit); }
void probeDebayerEntry(uint64_t pixels) { TELMORA_PROBE1(debayerEntry, pixels); }
void probeDebayerExit() { TELMORA_PROBE0(debayerExit); }
void probeDebayerHalfEntry(uint64_t pixels) { TELMORA_PROBE1(debayerHalfEntry, pixels); }
void probeDebayerHalfExit() { TELMORA_PROBE0(debayerHalfExit); }

}  // namespace sys
