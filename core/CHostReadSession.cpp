#include "core/CHostReadSession.h"

#include <atomic>

namespace {

class CHostReadSession final : public CReadSession {
public:
    explicit CHostReadSession(SXImageReadSessionRef session) : mSession(SXImageReadSessionRetain(session)) {}
    ~CHostReadSession() override { SXImageReadSessionRelease(mSession); }

    void retain() override { mRefs.fetch_add(1); }
    void release() override {
        if (mRefs.fetch_sub(1) == 1) delete this;
    }

    bool isFinal() override { return SXImageReadSessionIsFinal(mSession) != 0; }

    // The file system's representation through a 1024-byte buffer; empty when there is none.
    std::string filePath() override {
        BKURLRef url = SXImageReadSessionGetFilePath(mSession);
        char buffer[1024];
        if (!url || !url->getFileSystemRepresentation(buffer, sizeof buffer)) return std::string();
        return buffer;
    }

    uint64_t size() override { return SXImageReadSessionGetSize(mSession); }

    size_t getBytesAtOffset(void* destination, int64_t offset, size_t count) override {
        return SXImageReadSessionGetBytesAtOffset(mSession, destination, offset, count);
    }

    const void* getBytePointer() override { return SXImageReadSessionGetBytePointer(mSession); }
    void releaseBytePointer(const void* pointer) override { SXImageReadSessionReleaseBytePointer(mSession, pointer); }
    FILE* createFILE() override { return SXImageReadSessionCreateFILE(mSession); }

private:
    SXImageReadSessionRef mSession;
    std::atomic<int> mRefs{1};
};

}  // namespace

CReadSession* createHostReadSession(SXImageReadSessionRef session) {
    return session ? new CHostReadSession(session) : nullptr;
}
