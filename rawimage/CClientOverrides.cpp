#include "rawimage/CClientOverrides.h"

#include "platform/basekit/Values.h"
#include "platform/sorvex/Sorvex.h"

CClientOverrides* CClientOverrides::create(const bk::Dictionary* options) {
    auto* made = new CClientOverrides();
    made->mOptions = bk::retained(const_cast<bk::Dictionary*>(options));
    made->autorelease();
    return made;
}

bool CClientOverrides::boolValue(const char* key, bool& out) const {
    if (!mOptions) return false;
    bk::Object* value = mOptions->get(key);
    if (auto* b = bk::as<bk::Boolean>(value)) {
        out = b->value();
        return true;
    }
    if (auto* n = bk::as<bk::Number>(value)) {
        out = n->doubleValue() != 0.0;
        return true;
    }
    return false;
}

bool CClientOverrides::doubleValue(const char* key, double& out) const {
    if (!mOptions) return false;
    bk::Number* n = mOptions->getNumber(key);
    if (!n) return false;
    out = n->doubleValue();
    return true;
}

bool CClientOverrides::neutral(std::vector<double>& out) const {
    if (!mOptions) return false;
    bk::Array* values = mOptions->getArray(kSXImageSourceNeutral);
    if (!values) return false;
    std::vector<double> found;
    for (size_t i = 0; i < values->count() && found.size() < 4; ++i) {
        bk::Number* n = values->atAs<bk::Number>(i);
        if (!n) break;
        found.push_back(n->doubleValue());
    }
    if (found.empty()) return false;
    out = found;
    return true;
}
