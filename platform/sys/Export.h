#pragma once
// Marks the C entry points that libtelmora.so exports; everything else stays hidden.
#define TELMORA_EXPORT extern "C" __attribute__((visibility("default")))
