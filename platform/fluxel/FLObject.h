#pragma once
// Base of the framework's objects (images, vectors, filters, kernels, samplers): Basekit values of
// type Other, so they live in Basekit dictionaries and arrays and follow its reference counting.

#include "platform/basekit/Basekit.h"

class FLObject : public bk::Object {
public:
    bk::TypeID typeID() const override { return bk::TypeID::Other; }
};

// The object as T, or null.
template <typename T>
T* flAs(const bk::Object* o) noexcept {
    return const_cast<T*>(dynamic_cast<const T*>(o));
}
template <typename T, typename U>
T* flAs(const bk::Ref<U>& o) noexcept {
    return flAs<T>(o.get());
}
