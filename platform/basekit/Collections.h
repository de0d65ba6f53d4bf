#pragma once
// Arrays and insertion-ordered dictionaries.
//
// Elements are stored as const void* and handled through callbacks. The default callbacks
// (kObjectArrayCallbacks, kObjectKeyCallbacks, kObjectValueCallbacks) treat elements as bk::Object:
// retain on insert, release on removal, compare with equals(), hash with hash(). A collection with other
// callbacks holds whatever pointers its callbacks understand; its typed accessors (at(), get()) must then
// not be used. A callback that is null means: nothing (retain/release), pointer identity (equal, hash),
// "<%p>" (describe).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/basekit/Object.h"
#include "platform/basekit/Values.h"

namespace bk {

struct ArrayCallbacks {
    const void* (*retain)(const void* value);
    void (*release)(const void* value);
    std::string (*describe)(const void* value);
    bool (*equal)(const void* a, const void* b);
};
extern const ArrayCallbacks kObjectArrayCallbacks;
extern const ArrayCallbacks kNullArrayCallbacks;  // plain pointers: no retain or release, identity

class Array : public Object {
public:
    static constexpr TypeID kTypeID = TypeID::Array;
    // Immutable arrays of objects; every element is retained.
    static Ref<Array> create(const Object* const* values, size_t count);
    static Ref<Array> create(std::initializer_list<const Object*> values);
    static Ref<Array> create(const std::vector<Ref<Object>>& values);
    // Immutable copy with the same callbacks.
    Ref<Array> copy() const;
    Ref<class MutableArray> mutableCopy() const;

    size_t count() const noexcept { return values_.size(); }
    bool empty() const noexcept { return values_.empty(); }
    // Null when index >= count.
    const void* valueAt(size_t index) const noexcept;
    Object* at(size_t index) const noexcept { return static_cast<Object*>(const_cast<void*>(valueAt(index))); }
    template <typename T>
    T* atAs(size_t index) const noexcept {
        return as<T>(at(index));
    }
    // Index of the first element equal to value (through the equal callback), or SIZE_MAX.
    size_t indexOf(const void* value) const noexcept;
    bool contains(const void* value) const noexcept { return indexOf(value) != SIZE_MAX; }
    const ArrayCallbacks& callbacks() const noexcept { return callbacks_; }
    // The elements are objects (default callbacks).
    bool holdsObjects() const noexcept { return objectValues_; }
    virtual bool isMutable() const noexcept { return false; }

    // Range-for over the elements as objects.
    class iterator {
    public:
        explicit iterator(const void* const* p) : p_(p) {}
        Object* operator*() const noexcept { return static_cast<Object*>(const_cast<void*>(*p_)); }
        iterator& operator++() noexcept {
            ++p_;
            return *this;
        }
        bool operator==(const iterator& o) const noexcept { return p_ == o.p_; }

    private:
        const void* const* p_;
    };
    iterator begin() const noexcept { return iterator(values_.data()); }
    iterator end() const noexcept { return iterator(values_.data() + values_.size()); }

    TypeID typeID() const override { return kTypeID; }
    bool equals(const Object& other) const override;
    uint64_t hash() const override { return values_.size(); }
    std::string description() const override;

protected:
    explicit Array(const ArrayCallbacks& callbacks);
    ~Array() override;
    void insertValue(size_t index, const void* value);
    ArrayCallbacks callbacks_;
    bool objectValues_;  // default callbacks: null elements are stored as the null value
    std::vector<const void*> values_;
};

class MutableArray final : public Array {
public:
    using ImmutableBase = Array;
    static Ref<MutableArray> create(size_t capacity = 0, const ArrayCallbacks& callbacks = kObjectArrayCallbacks);
    void append(const void* value);
    // index <= count; out-of-range calls do nothing and answer false.
    bool insert(size_t index, const void* value);
    bool replace(size_t index, const void* value);
    bool removeAt(size_t index);
    void removeAll();
    void appendAll(const Array* other);
    // Stable sort of object elements by cmp (a < b).
    void sort(const std::function<bool(const Object*, const Object*)>& less);
    bool isMutable() const noexcept override { return true; }

private:
    using Array::Array;
};

struct DictionaryKeyCallbacks {
    const void* (*retain)(const void* value);
    void (*release)(const void* value);
    std::string (*describe)(const void* value);
    bool (*equal)(const void* a, const void* b);
    uint64_t (*hash)(const void* value);
};
struct DictionaryValueCallbacks {
    const void* (*retain)(const void* value);
    void (*release)(const void* value);
    std::string (*describe)(const void* value);
    bool (*equal)(const void* a, const void* b);
};
extern const DictionaryKeyCallbacks kObjectKeyCallbacks;
extern const DictionaryValueCallbacks kObjectValueCallbacks;
extern const DictionaryKeyCallbacks kNullKeyCallbacks;
extern const DictionaryValueCallbacks kNullValueCallbacks;

// Entries keep the order of their first insertion; replacing a value keeps the entry's place.
class Dictionary : public Object {
public:
    static constexpr TypeID kTypeID = TypeID::Dictionary;
    static Ref<Dictionary> create(const Object* const* keys, const Object* const* values, size_t count);
    static Ref<Dictionary> create(std::initializer_list<std::pair<std::string_view, const Object*>> entries);
    Ref<Dictionary> copy() const;
    Ref<class MutableDictionary> mutableCopy() const;

