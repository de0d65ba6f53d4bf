#pragma once
// Per-tag value store keyed by IFD path ("IFD0", "IFD0:SUBIFD1", "IFD0:EXIF", ...). The first value set
// under a path wins; setAt overwrites one element of a vector value. Reads never modify the store.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "core/SafeInt.h"

template <typename T>
class TTagPathMap {
public:
    bool get(const std::string& path, T& out) const {
        auto it = mValues.find(path);
        if (it == mValues.end()) return false;
        out = it->second;
        return true;
    }

    bool has(const std::string& path) const { return mValues.count(path) != 0; }

    // Keeps an existing value unchanged.
    void set(const std::string& path, const T& value) { mValues.emplace(path, value); }

    template <typename E>
    bool getAt(const std::string& path, size_t index, E& out) const {
        auto it = mValues.find(path);
        if (it == mValues.end() || index >= it->second.size()) return false;
        out = it->second[index];
        return true;
    }

    // Grows the vector with zeros to index + 1 elements when needed, then replaces element index.
    template <typename E>
    void setAt(const std::string& path, size_t index, const E& element) {
        T& v = mValues[path];
        if (v.size() < index + 1) v.resize(index + 1);
        v[index] = element;
    }

    safeuint32 size(const std::string& path) const {
        auto it = mValues.find(path);
        if (it == mValues.end()) return 0u;
        return safeuint32(static_cast<uint64_t>(it->second.size()));
    }

    bool empty() const { return mValues.empty(); }
    const std::map<std::string, T>& values() const { return mValues; }

private:
    std::map<std::string, T> mValues;
};
