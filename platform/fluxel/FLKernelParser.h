/*
 * Turns a kernel-language text into a list of declarations in a single pass, without building a
 * tree. flParseKernelDeclarations pulls tokens from a Lexer one at a time and counts braces, so
 * that the word kernel starts a declaration at depth zero and is passed over inside a body. Bodies
 * are skipped by brace count alone, and what they compute is not checked. A finished
 * FLKernelDeclaration can then give its canonical signature, while flKernelTextHash works on the
 * raw text, so even a changed space or comment is a different input to the hash.
 */
#pragma once
// Reads the kernel declarations of a kernel-language text: names, parameter types, output format and
// preserves_opacity. Used by the build step (which binds each kernel to its native code) and by the
// run-time compiler (which checks a text against what was built). Header-only so the build tool needs
// nothing else.

#include <cstdint>
#include <string>
#include <vector>

struct FLKernelDeclaration {
    std::string name;
    std::vector<std::string> paramTypes;  // "__sample", "sampler", "float", "float2", "float3", "float4"
    // Filled in step with paramTypes: index i names the same parameter in both.
    std::vector<std::string> paramNames;
    std::string outputFormat;             // "" or a format name without the prefix ("Rh", "RGBA8", ...)
    bool preservesOpacity = false;

    bool isGeneral() const {
        for (const std::string& t : paramTypes)
            if (t == "sampler") return true;
        return false;
    }
    // Canonical form: "name(type,type)[:Rh][:po]".
    std::string signature() const {
        // Parameter names are left out and types arrive already canonical from the parser, so
        // kernel vec4 f(__sample s, vec2 p) with preserves_opacity gives f(__sample,float2):po,
        // the same as when p is spelled float2.
        std::string s = name + "(";
        for (size_t i = 0; i < paramTypes.size(); ++i) s += (i ? "," : "") + paramTypes[i];
        s += ")";
        if (!outputFormat.empty()) s += ":" + outputFormat;
        if (preservesOpacity) s += ":po";
        return s;
    }
};

// FNV-1a over the text: identifies a text against the build.
inline uint64_t flKernelTextHash(const std::string& text) {
    uint64_t h = 1469598103934665603ull;
    // The unsigned char keeps bytes above 127 from being sign-extended, so the result does not
    // depend on the signedness of the platform's char. The multiplication wraps modulo 2^64.
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
    return h;
}

namespace flkparse {

struct Token {
    enum Kind { Ident, Number, Punct, End } kind;
    std::string text;
};

class Lexer {
public:
    explicit Lexer(const std::string& s) : mS(s) {}
    // Once the text is used up, each further call returns End again.
    Token next() {
        for (;;) {
            skipSpace();
            if (mPos >= mS.size()) return {Token::End, ""};
            char c = mS[mPos];
            if (c == '/' && peek(1) == '/') {
                while (mPos < mS.size() && mS[mPos] != '\n') ++mPos;
                continue;
            }
            if (c == '/' && peek(1) == '*') {
                // Starting two characters on keeps the star of the opener from also serving as the
                // star of the closer. An unclosed comment swallows the rest of the text.
                size_t e = mS.find("*/", mPos + 2);
                mPos = e == std::string::npos ? mS.size() : e + 2;
                continue;
            }
            if (c == '#' && atLineStart()) {  // preprocessor line, with continuations
                while (mPos < mS.size() && mS[mPos] != '\n') {
                    if (mS[mPos] == '\\' && peek(1) == '\n') ++mPos;
                    ++mPos;
                }
                continue;
            }
            // A literal yields just its quote character, so braces or the word kernel inside it
            // cannot upset the parser's counting.
            if (c == '"' || c == '\'') {
                char q = c;
                ++mPos;
                while (mPos < mS.size() && mS[mPos] != q) mPos += mS[mPos] == '\\' ? 2 : 1;
                ++mPos;
                return {Token::Punct, std::string(1, q)};
            }
            if (isIdentStart(c)) {
                size_t b = mPos;
                while (mPos < mS.size() && (isIdentStart(mS[mPos]) || (mS[mPos] >= '0' && mS[mPos] <= '9'))) ++mPos;
                return {Token::Ident, mS.substr(b, mPos - b)};
            }
            // Letters and dots are taken along, so 2.5f is one token and leaves no stray
            // identifier f; 1e-3 comes out as 1e, - and 3.
            if (c >= '0' && c <= '9') {
                size_t b = mPos;
                while (mPos < mS.size() && (isIdentStart(mS[mPos]) || (mS[mPos] >= '0' && mS[mPos] <= '9') || mS[mPos] == '.'))
                    ++mPos;
                return {Token::Number, mS.substr(b, mPos - b)};
            }
            ++mPos;
            return {Token::Punct, std::string(1, c)};
        }
    }

private:
    static bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
    char peek(size_t k) const { return mPos + k < mS.size() ? mS[mPos + k] : '\0'; }
    void skipSpace() {
        while (mPos < mS.size() && (mS[mPos] == ' ' || mS[mPos] == '\t' || mS[mPos] == '\n' || mS[mPos] == '\r')) ++mPos;
    }
    bool atLineStart() const {
        for (size_t p = mPos; p-- > 0;) {
            if (mS[p] == '\n') return true;
            if (mS[p] != ' ' && mS[p] != '\t') return false;
        }
        return true;
    }
    // Held by reference: the text must outlive the Lexer.
    const std::string& mS;
    size_t mPos = 0;
};

// Unknown names pass through unchanged; the caller must refuse them.
inline std::string canonicalType(const std::string& t) {
    if (t == "vec2") return "float2";
    if (t == "vec3") return "float3";
    if (t == "vec4") return "float4";
    return t;
}

}  // namespace flkparse

