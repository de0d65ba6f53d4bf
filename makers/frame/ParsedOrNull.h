#pragma once
// A new object of a block class parsed from the given arguments and autoreleased, or null (the exception
// dropped) when the block does not parse.

#include <utility>

#include "core/CTelmoraException.h"

template <typename T, typename... Args>
T* parsedOrNull(Args&&... args) {
    auto* object = new T();
    try {
        object->parse(std::forward<Args>(args)...);
    } catch (CTelmoraException* e) {
        delete e;
        object->release();
        return nullptr;
    }
    object->autorelease();
    return object;
}
