#include "platform/basekit/Collections.h"

#include <algorithm>
#include <cstdio>

namespace bk {

namespace {

const void* objectRetain(const void* v) {
    static_cast<const Object*>(v)->retain();
    return v;
}
void objectRelease(const void* v) { static_cast<const Object*>(v)->release(); }
std::string objectDescribe(const void* v) { return static_cast<const Object*>(v)->description(); }
bool objectEqual(const void* a, const void* b) {
    return a == b || static_cast<const Object*>(a)->equals(*static_cast<const Object*>(b));
}
uint64_t objectHash(const void* v) { return static_cast<const Object*>(v)->hash(); }

uint64_t pointerHash(const void* v) {
    auto k = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v));
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return k;
}

std::string describeRaw(std::string (*describe)(const void*), const void* v) {
    if (describe) return describe(v);
    char buf[32];
    std::snprintf(buf, sizeof buf, "<%p>", v);
    return buf;
}

bool equalRaw(bool (*equal)(const void*, const void*), const void* a, const void* b) {
    return a == b || (equal && equal(a, b));
}

// Indents every line after the first by four spaces.
std::string indented(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '\n') out += "    ";
    }
    return out;
}

}  // namespace

const ArrayCallbacks kObjectArrayCallbacks = {objectRetain, objectRelease, objectDescribe, objectEqual};
const ArrayCallbacks kNullArrayCallbacks = {nullptr, nullptr, nullptr, nullptr};
const DictionaryKeyCallbacks kObjectKeyCallbacks = {objectRetain, objectRelease, objectDescribe, objectEqual,
                                                    objectHash};
const DictionaryValueCallbacks kObjectValueCallbacks = {objectRetain, objectRelease, objectDescribe, objectEqual};
const DictionaryKeyCallbacks kNullKeyCallbacks = {nullptr, nullptr, nullptr, nullptr, nullptr};
const DictionaryValueCallbacks kNullValueCallbacks = {nullptr, nullptr, nullptr, nullptr};

// Arrays

Array::Array(const ArrayCallbacks& callbacks) : callbacks_(callbacks), objectValues_(callbacks.retain == objectRetain) {}

Array::~Array() {
    if (callbacks_.release)
        for (const void* v : values_) callbacks_.release(v);
}

void Array::insertValue(size_t index, const void* value) {
    if (objectValues_ && !value) value = Null::null();
    values_.insert(values_.begin() + static_cast<std::ptrdiff_t>(index), value);
    if (callbacks_.retain) callbacks_.retain(value);
}

Ref<Array> Array::create(const Object* const* values, size_t count) {
    Ref<Array> a = adopt(new Array(kObjectArrayCallbacks));
    a->values_.reserve(count);
    for (size_t i = 0; i < count; ++i) a->insertValue(a->values_.size(), values[i]);
    return a;
}

Ref<Array> Array::create(std::initializer_list<const Object*> values) {
    return create(values.begin(), values.size());
}

Ref<Array> Array::create(const std::vector<Ref<Object>>& values) {
    Ref<Array> a = adopt(new Array(kObjectArrayCallbacks));
    a->values_.reserve(values.size());
    for (const auto& v : values) a->insertValue(a->values_.size(), v.get());
    return a;
}

Ref<Array> Array::copy() const {
    Ref<Array> a = adopt(new Array(callbacks_));
    a->values_.reserve(values_.size());
    for (const void* v : values_) a->insertValue(a->values_.size(), v);
    return a;
}

Ref<MutableArray> Array::mutableCopy() const {
    Ref<MutableArray> a = MutableArray::create(values_.size(), callbacks_);
    for (const void* v : values_) a->append(v);
    return a;
}

const void* Array::valueAt(size_t index) const noexcept { return index < values_.size() ? values_[index] : nullptr; }

size_t Array::indexOf(const void* value) const noexcept {
    for (size_t i = 0; i < values_.size(); ++i)
        if (equalRaw(callbacks_.equal, values_[i], value)) return i;
    return SIZE_MAX;
}

