#pragma once
// What a byte stream needs from the host's image read session. CSessionStream reads through this
// interface; the host-session adapter and test sessions implement it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

class CReadSession {
public:
    virtual ~CReadSession() = default;

    // Shared by the stream and its creator; the last release deletes the session object.
    virtual void retain() = 0;
    virtual void release() = 0;

    // Whether the whole file is available.
    virtual bool isFinal() = 0;
    // The file's path in the file system's representation, or empty.
    virtual std::string filePath() = 0;
    virtual uint64_t size() = 0;
    // Copies up to count bytes at offset into destination; answers the number delivered.
    virtual size_t getBytesAtOffset(void* destination, int64_t offset, size_t count) = 0;
    // The whole file in memory, or null; a pointer obtained is given back with releaseBytePointer.
    virtual const void* getBytePointer() = 0;
    virtual void releaseBytePointer(const void* pointer) = 0;
    // An open file over the session's data that the caller closes, or null.
    virtual FILE* createFILE() = 0;
};
