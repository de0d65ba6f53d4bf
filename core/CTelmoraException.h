#pragma once
// The one exception type of the decoding core. It is always thrown as a pointer to a heap object
// (throw new CTelmoraException) and caught by pointer; boundaries delete it and return their failure value.

#include <exception>
#include <stdexcept>

class CTelmoraException : public std::runtime_error {
public:
    CTelmoraException() : std::runtime_error("TelmoraException") {}
    ~CTelmoraException() override = default;
};

// Raises the core's failure.
[[noreturn]] inline void throwTelmoraException() { throw new CTelmoraException(); }

// Runs fn at a boundary that must not let exceptions out: a thrown exception pointer is deleted, anything
// else is dropped, and failureValue is returned.
template <typename Fn, typename R>
R callAtBoundary(Fn&& fn, R failureValue) noexcept {
    try {
        return fn();
    } catch (std::exception* e) {
        delete e;
    } catch (...) {
    }
    return failureValue;
}
