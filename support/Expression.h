#pragma once
// The expression language of the camera support records: tokenizer, operator-precedence parser,
// evaluation over Basekit values, the named constants, and CEvaluator, which evaluates one key of one
// record dictionary with "@" references, "inherited" and the raw image's variables.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "core/CObject.h"
#include "platform/basekit/Collections.h"
#include "platform/basekit/Values.h"

// Error domain of expression errors.
extern const char* const kExpressionErrorDomain;  // "org.telmora.RawExpression"

enum : int64_t {
    kExpressionErrorLeftoverOperands = 1,
    kExpressionErrorUnclosedParenthesis = 2,
    kExpressionErrorUnopenedParenthesis = 3,
    kExpressionErrorMissingArguments = 4,
    kExpressionErrorArity = 6,
    kExpressionErrorTooLong = 7,
    kExpressionErrorUnexpectedCharacter = 8,
    kExpressionErrorUnterminatedQuote = 9,
    kExpressionErrorInvalidNumber = 10,
};

// Size of the token buffer: tokens with their zero bytes may not exceed it.
constexpr size_t kExpressionTokenBufferSize = 61440;
// Deepest parse tree accepted (a "," list counts once however long it is); deeper trees are refused as
// too long so that evaluation never runs out of stack.
constexpr int kExpressionMaxTreeDepth = 256;
// Deepest evaluation of trees inside one another through "@" references (their depths added up); a
// referenced expression that would go deeper is refused as too long.
constexpr int kExpressionMaxNestedTreeDepth = 4 * kExpressionMaxTreeDepth;

// Answers a variable name with a value the caller then owns, or null for nothing. May throw.
using ExpressionResolver = std::function<bk::Ref<bk::Object>(const char* name)>;

// The value of text: a Basekit value, a bk::Error (a parse error), or null for nothing (empty text or a
// value that cannot be computed). Exceptions of the resolver pass through.
bk::Ref<bk::Object> evaluateExpression(const ExpressionResolver& resolver, const char* text);

// A new error of kExpressionErrorDomain whose localized description is the formatted message
// (at most 1024 bytes).
bk::Ref<bk::Error> createExpressionError(int64_t code, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The 137 named constants (built once, immutable, never released).
const bk::Dictionary* expressionConstants();

// Answers a variable name (a Basekit string) with a value the caller owns, or null. May throw.
using VariableResolver = std::function<bk::Ref<bk::Object>(const bk::String* name)>;
// The value a property has without the record, or null.
using InheritedValueSource = std::function<bk::Ref<bk::Object>()>;

// Deepest chain of "@" references one evaluation follows; one level more fails the evaluation.
constexpr int kExpressionMaxReferenceDepth = 16;

class CEvaluator final : public CObject {
public:
    // Autoreleased. Throws CTelmoraException when dictionary, key or resolver is null; constants may be null.
    static CEvaluator* create(const bk::Dictionary* dictionary, const bk::String* key,
                              const bk::Dictionary* constants, VariableResolver resolver,
                              InheritedValueSource inherited);

    // The value of key: null when it is not a string (or missing). A string that yields nothing or does
    // not parse throws CTelmoraException (a parse error's message goes to standard error first).
    bk::Ref<bk::Object> evaluate();

    // A variable as evaluate() resolves it: "@key", "inherited", a named constant or the resolver's answer.
    bk::Ref<bk::Object> resolveVariable(const char* name);

    const bk::Dictionary* dictionary() const { return mDictionary.get(); }
    const bk::String* key() const { return mKey.get(); }

private:
    CEvaluator() = default;
    ~CEvaluator() override = default;

    bk::Ref<bk::Object> evaluateText(const std::string& text);

    bk::Ref<bk::Dictionary> mDictionary;
    bk::Ref<bk::String> mKey;
    bk::Ref<bk::Dictionary> mConstants;
    VariableResolver mResolver;
    InheritedValueSource mInherited;
    int mReferenceDepth = 0;
    // Values of the "@" references already evaluated during evaluate(), so that a key referenced many
    // times is evaluated once. levels: how many reference levels its evaluation went below it, so that a
    // cached value is used only where evaluating it afresh would stay within the depth limit.
    struct cachedReference_s {
        bk::Ref<bk::Object> value;
        int levels = 0;
    };
    std::unordered_map<std::string, cachedReference_s> mReferences;
    int mDeepestReference = 0;
    bool mEvaluating = false;
};
