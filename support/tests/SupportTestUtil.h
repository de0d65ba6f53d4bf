#pragma once
// Helpers of the support tests: throw checks, value descriptions and records from XML text.

#include <cmath>
#include <cstdio>
#include <string>

#include "core/CTelmoraException.h"
#include "platform/basekit/Basekit.h"
#include "testing/Expect.h"


// "nothing", "null", "true", numbers as %.10g ("nan", "inf"), 'strings', [lists], {dictionaries},
// "error N" for an expression error.
inline std::string describeValue(const bk::Object* v) {
    if (!v) return "nothing";
    if (bk::is<bk::Null>(v)) return "null";
    if (auto* b = bk::as<bk::Boolean>(v)) return b->value() ? "true" : "false";
    if (auto* n = bk::as<bk::Number>(v)) {
        double d = n->doubleValue();
        if (std::isnan(d)) return "nan";
        char buf[64];
        snprintf(buf, sizeof buf, "%.10g", d);
        return buf;
    }
    if (auto* s = bk::as<bk::String>(v)) return "'" + s->utf8() + "'";
    if (auto* e = bk::as<bk::Error>(v)) return "error " + std::to_string(e->code());
    if (auto* a = bk::as<bk::Array>(v)) {
        std::string out = "[";
        for (size_t i = 0; i < a->count(); ++i) out += (i ? ", " : "") + describeValue(a->at(i));
        return out + "]";
    }
    if (auto* d = bk::as<bk::Dictionary>(v)) {
        std::string out = "{";
        bool first = true;
        d->forEachObject([&](bk::Object* k, bk::Object* value) {
            out += (first ? "" : ", ") + describeValue(k) + ": " + describeValue(value);
            first = false;
            return true;
        });
        return out + "}";
    }
    return "other";
}

// A dictionary from the body of an XML property list's root <dict>.
inline bk::Ref<bk::Dictionary> dictionaryFromPlist(const std::string& body) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body +
                      "</dict></plist>";
    bk::Ref<bk::Error> error;
    bk::Ref<bk::Object> root =
        bk::propertyListCreateWithBytes(xml.data(), xml.size(), bk::PropertyListMutability::Immutable, &error);
    return bk::Ref<bk::Dictionary>::retain(bk::as<bk::Dictionary>(root.get()));
}
