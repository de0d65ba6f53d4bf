#pragma once
// The client's reconstruction options (the dictionary under kSXImageSourceRawReconstructionOptions). Each
// getter answers only for a key that is present with a value of its kind; the raw image then uses that
// answer instead of the camera's default.

#include <string>
#include <vector>

#include "core/CObject.h"
#include "platform/basekit/Collections.h"

class CClientOverrides final : public CObject {
public:
    // Autoreleased; retains the dictionary, which may be null.
    static CClientOverrides* create(const bk::Dictionary* options);

    bk::Dictionary* options() const { return mOptions.get(); }

    // A boolean, or a number (non-zero is true).
    bool boolValue(const char* key, bool& out) const;
    bool doubleValue(const char* key, double& out) const;
    // "kSXImageSourceNeutral": the first numbers of an array, at most four; false unless there is at least one.
    bool neutral(std::vector<double>& out) const;

private:
    CClientOverrides() = default;
    ~CClientOverrides() override = default;

    bk::Ref<bk::Dictionary> mOptions;
};
