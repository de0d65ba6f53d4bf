#pragma once
// Once-guards: fn runs exactly once per flag, and every caller returns after it has run. When fn throws,
// the flag stays unset and the next caller tries again.

#include <mutex>
#include <utility>

namespace q {

using OnceFlag = std::once_flag;

template <typename Fn>
void callOnce(OnceFlag& flag, Fn&& fn) {
    std::call_once(flag, std::forward<Fn>(fn));
}

}  // namespace q
