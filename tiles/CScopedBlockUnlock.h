#pragma once
// Gives a raw image's block lock up for a scope and takes it again on the way out, also when an exception
// passes, so other requests of the same image proceed while engines run on other threads. No lock: nothing.

#include "core/CObject.h"

class CScopedBlockUnlock {
public:
    explicit CScopedBlockUnlock(CLock* lock) : mLock(lock) {
        if (mLock) {
            mLock->retain();
            mLock->unlock();
        }
    }
    ~CScopedBlockUnlock() {
        if (mLock) {
            mLock->lock();
            mLock->release();
        }
    }
    CScopedBlockUnlock(const CScopedBlockUnlock&) = delete;
    CScopedBlockUnlock& operator=(const CScopedBlockUnlock&) = delete;

private:
    CLock* mLock;
};