bool Array::equals(const Object& other) const {
    if (other.typeID() != TypeID::Array) return false;
    const auto& o = static_cast<const Array&>(other);
    if (o.values_.size() != values_.size()) return false;
    for (size_t i = 0; i < values_.size(); ++i)
        if (!equalRaw(callbacks_.equal, values_[i], o.values_[i])) return false;
    return true;
}

std::string Array::description() const {
    std::string s = "(";
    for (size_t i = 0; i < values_.size(); ++i) {
        s += "\n    ";
        s += indented(describeRaw(callbacks_.describe, values_[i]));
        if (i + 1 < values_.size()) s += ',';
    }
    s += values_.empty() ? ")" : "\n)";
    return s;
}

Ref<MutableArray> MutableArray::create(size_t capacity, const ArrayCallbacks& callbacks) {
    Ref<MutableArray> a = adopt(new MutableArray(callbacks));
    a->values_.reserve(capacity);
    return a;
}

void MutableArray::append(const void* value) { insertValue(values_.size(), value); }

bool MutableArray::insert(size_t index, const void* value) {
    if (index > values_.size()) return false;
    insertValue(index, value);
    return true;
}

bool MutableArray::replace(size_t index, const void* value) {
    if (index >= values_.size()) return false;
    if (objectValues_ && !value) value = Null::null();
    if (callbacks_.retain) callbacks_.retain(value);
    const void* old = values_[index];
    values_[index] = value;
    if (callbacks_.release) callbacks_.release(old);
    return true;
}

bool MutableArray::removeAt(size_t index) {
    if (index >= values_.size()) return false;
    const void* old = values_[index];
    values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(index));
    if (callbacks_.release) callbacks_.release(old);
    return true;
}

void MutableArray::removeAll() {
    std::vector<const void*> old;
    old.swap(values_);
    if (callbacks_.release)
        for (const void* v : old) callbacks_.release(v);
}

void MutableArray::appendAll(const Array* other) {
    if (!other) return;
    std::vector<const void*> copy;  // other may be this
    copy.reserve(other->count());
    for (size_t i = 0; i < other->count(); ++i) copy.push_back(other->valueAt(i));
    for (const void* v : copy) append(v);
}

void MutableArray::sort(const std::function<bool(const Object*, const Object*)>& less) {
    std::stable_sort(values_.begin(), values_.end(), [&](const void* a, const void* b) {
        return less(static_cast<const Object*>(a), static_cast<const Object*>(b));
    });
}

// Dictionaries

Dictionary::Dictionary(const DictionaryKeyCallbacks& k, const DictionaryValueCallbacks& v)
    : keyCallbacks_(k), valueCallbacks_(v), objectKeys_(k.hash == objectHash), objectValues_(v.retain == objectRetain) {}

Dictionary::~Dictionary() { clear(); }

size_t Dictionary::find(const void* key, uint64_t h) const noexcept {
    if (buckets_.empty()) return SIZE_MAX;
    size_t mask = buckets_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        size_t e = buckets_[i];
        if (e == SIZE_MAX) return SIZE_MAX;
        const Entry& entry = entries_[e];
        if (entry.live && entry.hash == h && equalRaw(keyCallbacks_.equal, entry.key, key)) return e;
    }
}

size_t Dictionary::findText(std::string_view key) const noexcept {
    if (!objectKeys_ || buckets_.empty()) return SIZE_MAX;
    uint64_t h = String::hashOf(key);
    size_t mask = buckets_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        size_t e = buckets_[i];
        if (e == SIZE_MAX) return SIZE_MAX;
        const Entry& entry = entries_[e];
        if (entry.live && entry.hash == h) {
            const String* s = as<String>(static_cast<const Object*>(entry.key));
            if (s && s->utf8() == key) return e;
        }
    }
}

void Dictionary::rehash(size_t buckets) {
    size_t n = 8;
    while (n < buckets) n <<= 1;
    buckets_.assign(n, SIZE_MAX);
    size_t mask = n - 1;
    for (size_t e = 0; e < entries_.size(); ++e) {
        if (!entries_[e].live) continue;
        size_t i = entries_[e].hash & mask;
        while (buckets_[i] != SIZE_MAX) i = (i + 1) & mask;
        buckets_[i] = e;
    }
}

