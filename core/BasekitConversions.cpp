#include "core/BasekitConversions.h"

#include "core/CObject.h"
#include "core/CTelmoraException.h"

CSmallPointerArray::CSmallPointerArray(size_t count) : mCount(count), mSlots(mInline) {
    if (count > kInlineSlots) {
        mSlots = static_cast<const void**>(checkedCalloc(count, sizeof(void*)));
        if (!mSlots) throwTelmoraException();
    }
}

CSmallPointerArray::~CSmallPointerArray() {
    if (mSlots != mInline) checkedFree(mSlots);
}

const void*& CSmallPointerArray::operator[](size_t index) {
    if (index >= mCount) throw "Out of bounds";
    return mSlots[index];
}

namespace {

// Holds the element objects while the array is made; releases them when done, also on failure.
class CElementSlots {
public:
    explicit CElementSlots(size_t count) : mSlots(count) {
        for (size_t i = 0; i < count; ++i) mSlots[i] = nullptr;
    }
    ~CElementSlots() {
        for (size_t i = 0; i < mSlots.count(); ++i) bk::release(static_cast<const bk::Object*>(mSlots[i]));
    }
    void set(size_t index, bk::Ref<bk::Object> value) {
        if (!value) throwTelmoraException();
        mSlots[index] = value.detach();
    }
    bk::Ref<bk::Array> array() const {
        return bk::Array::create(reinterpret_cast<const bk::Object* const*>(mSlots.data()), mSlots.count());
    }
    CSmallPointerArray& slots() { return mSlots; }

private:
    CSmallPointerArray mSlots;
};

template <typename T, typename Make>
bk::Ref<bk::Array> convert(const std::vector<T>& values, Make make) {
    if (values.size() > kMaxConvertedVectorCount) throwTelmoraException();
    CElementSlots slots(values.size());
    for (size_t i = 0; i < values.size(); ++i) slots.set(i, make(values[i]));
    return slots.array();
}

bk::Ref<bk::Object> numberFromUInt16(uint16_t v) {
    if (v < 0x8000) return bk::Number::create(static_cast<int16_t>(v));
    return bk::Number::create(static_cast<int32_t>(v));
}

bk::Ref<bk::Object> numberFromUInt32(uint32_t v) {
    if (v < 0x80000000u) return bk::Number::create(static_cast<int32_t>(v));
    return bk::Number::create(static_cast<int64_t>(v));
}

bk::Ref<bk::Array> fixedInt32(const int32_t* values, size_t count) {
    if (!values) throwTelmoraException();
    CElementSlots slots(count);
    for (size_t i = 0; i < count; ++i) slots.set(i, bk::Number::create(values[i]));
    return slots.array();
}

bk::Ref<bk::Object> serializable(const bk::Object* value);

bk::Ref<bk::Dictionary> serializableDictionary(const bk::Dictionary* dictionary) {
    bk::Ref<bk::MutableDictionary> out = bk::MutableDictionary::create(dictionary->count());
    dictionary->forEachObject([&](bk::Object* key, bk::Object* value) {
        out->setValue(key, serializable(value).get());
        return true;
    });
    if (dictionary->isMutable()) return out;
    return out->copy();
}

bk::Ref<bk::Object> serializable(const bk::Object* value) {
    if (!value) throwTelmoraException();
    switch (value->typeID()) {
        case bk::TypeID::Dictionary: return serializableDictionary(static_cast<const bk::Dictionary*>(value));
        case bk::TypeID::Array: {
            const auto* a = static_cast<const bk::Array*>(value);
            if (!a->holdsObjects()) throwTelmoraException();
            bk::Ref<bk::MutableArray> out = bk::MutableArray::create(a->count());
            for (bk::Object* element : *a) out->append(serializable(element).get());
            if (a->isMutable()) return out;
            return out->copy();
        }
        case bk::TypeID::String:
        case bk::TypeID::Number:
        case bk::TypeID::Boolean:
        case bk::TypeID::Data:
        case bk::TypeID::Date: return bk::retained(const_cast<bk::Object*>(value));
        default: throwTelmoraException();
    }
}

void flatten(const bk::Dictionary* dictionary, const bk::String* prefix, bk::MutableDictionary* out) {
    dictionary->forEachObject([&](bk::Object* key, bk::Object* value) {
        std::string text = prefix && !prefix->empty() ? prefix->utf8() + "." : std::string();
        text += bk::describe(key);
        bk::Ref<bk::String> path = bk::String::create(text);
        if (!path) throwTelmoraException();
        switch (value->typeID()) {
            case bk::TypeID::Number:
            case bk::TypeID::Boolean:
            case bk::TypeID::String:
            case bk::TypeID::Data: out->setValue(path.get(), value); break;
            case bk::TypeID::Dictionary: flatten(static_cast<const bk::Dictionary*>(value), path.get(), out); break;
            default: {
                bk::Ref<bk::String> text = bk::String::create(value->description());
                if (!text) throwTelmoraException();
                out->setValue(path.get(), text.get());
            }
        }
        return true;
    });
}

}  // namespace

bk::Ref<bk::Array> arrayFromUInt16Vector(const std::vector<uint16_t>& values) { return convert(values, numberFromUInt16); }

bk::Ref<bk::Array> arrayFromInt32Vector(const std::vector<int32_t>& values) {
    return convert(values, [](int32_t v) -> bk::Ref<bk::Object> { return bk::Number::create(v); });
}

bk::Ref<bk::Array> arrayFromUInt32Vector(const std::vector<uint32_t>& values) { return convert(values, numberFromUInt32); }

bk::Ref<bk::Array> arrayFromDoubleVector(const std::vector<double>& values) {
    return convert(values, [](double v) -> bk::Ref<bk::Object> { return bk::Number::create(v); });
}

bk::Ref<bk::Array> arrayFromStringVector(const std::vector<std::string>& values) {
    return convert(values, [](const std::string& v) -> bk::Ref<bk::Object> { return bk::String::create(v); });
}

bk::Ref<bk::Array> arrayFromFourInt32(const int32_t* values) { return fixedInt32(values, 4); }

bk::Ref<bk::Array> arrayFromTwoInt32(const int32_t* values) { return fixedInt32(values, 2); }

bk::Array* autoreleasedArrayFromDoubles(const std::vector<double>& values) {
    return arrayFromDoubleVector(values).autorelease();
}

std::string stringFromBKString(const bk::String* string) { return string ? string->utf8() : std::string(); }

bk::String* stringToAutoreleasedBKString(const std::string& text) { return bk::String::create(text).autorelease(); }

bool isBKNumber(const bk::Object* value) { return bk::is<bk::Number>(value); }

bool isBKString(const bk::Object* value) { return bk::is<bk::String>(value); }

bool arrayContainsValue(const bk::Array* array, const bk::Object* value) {
    return array && value && array->contains(value);
}

bk::Ref<bk::Dictionary> makeSerializable(const bk::Dictionary* dictionary) {
    if (!dictionary) return nullptr;
    return serializableDictionary(dictionary);
}

bk::Ref<bk::Dictionary> keypathValueDictionary(const bk::Dictionary* dictionary, const bk::String* prefix) {
    if (!dictionary) return nullptr;
    bk::Ref<bk::MutableDictionary> out = bk::MutableDictionary::create();
    flatten(dictionary, prefix, out.get());
    return out->copy();
}