// The declarations in text order; false (with a reason) for a text that breaks the kernel rules.
inline bool flParseKernelDeclarations(const std::string& text, std::vector<FLKernelDeclaration>& out, std::string* error) {
    using namespace flkparse;
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    Lexer lex(text);
    int depth = 0;
    // Declarations are appended as they are read, so after a failure out still holds those
    // completed before it.
    out.clear();
    for (Token t = lex.next(); t.kind != Token::End; t = lex.next()) {
        if (t.kind == Token::Punct) {
            if (t.text == "{") ++depth;
            if (t.text == "}") --depth;
            if (depth < 0) return fail("unbalanced braces");
            continue;
        }
        if (depth != 0 || t.kind != Token::Ident || t.text != "kernel") continue;
        Token ret = lex.next();
        if (ret.kind != Token::Ident || (ret.text != "vec4" && ret.text != "float4"))
            return fail("kernel does not return vec4");
        Token name = lex.next();
        if (name.kind != Token::Ident) return fail("kernel without a name");
        FLKernelDeclaration d;
        d.name = name.text;
        if (lex.next().text != "(") return fail("kernel " + d.name + ": no parameter list");
        std::vector<Token> param;
        // Turns the tokens gathered since the last comma into one parameter. The word const and
        // punctuation drop out, so const vec2 p leaves two words and is stored as float2 and p;
        // three words, as in uniform float x, are refused.
        auto finishParam = [&]() -> bool {
            std::vector<std::string> words;
            for (const Token& p : param)
                if (p.kind == Token::Ident && p.text != "const") words.push_back(p.text);
            param.clear();
            if (words.empty()) return true;  // "()" or "(void)"
            if (words.size() == 1 && words[0] == "void") return true;
            if (words.size() != 2) return false;
            std::string type = canonicalType(words[0]);
            if (type != "__sample" && type != "sampler" && type != "float" && type != "float2" && type != "float3" &&
                type != "float4")
                return false;
            d.paramTypes.push_back(type);
            d.paramNames.push_back(words[1]);
            return true;
        };
        for (Token p = lex.next();; p = lex.next()) {
            if (p.kind == Token::End) return fail("kernel " + d.name + ": unterminated parameters");
            if (p.text == ")" || p.text == ",") {
                if (!finishParam()) return fail("kernel " + d.name + ": unsupported parameter");
                if (p.text == ")") break;
                continue;
            }
            param.push_back(p);
        }
        // Attributes, then the body.
        Token a = lex.next();
        while (a.kind == Token::Ident && a.text == "__attribute__") {
            if (lex.next().text != "(" || lex.next().text != "(") return fail("kernel " + d.name + ": bad attribute");
            int pd = 2;
            // Holds the latest identifier; punctuation leaves it alone. In
            // outputFormat(kFLFormatRh) it is outputFormat when the format name arrives, and
            // cutting the nine-letter prefix leaves Rh.
            std::string last;
            while (pd > 0) {
                Token x = lex.next();
                if (x.kind == Token::End) return fail("kernel " + d.name + ": bad attribute");
                if (x.text == "(") ++pd;
                else if (x.text == ")") --pd;
                else if (x.kind == Token::Ident) {
                    if (x.text == "preserves_opacity") d.preservesOpacity = true;
                    else if (last == "outputFormat" && x.text.rfind("kFLFormat", 0) == 0) d.outputFormat = x.text.substr(9);
                    else if (x.text != "outputFormat") return fail("kernel " + d.name + ": unknown attribute " + x.text);
                    last = x.text;
                }
            }
            a = lex.next();
        }
        if (a.text != "{") return fail("kernel " + d.name + ": no body");
        // The main loop does not see this brace, so it is counted here; the body's closing brace
        // then brings depth back to 0.
        ++depth;
        for (const FLKernelDeclaration& o : out)
            if (o.name == d.name) return fail("kernel " + d.name + " declared twice");
        out.push_back(std::move(d));
    }
    if (depth != 0) return fail("unbalanced braces");
    return true;
}