void Dictionary::compact() {
    std::vector<Entry> live;
    live.reserve(live_);
    for (const Entry& e : entries_)
        if (e.live) live.push_back(e);
    entries_.swap(live);
    rehash(entries_.size() * 2);
}

void Dictionary::set(const void* key, const void* value, bool replace, bool add) {
    if (objectKeys_ && !key) return;
    if (objectValues_ && !value) {
        if (replace) remove(key);
        return;
    }
    uint64_t h = keyCallbacks_.hash ? keyCallbacks_.hash(key) : pointerHash(key);
    size_t e = find(key, h);
    if (e != SIZE_MAX) {
        if (!replace) return;
        if (valueCallbacks_.retain) valueCallbacks_.retain(value);
        const void* old = entries_[e].value;
        entries_[e].value = value;
        if (valueCallbacks_.release) valueCallbacks_.release(old);
        return;
    }
    if (!add) return;
    if (keyCallbacks_.retain) keyCallbacks_.retain(key);
    if (valueCallbacks_.retain) valueCallbacks_.retain(value);
    entries_.push_back({key, value, h, true});
    ++live_;
    if (entries_.size() * 2 > buckets_.size()) {
        rehash(entries_.size() * 2);
    } else {
        size_t mask = buckets_.size() - 1;
        size_t i = h & mask;
        while (buckets_[i] != SIZE_MAX) i = (i + 1) & mask;
        buckets_[i] = entries_.size() - 1;
    }
}

bool Dictionary::remove(const void* key) {
    if (objectKeys_ && !key) return false;
    uint64_t h = keyCallbacks_.hash ? keyCallbacks_.hash(key) : pointerHash(key);
    size_t e = find(key, h);
    if (e == SIZE_MAX) return false;
    Entry old = entries_[e];
    entries_[e].live = false;
    --live_;
    if (entries_.size() > 16 && live_ * 2 < entries_.size()) compact();
    if (keyCallbacks_.release) keyCallbacks_.release(old.key);
    if (valueCallbacks_.release) valueCallbacks_.release(old.value);
    return true;
}

void Dictionary::clear() {
    std::vector<Entry> old;
    old.swap(entries_);
    buckets_.clear();
    live_ = 0;
    for (const Entry& e : old) {
        if (!e.live) continue;
        if (keyCallbacks_.release) keyCallbacks_.release(e.key);
        if (valueCallbacks_.release) valueCallbacks_.release(e.value);
    }
}

Ref<Dictionary> Dictionary::create(const Object* const* keys, const Object* const* values, size_t count) {
    Ref<Dictionary> d = adopt(new Dictionary(kObjectKeyCallbacks, kObjectValueCallbacks));
    d->entries_.reserve(count);
    for (size_t i = 0; i < count; ++i) d->set(keys[i], values[i], true, true);
    return d;
}

Ref<Dictionary> Dictionary::create(std::initializer_list<std::pair<std::string_view, const Object*>> entries) {
    Ref<Dictionary> d = adopt(new Dictionary(kObjectKeyCallbacks, kObjectValueCallbacks));
    for (const auto& [k, v] : entries) {
        Ref<String> key = String::create(k);
        if (key) d->set(key.get(), v, true, true);
    }
    return d;
}

Ref<Dictionary> Dictionary::copy() const {
    Ref<Dictionary> d = adopt(new Dictionary(keyCallbacks_, valueCallbacks_));
    d->entries_.reserve(live_);
    for (const Entry& e : entries_)
        if (e.live) d->set(e.key, e.value, true, true);
    return d;
}

Ref<MutableDictionary> Dictionary::mutableCopy() const {
    Ref<MutableDictionary> d = MutableDictionary::create(live_, keyCallbacks_, valueCallbacks_);
    d->addEntries(this);
    return d;
}

bool Dictionary::getValue(const void* key, const void** value) const noexcept {
    if (objectKeys_ && !key) return false;
    uint64_t h = keyCallbacks_.hash ? keyCallbacks_.hash(key) : pointerHash(key);
    size_t e = find(key, h);
    if (e == SIZE_MAX) return false;
    if (value) *value = entries_[e].value;
    return true;
}

