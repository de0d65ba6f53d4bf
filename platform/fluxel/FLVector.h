#pragma once
// Small vectors of doubles (filter inputs): points (X, Y), colours (X, Y, Z, W), rect vectors
// (x, y, width, height) and affine transforms as values.

#include <initializer_list>
#include <vector>

#include "platform/fluxel/FLObject.h"
#include "platform/fluxel/FLTypes.h"

class FLVector final : public FLObject {
public:
    static bk::Ref<FLVector> vectorWithValues(const double* values, size_t count);
    static bk::Ref<FLVector> vector(std::initializer_list<double> values);
    static bk::Ref<FLVector> vectorWithX(double x, double y) { return vector({x, y}); }
    static bk::Ref<FLVector> vectorWithX(double x, double y, double z) { return vector({x, y, z}); }
    static bk::Ref<FLVector> vectorWithX(double x, double y, double z, double w) { return vector({x, y, z, w}); }
    static bk::Ref<FLVector> vectorWithRect(const FLRect& r) { return vector({r.x, r.y, r.width, r.height}); }

    size_t count() const { return mValues.size(); }
    // Component i, 0 past the end.
    double valueAtIndex(size_t i) const { return i < mValues.size() ? mValues[i] : 0.0; }
    double X() const { return valueAtIndex(0); }
    double Y() const { return valueAtIndex(1); }
    double Z() const { return valueAtIndex(2); }
    double W() const { return valueAtIndex(3); }
    FLRect rectValue() const { return FLRect::make(X(), Y(), Z(), W()); }
    // The first four components as floats (missing ones 0).
    void getFloats(float out[4]) const {
        for (size_t i = 0; i < 4; ++i) out[i] = static_cast<float>(valueAtIndex(i));
    }

    bool equals(const bk::Object& other) const override;
    uint64_t hash() const override;
    std::string description() const override;  // "[1 0 0 0]"

private:
    FLVector() = default;
    std::vector<double> mValues;
};

// An affine transform as an object value (the input of "FLAffineTransform").
class FLTransformValue final : public FLObject {
public:
    static bk::Ref<FLTransformValue> valueWithTransform(const FLAffineTransform& t);
    const FLAffineTransform& transform() const { return mTransform; }
    bool equals(const bk::Object& other) const override;
    std::string description() const override;

private:
    FLTransformValue() = default;
    FLAffineTransform mTransform;
};
