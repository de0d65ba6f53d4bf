#pragma once
// Tests whether a call throws CTelmoraException, deleting the thrown object.

#include "core/CTelmoraException.h"

template <typename Fn>
bool throwsTelmora(Fn&& fn)
{
    try {
        fn();
    } catch (CTelmoraException* e) {
        delete e;
        return true;
    }
    return false;
}