Object* Dictionary::valueForKey(const Object* key) const noexcept {
    const void* v = nullptr;
    if (!getValue(key, &v)) return nullptr;
    return static_cast<Object*>(const_cast<void*>(v));
}

Object* Dictionary::get(std::string_view key) const noexcept {
    size_t e = findText(key);
    if (e == SIZE_MAX) return nullptr;
    return static_cast<Object*>(const_cast<void*>(entries_[e].value));
}

void Dictionary::forEach(const std::function<bool(const void* key, const void* value)>& fn) const {
    // A snapshot, so fn may change a mutable dictionary without disturbing the walk.
    std::vector<Entry> snapshot;
    snapshot.reserve(live_);
    for (const Entry& e : entries_)
        if (e.live) snapshot.push_back(e);
    for (const Entry& e : snapshot)
        if (!fn(e.key, e.value)) break;
}

void Dictionary::forEachObject(const std::function<bool(Object* key, Object* value)>& fn) const {
    forEach([&](const void* k, const void* v) {
        return fn(static_cast<Object*>(const_cast<void*>(k)), static_cast<Object*>(const_cast<void*>(v)));
    });
}

std::vector<const void*> Dictionary::keys() const {
    std::vector<const void*> out;
    out.reserve(live_);
    for (const Entry& e : entries_)
        if (e.live) out.push_back(e.key);
    return out;
}

std::vector<const void*> Dictionary::values() const {
    std::vector<const void*> out;
    out.reserve(live_);
    for (const Entry& e : entries_)
        if (e.live) out.push_back(e.value);
    return out;
}

bool Dictionary::equals(const Object& other) const {
    if (other.typeID() != TypeID::Dictionary) return false;
    const auto& o = static_cast<const Dictionary&>(other);
    if (o.live_ != live_) return false;
    for (const Entry& e : entries_) {
        if (!e.live) continue;
        const void* v = nullptr;
        if (!o.getValue(e.key, &v)) return false;
        if (!equalRaw(valueCallbacks_.equal, e.value, v)) return false;
    }
    return true;
}

std::string Dictionary::description() const {
    std::string s = "{";
    for (const Entry& e : entries_) {
        if (!e.live) continue;
        s += "\n    ";
        s += indented(describeRaw(keyCallbacks_.describe, e.key));
        s += " = ";
        s += indented(describeRaw(valueCallbacks_.describe, e.value));
        s += ';';
    }
    s += live_ == 0 ? "}" : "\n}";
    return s;
}

Ref<MutableDictionary> MutableDictionary::create(size_t capacity, const DictionaryKeyCallbacks& keys,
                                                 const DictionaryValueCallbacks& values) {
    Ref<MutableDictionary> d = adopt(new MutableDictionary(keys, values));
    d->entries_.reserve(capacity);
    return d;
}

void MutableDictionary::setValue(std::string_view key, const Object* value) {
    if (!objectKeys_) return;
    if (!value && objectValues_) {
        removeValue(key);
        return;
    }
    Ref<String> k = String::create(key);
    if (k) set(k.get(), value, true, true);
}

void MutableDictionary::setOrRemove(std::string_view key, const Object* value) {
    if (value)
        setValue(key, value);
    else
        removeValue(key);
}

bool MutableDictionary::removeValue(std::string_view key) {
    size_t e = findText(key);
    if (e == SIZE_MAX) return false;
    return remove(entries_[e].key);
}

void MutableDictionary::addEntries(const Dictionary* other) {
    if (!other) return;
    other->forEach([this](const void* k, const void* v) {
        set(k, v, true, true);
        return true;
    });
}

Object* valueForKeyPath(const Dictionary* dictionary, std::string_view keyPath) {
    const Dictionary* d = dictionary;
    while (d) {
        size_t dot = keyPath.find('.');
        Object* v = d->get(keyPath.substr(0, dot));
        if (dot == std::string_view::npos) return v;
        keyPath.remove_prefix(dot + 1);
        d = as<Dictionary>(v);
    }
    return nullptr;
}

}  // namespace bk
