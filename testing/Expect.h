#pragma once
// Checks shared by the tests of every module.

#include "core/CTelmoraException.h"

// Runs fn; answers whether it threw the core's exception (which is deleted). Other exceptions pass on.
template <typename Fn>
bool throwsTelmora(Fn&& fn) {
    try {
        fn();
    } catch (CTelmoraException* e) {
        delete e;
        return true;
    }
    return false;
}
