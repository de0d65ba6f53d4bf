#include "support/ProcessingLevel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <strings.h>

uint32_t kalvoLevelFromValue(const bk::Object* value) {
    if (!value) return 0;
    if (bk::Boolean* b = bk::as<bk::Boolean>(value)) return b->value() ? 1 : 0;
    if (bk::Number* n = bk::as<bk::Number>(value)) {
        if (n->isFloat()) {
            // Within 10 % of a level, in single precision.
            const float v = n->floatValue();
            const float targets[] = {0.0f, 1.0f, 1.5f, 2.0f, 3.0f};
            for (uint32_t i = 0; i < 5; ++i) {
                const float t = targets[i];
                const float difference = std::fabs(v - t);
                const float limit = 0.1f * std::min(t, std::fabs(v));
                if (difference <= limit) return i;
            }
            return 0;
        }
        switch (n->int32Value()) {
        case 1:
            return 1;
        case 2:
            return 3;
        case 3:
            return 4;
        default:
            return 0;
        }
    }
    if (bk::String* s = bk::as<bk::String>(value)) {
        const char* t = s->c_str();
        if (!strcasecmp(t, "YES") || !strcasecmp(t, "TRUE") || !strcasecmp(t, "ON") || !strcmp(t, "1")) return 1;
        if (!strcmp(t, "1.5")) return 2;
        if (!strcmp(t, "2")) return 3;
        if (!strcmp(t, "3")) return 4;
        return 0;
    }
    return 0;
}

const bk::String* kalvoLevelString(int index) {
    static const bk::String* const texts[5] = {
        bk::String::create("0").detach(), bk::String::create("1").detach(), bk::String::create("1.5").detach(),
        bk::String::create("2").detach(), bk::String::create("3").detach(),
    };
    return (index >= 1 && index <= 4) ? texts[index] : texts[0];
}

bool kalvoLevelIs3(uint32_t level) { return level == kalvoMode3; }
bool kalvoLevelAtLeast2(uint32_t level) { return level == kalvoMode2 || level == kalvoMode3; }
bool kalvoLevelAtLeast1_5(uint32_t level) { return level >= kalvoMode1_5 && level <= kalvoMode3; }
bool kalvoLevelBelow3(uint32_t level) { return level <= kalvoMode2; }
bool kalvoLevelAtMost1_5(uint32_t level) { return level <= kalvoMode1_5; }
bool kalvoLevelAtMost1(uint32_t level) { return level <= kalvoModeOn; }