    size_t count() const noexcept { return live_; }
    bool empty() const noexcept { return live_ == 0; }

    // Raw lookup through the callbacks; false when absent.
    bool getValue(const void* key, const void** value) const noexcept;
    bool containsKey(const void* key) const noexcept { return getValue(key, nullptr); }
    bool containsKey(std::string_view key) const noexcept { return findText(key) != SIZE_MAX; }
    bool containsKey(const char* key) const noexcept { return containsKey(std::string_view(key)); }
    // Object lookups (default callbacks); null when absent.
    Object* valueForKey(const Object* key) const noexcept;
    // Lookup by the text of a string key, without making a string.
    Object* get(std::string_view key) const noexcept;
    template <typename T>
    T* getAs(std::string_view key) const noexcept {
        return as<T>(get(key));
    }
    String* getString(std::string_view key) const noexcept { return getAs<String>(key); }
    Number* getNumber(std::string_view key) const noexcept { return getAs<Number>(key); }
    Boolean* getBoolean(std::string_view key) const noexcept { return getAs<Boolean>(key); }
    Array* getArray(std::string_view key) const noexcept { return getAs<Array>(key); }
    Dictionary* getDictionary(std::string_view key) const noexcept { return getAs<Dictionary>(key); }
    Data* getData(std::string_view key) const noexcept { return getAs<Data>(key); }

    // Insertion-ordered iteration. fn answers false to stop.
    void forEach(const std::function<bool(const void* key, const void* value)>& fn) const;
    void forEachObject(const std::function<bool(Object* key, Object* value)>& fn) const;
    std::vector<const void*> keys() const;
    std::vector<const void*> values() const;

    const DictionaryKeyCallbacks& keyCallbacks() const noexcept { return keyCallbacks_; }
    const DictionaryValueCallbacks& valueCallbacks() const noexcept { return valueCallbacks_; }
    // Keys and values are objects (default callbacks).
    bool holdsObjects() const noexcept { return objectKeys_ && objectValues_; }
    virtual bool isMutable() const noexcept { return false; }

    TypeID typeID() const override { return kTypeID; }
    // Same keys with equal values, in any order.
    bool equals(const Object& other) const override;
    uint64_t hash() const override { return live_; }
    std::string description() const override;

protected:
    Dictionary(const DictionaryKeyCallbacks& k, const DictionaryValueCallbacks& v);
    ~Dictionary() override;
    struct Entry {
        const void* key;
        const void* value;
        uint64_t hash;
        bool live;
    };
    // Index of the live entry for key, or SIZE_MAX.
    size_t find(const void* key, uint64_t hash) const noexcept;
    size_t findText(std::string_view key) const noexcept;
    void set(const void* key, const void* value, bool replace, bool add);
    bool remove(const void* key);
    void clear();
    void rehash(size_t buckets);
    void compact();

    DictionaryKeyCallbacks keyCallbacks_;
    DictionaryValueCallbacks valueCallbacks_;
    std::vector<Entry> entries_;
    std::vector<size_t> buckets_;  // open addressing over entry indices; SIZE_MAX is empty
    size_t live_ = 0;
    bool objectKeys_;    // default key callbacks: lookups by text work, null keys are ignored
    bool objectValues_;  // default value callbacks: setting null removes
};

class MutableDictionary final : public Dictionary {
public:
    using ImmutableBase = Dictionary;
    static Ref<MutableDictionary> create(size_t capacity = 0,
                                         const DictionaryKeyCallbacks& keys = kObjectKeyCallbacks,
                                         const DictionaryValueCallbacks& values = kObjectValueCallbacks);
    // Adds or replaces.
    void setValue(const void* key, const void* value) { set(key, value, true, true); }
    void setValue(std::string_view key, const Object* value);
    void setValue(const char* key, const Object* value) { setValue(std::string_view(key), value); }
    template <typename T>
    void setValue(std::string_view key, const Ref<T>& value) {
        setValue(key, static_cast<const Object*>(value.get()));
    }
    // Adds only when absent / replaces only when present.
    void addValue(const void* key, const void* value) { set(key, value, false, true); }
    void replaceValue(const void* key, const void* value) { set(key, value, true, false); }
    // Sets the value, or removes the key when value is null.
    void setOrRemove(std::string_view key, const Object* value);
    bool removeValue(const void* key) { return remove(key); }
    bool removeValue(std::string_view key);
    bool removeValue(const char* key) { return removeValue(std::string_view(key)); }
    void removeAll() { clear(); }
    // Copies every entry of other (set semantics).
    void addEntries(const Dictionary* other);
    bool isMutable() const noexcept override { return true; }

private:
    using Dictionary::Dictionary;
};

// Value at a dotted key path: "a.b.c" looks up "a", then "b" in that dictionary, then "c". Null when a
// step is missing or not a dictionary. Keys may contain anything but ".", e.g. "{Exif}.FocalLength".
Object* valueForKeyPath(const Dictionary* dictionary, std::string_view keyPath);

}  // namespace bk
