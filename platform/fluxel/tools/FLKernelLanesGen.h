#pragma once
// The lane form of a kernel-language text: its functions parsed into a small tree and emitted again as
// C++ over the lane environment (FLKernelLanes.inc), W pixels of a row at a time. Values that depend on
// the pixel (destCoord(), __sample inputs, samples, what is computed from them) are varying lanes;
// parameters and loop counters stay plain scalars. Conditions on varying values become masks: both
// sides of an if run under their masks, assignments there keep the other lanes, returns, breaks and
// continues take their lanes out of the mask. Per lane the operations are the scalar form's, in the
// same order, so the lanes give its bytes.

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace flklanes {

// ---- tokens (comments, attributes and the preprocessor's #define / #undef handled here)

struct Tok {
    enum Kind { Ident, Number, Punct, End } kind;
    std::string text;
};

class Tokens {
public:
    explicit Tokens(const std::string& s) {
        std::map<std::string, Macro> macros;
        size_t i = 0;
        bool lineStart = true;
        std::vector<Tok> raw;
        while (i < s.size()) {
            char c = s[i];
            if (c == '\n') {
                lineStart = true;
                ++i;
                continue;
            }
            if (c == ' ' || c == '\t' || c == '\r') {
                ++i;
                continue;
            }
            if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
                while (i < s.size() && s[i] != '\n') ++i;
                continue;
            }
            if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
                size_t e = s.find("*/", i + 2);
                i = e == std::string::npos ? s.size() : e + 2;
                continue;
            }
            if (c == '#' && lineStart) {
                std::string line;
                while (i < s.size() && s[i] != '\n') {
                    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\n') {
                        i += 2;
                        continue;
                    }
                    line += s[i++];
                }
                directive(line, macros);
                continue;
            }
            lineStart = false;
            Tok t = lexOne(s, i);
            if (t.kind == Tok::Ident && macros.count(t.text)) {
                // expansion happens below on the raw stream of this position's macros
                std::vector<Tok> rest;
                expandAt(t, s, i, macros, raw);
                continue;
            }
            raw.push_back(t);
        }
        mToks = std::move(raw);
        mToks.push_back({Tok::End, ""});
    }
    const std::vector<Tok>& toks() const { return mToks; }
    bool ok() const { return mError.empty(); }
    const std::string& error() const { return mError; }

private:
    struct Macro {
        bool function = false;
        std::vector<std::string> params;
        std::vector<Tok> body;
    };
    std::vector<Tok> mToks;
    std::string mError;

    static Tok lexOne(const std::string& s, size_t& i) {
        char c = s[i];
        if (isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t b = i;
            while (i < s.size() && (isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
            return {Tok::Ident, s.substr(b, i - b)};
        }
        if (isdigit(static_cast<unsigned char>(c)) || (c == '.' && i + 1 < s.size() && isdigit(static_cast<unsigned char>(s[i + 1])))) {
            size_t b = i;
            while (i < s.size() && (isalnum(static_cast<unsigned char>(s[i])) || s[i] == '.' ||
                                    ((s[i] == '-' || s[i] == '+') && (s[i - 1] == 'e' || s[i - 1] == 'E'))))
                ++i;
            return {Tok::Number, s.substr(b, i - b)};
        }
        static const char* ops[] = {"<<=", ">>=", "++", "--", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "==", "!=",
                                    "<=",  ">=",  "&&", "||", "<<", ">>", "->"};
        for (const char* op : ops) {
            size_t n = std::char_traits<char>::length(op);
            if (s.compare(i, n, op) == 0) {
                i += n;
                return {Tok::Punct, op};
            }
        }
        ++i;
        return {Tok::Punct, std::string(1, c)};
    }

    void directive(const std::string& line, std::map<std::string, Macro>& macros) {
        size_t i = 1;
        std::vector<Tok> t;
        while (i < line.size()) {
            if (line[i] == ' ' || line[i] == '\t') {
                ++i;
                continue;
            }
            // a function-like macro has its '(' right after the name
            if (t.size() == 2 && line[i] == '(' && line[i - 1] != ' ' && line[i - 1] != '\t') t.push_back({Tok::Punct, "(fn"});
            t.push_back(lexOne(line, i));
        }
        if (t.size() >= 2 && t[0].text == "undef") macros.erase(t[1].text);
        if (t.size() < 2 || t[0].text != "define") return;
        Macro m;
        size_t k = 2;
        if (k < t.size() && t[k].text == "(fn") {
            m.function = true;
            k += 2;
            while (k < t.size() && t[k].text != ")") {
                if (t[k].kind == Tok::Ident) m.params.push_back(t[k].text);
                ++k;
            }
            ++k;
        }
        for (; k < t.size(); ++k) m.body.push_back(t[k]);
        macros[t[1].text] = m;
    }

    // Expands macro `name` found in s just before i, reading its arguments from s.
    void expandAt(const Tok& name, const std::string& s, size_t& i, const std::map<std::string, Macro>& macros,
                  std::vector<Tok>& out) {
        const Macro& m = macros.at(name.text);
        std::vector<Tok> body = m.body;
        if (m.function) {
            size_t j = i;
            while (j < s.size() && isspace(static_cast<unsigned char>(s[j]))) ++j;
            if (j >= s.size() || s[j] != '(') {
                out.push_back(name);
                return;
            }
            i = j + 1;
            std::vector<std::vector<Tok>> args(1);
            int depth = 0;
            while (i < s.size()) {
                if (isspace(static_cast<unsigned char>(s[i]))) {
                    ++i;
                    continue;
                }
                Tok t = lexOne(s, i);
                if (t.text == "(") ++depth;
                if (t.text == ")" && depth-- == 0) break;
                if (t.text == "," && depth == 0) {
                    args.emplace_back();
                    continue;
                }
                args.back().push_back(t);
            }
            std::vector<Tok> sub;
            for (const Tok& b : m.body) {
                size_t p = 0;
                while (p < m.params.size() && m.params[p] != b.text) ++p;
                if (b.kind == Tok::Ident && p < m.params.size() && p < args.size())
                    sub.insert(sub.end(), args[p].begin(), args[p].end());
                else
                    sub.push_back(b);
            }
            body = sub;
        }
        // one level of nested object-like macros is enough for the texts
        for (const Tok& b : body) {
            auto it = macros.find(b.text);
            if (b.kind == Tok::Ident && it != macros.end() && !it->second.function && b.text != name.text)
                out.insert(out.end(), it->second.body.begin(), it->second.body.end());
            else
                out.push_back(b);
        }
    }
};

// The struct types of the text being compiled (always in lanes).
inline std::set<std::string>& structTypes() {
    static std::set<std::string> names;
    return names;
}

inline bool floatish(const std::string& t) {
    return t == "float" || t == "float2" || t == "float3" || t == "float4" || t == "vec2" || t == "vec3" || t == "vec4" ||
           t == "__sample" || structTypes().count(t) > 0;
}

// ---- tree

struct Expr;
using ExprP = std::shared_ptr<Expr>;
struct Expr {
    enum Kind { Num, Name, Call, Member, Index, Unary, Postfix, Binary, Assign, Ternary, Cast } kind;
    std::string text;  // number, name, operator, member, cast type
    std::vector<ExprP> a;
};

struct Stmt;
using StmtP = std::shared_ptr<Stmt>;
struct Declarator {
    std::string name;
    bool pointer = false;
    ExprP arraySize;  // null: not an array
    ExprP init;
    std::vector<ExprP> list;  // brace initialiser
    bool braced = false;
};
struct Stmt {
    enum Kind { Decl, ExprS, If, For, While, Return, Break, Continue, Block, Empty } kind;
    std::string type;
    std::vector<Declarator> decls;
    ExprP e;                   // expression, condition, return value
    StmtP init, step;          // for: init statement, step as an expression statement
    std::vector<StmtP> body;   // block; if: [then, else?]; loops: [body]
};

struct Param {
    std::string type, name;
    bool pointer = false;
};
struct Function {
    std::string ret, name;
    bool kernel = false;
    std::vector<Param> params;
    StmtP body;
    std::string error;  // why it has no lane form
};
struct StructType {
    std::string name;
    std::vector<std::pair<std::string, std::string>> members;  // type, name
};
struct Program {
    std::vector<Function> functions;
    std::set<std::string> constants;
    std::vector<StructType> structs;
};

class Parser {
public:
    explicit Parser(const std::vector<Tok>& t) : mT(t) {}

    Program program() {
        Program p;
        while (peek().kind != Tok::End) {
            size_t start = mP;
            if (peek().text == "typedef") {
                if (peek(1).text == "struct" && peek(2).text == "{") {
                    mP += 3;
                    StructType st;
                    while (peek().kind != Tok::End && peek().text != "}") {
                        std::string type = next().text;
                        for (;;) {
                            st.members.emplace_back(type, next().text);
                            if (peek().text != ",") break;
                            ++mP;
                        }
                        if (peek().text != ";") break;
                        ++mP;
                    }
                    if (peek().text == "}" && peek(1).kind == Tok::Ident && peek(2).text == ";") {
                        st.name = peek(1).text;
                        mP += 3;
                        bool known = true;
                        for (const auto& m : st.members) known &= isType(m.first) && floatish(m.first);
                        if (known) {
                            structTypes().insert(st.name);
                            p.structs.push_back(st);
                        }
                        continue;
                    }
                }
                mP = start;
                skipItem();
                continue;
            }
            if (peek().text == "constant" || peek().text == "__constant") {
                ++mP;
                std::string type = next().text;
                std::string name = next().text;
                p.constants.insert(name);
                (void)type;
                while (peek().kind != Tok::End && peek().text != ";") ++mP;
                ++mP;
                continue;
            }
            Function f;
            if (peek().text == "kernel") {
                f.kernel = true;
                ++mP;
            }
            f.ret = next().text;
            f.name = next().text;
            try {
                expect("(");
                while (peek().text != ")") {
                    Param q;
                    if (peek().text == "const") ++mP;
                    q.type = next().text;
                    if (peek().text == "*") {
                        q.pointer = true;
                        ++mP;
                    }
                    q.name = next().text;
                    f.params.push_back(q);
                    if (peek().text == ",") ++mP;
                }
                expect(")");
                if (peek().text == "__attribute__") {
                    ++mP;
                    skipParens();
                }
                if (peek().text == ";") {  // a declaration only
                    ++mP;
                    continue;
                }
                f.body = block();
            } catch (const std::string& why) {
                f.error = why;
                mP = start;
                skipItem();
            }
            p.functions.push_back(f);
        }
        return p;
    }

private:
    const std::vector<Tok>& mT;
    size_t mP = 0;
    bool mUnknownTypes = false;

    const Tok& peek(size_t k = 0) const { return mT[std::min(mP + k, mT.size() - 1)]; }
    const Tok& next() {
        const Tok& t = peek();
        if (t.kind == Tok::End) throw std::string("unexpected end of text");
        ++mP;
        return t;
    }
    void expect(const char* s) {
        if (peek().text != s) throw std::string("expected '") + s + "' before '" + peek().text + "'";
        ++mP;
    }
    void skipParens() {
        int depth = 0;
        do {
            if (peek().text == "(") ++depth;
            if (peek().text == ")") --depth;
            next();
        } while (depth > 0);
    }
    // Skips a top-level item: to its closing brace or semicolon.
    void skipItem() {
        int depth = 0;
        while (peek().kind != Tok::End) {
            const std::string t = peek().text;
            ++mP;
            if (t == "{") ++depth;
            if (t == "}" && --depth == 0) {
                if (peek().text == ";") ++mP;
                if (peek().kind == Tok::Ident && peek(1).text == ";") mP += 2;
                return;
            }
            if (t == ";" && depth == 0) return;
        }
    }

    static bool isType(const std::string& s) {
        static const std::set<std::string> types = {"float", "float2", "float3", "float4", "vec2", "vec3", "vec4",
                                                    "int",   "bool",   "uint",   "sampler", "__sample"};
        return types.count(s) > 0 || structTypes().count(s) > 0;
    }

    StmtP block() {
        expect("{");
        auto b = std::make_shared<Stmt>();
        b->kind = Stmt::Block;
        while (peek().text != "}") b->body.push_back(statement());
        expect("}");
        return b;
    }

    StmtP declaration() {
        auto s = std::make_shared<Stmt>();
        s->kind = Stmt::Decl;
        if (peek().text == "const") ++mP;
        s->type = next().text;
        for (;;) {
            Declarator d;
            if (peek().text == "*") {
                d.pointer = true;
                ++mP;
            }
            if (peek().kind != Tok::Ident) throw std::string("expected a name in a declaration");
            d.name = next().text;
            if (peek().text == "[") {
                ++mP;
                d.arraySize = expr();
                expect("]");
            }
            if (peek().text == "=") {
                ++mP;
                if (peek().text == "{") {
                    ++mP;
                    d.braced = true;
                    while (peek().text != "}") {
                        d.list.push_back(assignment());
                        if (peek().text == ",") ++mP;
                    }
                    ++mP;
                } else {
                    d.init = assignment();
                }
            }
            s->decls.push_back(d);
            if (peek().text != ",") break;
            ++mP;
        }
        return s;
    }

    // `if (e) statement` and `while (e) statement`.
    void conditional(Stmt& s, Stmt::Kind kind) {
        ++mP;
        expect("(");
        s.kind = kind;
        s.e = expr();
        expect(")");
        s.body.push_back(statement());
    }

    StmtP statement() {
        auto s = std::make_shared<Stmt>();
        const std::string t = peek().text;
        if (t == "{") return block();
        if (t == ";") {
            ++mP;
            s->kind = Stmt::Empty;
            return s;
        }
        if (t == "if") {
            conditional(*s, Stmt::If);
            if (peek().text == "else") {
                ++mP;
                s->body.push_back(statement());
            }
            return s;
        }
        if (t == "for") {
            ++mP;
            expect("(");
            s->kind = Stmt::For;
            if (peek().text != ";") {
                if (isType(peek().text) || peek().text == "const")
                    s->init = declaration();
                else {
                    s->init = std::make_shared<Stmt>();
                    s->init->kind = Stmt::ExprS;
                    s->init->e = expr();
                }
            }
            expect(";");
            if (peek().text != ";") s->e = expr();
            expect(";");
            if (peek().text != ")") {
                s->step = std::make_shared<Stmt>();
                s->step->kind = Stmt::ExprS;
                s->step->e = expr();
            }
            expect(")");
            s->body.push_back(statement());
            return s;
        }
        if (t == "while") {
            conditional(*s, Stmt::While);
            return s;
        }
        if (t == "return") {
            ++mP;
            s->kind = Stmt::Return;
            if (peek().text != ";") s->e = expr();
            expect(";");
            return s;
        }
        if (t == "break" || t == "continue") {
            ++mP;
            s->kind = t == "break" ? Stmt::Break : Stmt::Continue;
            expect(";");
            return s;
        }
        if (t == "do" || t == "switch" || t == "goto") throw std::string("'" + t + "' statements");
        if (isType(t) || t == "const") {
            s = declaration();
            expect(";");
            return s;
        }
        if (peek().kind == Tok::Ident && peek(1).kind == Tok::Ident) throw std::string("unknown type '" + t + "'");
        s->kind = Stmt::ExprS;
        s->e = expr();
        expect(";");
        return s;
    }

    static ExprP mk(Expr::Kind k, std::string text, std::vector<ExprP> a = {}) {
        auto e = std::make_shared<Expr>();
        e->kind = k;
        e->text = std::move(text);
        e->a = std::move(a);
        return e;
    }

    ExprP expr() {
        ExprP e = assignment();
        if (peek().text == ",") throw std::string("comma expressions");
        return e;
    }
    ExprP assignment() {
        ExprP l = ternary();
        static const std::set<std::string> ops = {"=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>="};
        if (peek().kind == Tok::Punct && ops.count(peek().text)) {
            std::string op = next().text;
            return mk(Expr::Assign, op, {l, assignment()});
        }
        return l;
    }
    ExprP ternary() {
        ExprP c = binary(0);
        if (peek().text != "?") return c;
        ++mP;
        ExprP a = assignment();
        expect(":");
        ExprP b = assignment();
        return mk(Expr::Ternary, "?", {c, a, b});
    }
    static int precedence(const std::string& op) {
        static const std::map<std::string, int> p = {{"||", 1}, {"&&", 2}, {"|", 3},  {"^", 4},  {"&", 5},  {"==", 6},
                                                     {"!=", 6}, {"<", 7},  {">", 7},  {"<=", 7}, {">=", 7}, {"<<", 8},
                                                     {">>", 8}, {"+", 9},  {"-", 9},  {"*", 10}, {"/", 10}, {"%", 10}};
        auto it = p.find(op);
        return it == p.end() ? -1 : it->second;
    }
    ExprP binary(int minPrec) {
        ExprP l = unary();
        for (;;) {
            const Tok& t = peek();
            int p = t.kind == Tok::Punct ? precedence(t.text) : -1;
            if (p < 0 || p <= minPrec - 1 || p < minPrec) break;
            std::string op = next().text;
            ExprP r = binary(p + 1);
            l = mk(Expr::Binary, op, {l, r});
        }
        return l;
    }
    ExprP unary() {
        const Tok& t = peek();
        if (t.kind == Tok::Punct && (t.text == "-" || t.text == "+" || t.text == "!" || t.text == "~" || t.text == "&" ||
                                     t.text == "*" || t.text == "++" || t.text == "--")) {
            std::string op = next().text;
            return mk(Expr::Unary, op, {unary()});
        }
        if (t.text == "(" && isType(peek(1).text) && peek(2).text == ")") {
            mP += 1;
            std::string type = next().text;
            expect(")");
            return mk(Expr::Cast, type, {unary()});
        }
        return postfix();
    }
    ExprP postfix() {
        ExprP e = primary();
        for (;;) {
            if (peek().text == ".") {
                ++mP;
                e = mk(Expr::Member, next().text, {e});
            } else if (peek().text == "[") {
                ++mP;
                ExprP i = expr();
                expect("]");
                e = mk(Expr::Index, "[]", {e, i});
            } else if (peek().text == "++" || peek().text == "--") {
                e = mk(Expr::Postfix, next().text, {e});
            } else if (peek().text == "->") {
                ++mP;
                e = mk(Expr::Member, next().text, {mk(Expr::Unary, "*", {e})});
            } else {
                return e;
            }
        }
    }
    ExprP primary() {
        const Tok& t = next();
        if (t.kind == Tok::Number || t.text == "true" || t.text == "false") return mk(Expr::Num, t.text);
        if (t.text == "(") {
            ExprP e = expr();
            expect(")");
            return e;
        }
        if (t.kind != Tok::Ident) throw std::string("unexpected '" + t.text + "'");
        if (peek().text == "(") {
            ++mP;
            std::vector<ExprP> args;
            while (peek().text != ")") {
                args.push_back(assignment());
                if (peek().text == ",") ++mP;
            }
            ++mP;
            if ((t.text == "int" || t.text == "float" || t.text == "bool" || t.text == "uint") && args.size() == 1)
                return mk(Expr::Cast, t.text, args);  // a functional cast
            return mk(Expr::Call, t.text, args);
        }
        return mk(Expr::Name, t.text);
    }
};

// ---- uniformity and emission

inline std::string canonical(const std::string& t) {
    if (t == "vec2") return "float2";
    if (t == "vec3") return "float3";
    if (t == "vec4" || t == "__sample") return "float4";
    if (t == "uint") return "int";
    return t;
}
inline std::string uniformType(const std::string& t) {
    std::string c = canonical(t);
    if (c == "float2" || c == "float3" || c == "float4") return "::flk::" + c;
    if (c == "sampler") return "::flk::sampler";
    return c;
}
inline std::string varyingType(const std::string& t) {
    if (structTypes().count(t)) return t;
    std::string c = canonical(t);
    if (c == "float" || c == "float2" || c == "float3" || c == "float4") return "v" + c;
    if (c == "int") return "vint";
    if (c == "bool") return "vbool";
    return uniformType(t);
}

struct Fail {
    std::string why;
};

class Emitter {
public:
    // nativeStruct: where the scalar form's tables are; uniformCalls: where uniformCalls() are defined.
    Emitter(Program& p, std::string nativeStruct, std::string uniformCalls)
        : mProg(p), mNative(std::move(nativeStruct)), mUniform(std::move(uniformCalls)) {
        for (Function& f : mProg.functions) mFuncs[f.name] = &f;
    }

    // Lane forms of every function that has one; `failed` gets the kernels without one and why.
    std::string emit(std::map<std::string, std::string>& failed) {
        // helpers whose lane form fails make their callers fail too: iterate to a fixed point
        for (Function& f : mProg.functions)
            if (!f.error.empty()) mFailed[f.name] = f.error;
        for (int round = 0; round < 64; ++round) {
            const bool failedNow = analyseAll(false);
            if (settleSizes()) mChanged = true;
            if (!failedNow && !mChanged) {
                // settled: a strict pass fails what is still unknown, and the rest settles again
                const bool failedStrict = analyseAll(true);
                if (settleSizes()) mChanged = true;
                if (!failedStrict && !mChanged) break;
            }
            mChanged = false;
        }
        std::ostringstream o;
        for (const StructType& st : mProg.structs) {
            o << "struct " << st.name << " {\n";
            for (const auto& m : st.members) o << "    " << varyingType(m.first) << " " << m.second << ";\n";
            o << "};\n";
            o << "inline void flkvAssign(const vbool& m, " << st.name << "& x, const " << st.name << "& v) {\n";
            for (const auto& m : st.members) o << "    flkvAssign(m, x." << m.second << ", v." << m.second << ");\n";
            o << "}\n\n";
        }
        for (Function& f : mProg.functions) {  // declarations first: helpers may come in any order
            if (mFailed.count(f.name)) continue;
            o << signature(f) << ";\n";
        }
        o << "\n";
        for (Function& f : mProg.functions) {
            if (mFailed.count(f.name)) continue;
            std::ostringstream body;
            try {
                emitFunction(f, body);
            } catch (const Fail& x) {
                mFailed[f.name] = x.why;
                continue;
            }
            o << body.str();
        }
        for (Function& f : mProg.functions)
            if (f.kernel && mFailed.count(f.name)) failed[f.name] = mFailed[f.name];
        // a helper that failed after its callers were emitted would leave them undefined: report it
        for (Function& f : mProg.functions)
            if (!f.kernel && mFailed.count(f.name) && mEmittedCallers.count(f.name)) failed["(" + f.name + ")"] = mFailed[f.name];
        return o.str();
    }

    // One round of analysis over the functions not yet failed; true when one failed.
    bool analyseAll(bool strict) {
        mStrict = strict;
        bool failedNow = false;
        for (Function& f : mProg.functions) {
            if (mFailed.count(f.name)) continue;
            mState = {};
            try {
                analyse(f);
            } catch (const Fail& x) {
                mFailed[f.name] = x.why;
                failedNow = true;
            }
        }
        mStrict = false;
        return failedNow;
    }

    bool hasLaneForm(const std::string& kernel) const { return !mFailed.count(kernel); }

    // Built-ins called with uniform arguments: forwarded from the scalar form's scope, so that they
    // resolve to the overloads the scalar form calls (integer abs, for one).
    std::string uniformCalls(const std::string& structName) const {
        std::ostringstream o;
        o << "struct " << structName << " {\n";
        for (const std::string& n : mUniformCalls)
            o << "    template <class... A>\n    static auto u_" << n << "(const A&... a) { return " << n << "(a...); }\n";
        o << "};\n";
        return o.str();
    }

private:
    struct Var {
        std::string type;
        bool varying = false;
        bool pointer = false;  // a pointer parameter: writes through it keep the caller's other lanes
        bool array = false;
        size_t depth = 0;
        long size = 0;  // elements of an array (or what a pointer parameter is known to reach); 0: not known  // masks in force where it was declared: only later ones keep its lanes
    };
    struct Info {  // per function, kept across rounds
        std::map<std::string, bool> varying;  // locals and parameters
        std::vector<bool> paramVarying;
        std::vector<long> pointeeSize;  // per pointer parameter: the fewest elements a caller passes; 0: not known
        bool retVarying = false;
        bool divergentReturn = false;
    };
    struct Loop {
        int id;
        bool masked;
        std::string breakMask, contMask;
    };
    struct State {
        std::vector<std::map<std::string, Var>> scopes;
        std::vector<std::string> masks;  // local masks in force (if conditions, loop masks)
        std::vector<Loop> loops;
        bool emitting = false;
        int counter = 0;
        int indent = 1;
        std::ostringstream* out = nullptr;
        const Function* fn = nullptr;
        bool live = false;  // fl_live exists
    };

    Program& mProg;
    std::string mNative, mUniform;
    std::set<std::string> mUniformCalls;
    std::map<std::string, Function*> mFuncs;
    std::map<std::string, Info> mInfo;
    std::map<std::string, std::string> mFailed;
    std::set<std::string> mEmittedCallers;
    State mState;
    bool mChanged = false;
    bool mStrict = false;
    std::map<std::string, std::vector<long>> mSizesNext;
    // Takes this round's sizes of what callers pass for pointers; true when any changed.
    bool settleSizes() {
        bool changed = false;
        for (Function& f : mProg.functions) {
            std::vector<long> next = mSizesNext.count(f.name) ? mSizesNext[f.name] : std::vector<long>();
            if (mInfo[f.name].pointeeSize != next) {
                mInfo[f.name].pointeeSize = next;
                changed = true;
            }
        }
        mSizesNext.clear();
        return changed;
    }  // what later rounds may still settle (sizes callers pass) fails now

    // -- variables

    Var* lookup(const std::string& n) {
        for (auto it = mState.scopes.rbegin(); it != mState.scopes.rend(); ++it) {
            auto f = it->find(n);
            if (f != it->end()) return &f->second;
        }
        return nullptr;
    }
    Info& info() { return mInfo[mState.fn->name]; }
    void markVarying(const std::string& n) {
        Var* v = lookup(n);
        if (!v || v->varying) return;
        if (mState.emitting) throw Fail{"internal: " + n + " became varying while emitting"};
        v->varying = true;
        bool& k = info().varying[n];
        if (!k) {
            k = true;
            mChanged = true;
        }
    }
    void declare(const std::string& n, const std::string& type, bool varying, bool pointer, bool array, long size = 0) {
        Var v{type, varying || info().varying[n], pointer, array, mState.masks.size(), size};
        if (canonical(type) == "sampler") v.varying = false;
        if (structTypes().count(type)) v.varying = true;
        mState.scopes.back()[n] = v;
    }
    bool varyingControl() const { return !mState.masks.empty(); }

    // -- expressions: varyingness

    bool isHelper(const std::string& n) const { return mFuncs.count(n) > 0; }
    static bool isConstructor(const std::string& n) {
        return n == "vec2" || n == "vec3" || n == "vec4" || n == "float2" || n == "float3" || n == "float4";
    }

    // The variable an lvalue writes, and whether it writes through a pointer.
    std::string base(const ExprP& e, bool& throughPointer) {
        switch (e->kind) {
            case Expr::Name: {
                Var* v = lookup(e->text);
                if (v && v->pointer) throughPointer = true;
                return e->text;
            }
            case Expr::Member:
            case Expr::Index:
                return base(e->a[0], throughPointer);
            case Expr::Unary:
                if (e->text == "*") {
                    throughPointer = true;
                    return base(e->a[0], throughPointer);
                }
                break;
            default:
                break;
        }
        throw Fail{"assignment to an expression"};
    }

    bool varying(const ExprP& e) {
        switch (e->kind) {
            case Expr::Num:
                return false;
            case Expr::Name: {
                if (Var* v = lookup(e->text)) return v->varying;
                if (mProg.constants.count(e->text)) return false;
                throw Fail{"unknown name '" + e->text + "'"};
            }
            case Expr::Call: {
                const std::string& n = e->text;
                if (n == "destCoord" || n == "samplerCoord") return true;
                if (isHelper(n)) {
                    if (mFailed.count(n)) throw Fail{"calls " + n + ", which has no lane form (" + mFailed[n] + ")"};
                    const Function& f = *mFuncs[n];
                    Info& fi = mInfo[n];
                    if (fi.paramVarying.size() != f.params.size()) fi.paramVarying.assign(f.params.size(), false);
                    if (e->a.size() != f.params.size()) throw Fail{"calls " + n + " with the wrong arguments"};
                    for (size_t i = 0; i < e->a.size(); ++i) {
                        bool v = varying(e->a[i]);
                        if (v && !fi.paramVarying[i]) {
                            if (mState.emitting) throw Fail{"internal: parameter of " + n + " became varying"};
                            fi.paramVarying[i] = true;
                            mChanged = true;
                        }
                        // an out-parameter the callee writes in lanes makes the argument varying
                        if (f.params[i].pointer && !mState.emitting) {
                            // what the callers pass, this round; the callee reads last round's
                            std::vector<long>& sizes = mSizesNext[n];
                            if (sizes.size() != f.params.size()) sizes.assign(f.params.size(), -1);
                            const long passed = elementsOf(e->a[i]);
                            long& known = sizes[i];
                            known = known < 0 ? passed : (passed == 0 || known == 0 ? 0 : std::min(known, passed));
                        }
                        if (f.params[i].pointer && paramIsVarying(f, i)) {
                            bool tp = false;
                            const ExprP& arg = e->a[i]->kind == Expr::Unary && e->a[i]->text == "&" ? e->a[i]->a[0] : e->a[i];
                            std::string b = base(arg, tp);
                            Var* bv = lookup(b);
                            if (bv && !bv->varying) markVarying(b);
                        }
                    }
                    return returnsVarying(f);
                }
                if (n == "sampleRectR") {
                    // writes its out-array in lanes where the position is varying
                    if (e->a.size() == 5 && varying(e->a[1])) {
                        bool tp = false;
                        std::string b = base(e->a[4], tp);
                        markVarying(b);
                    }
                    return false;
                }
                bool v = false;
                for (const ExprP& a : e->a) v |= varying(a);
                return v;
            }
            case Expr::Member:
            case Expr::Unary:
            case Expr::Postfix:
            case Expr::Cast:
                return varying(e->a[0]);
            case Expr::Index:
            case Expr::Binary: {
                bool a = varying(e->a[0]), b = varying(e->a[1]);
                if (e->kind == Expr::Index && b) {
                    if (e->a[0]->kind != Expr::Name) throw Fail{"an index that differs between pixels into an expression"};
                    Var* v = lookup(e->a[0]->text);
                    if (v && v->size <= 0 && mStrict) throw Fail{"an index that differs between pixels into memory of unknown size"};
                }
                return a || b;
            }
            case Expr::Ternary: {
                bool c = varying(e->a[0]), a = varying(e->a[1]), b = varying(e->a[2]);
                return a || b || c;
            }
            case Expr::Assign:
                return varying(e->a[0]) || varying(e->a[1]);
        }
        return false;
    }
    // A constant integer expression's value, or 0.
    static long constant(const ExprP& e) {
        if (!e) return 0;
        if (e->kind == Expr::Num) {
            if (e->text.find_first_not_of("0123456789") != std::string::npos) return 0;
            return std::stol(e->text);
        }
        if (e->kind == Expr::Binary) {
            long a = constant(e->a[0]), b = constant(e->a[1]);
            if (a <= 0 || b <= 0 || a > 100000 || b > 100000) return 0;
            if (e->text == "*") return a * b;
            if (e->text == "+") return a + b;
        }
        return 0;
    }
    // How many elements an argument passed for a pointer reaches; 0: not known.
    long elementsOf(const ExprP& e) {
        if (e->kind == Expr::Unary && e->text == "&" && e->a[0]->kind == Expr::Name) {
            Var* v = lookup(e->a[0]->text);
            return v && !v->array ? 1 : 0;
        }
        if (e->kind == Expr::Name) {
            Var* v = lookup(e->text);
            return v ? v->size : 0;
        }
        return 0;
    }
    long pointeeSize(const Function& f, size_t i) {
        const Info& fi = mInfo[f.name];
        return i < fi.pointeeSize.size() && fi.pointeeSize[i] > 0 ? fi.pointeeSize[i] : 0;
    }

    bool paramIsVarying(const Function& f, size_t i) {
        const Param& p = f.params[i];
        if (canonical(p.type) == "sampler") return false;
        if (f.kernel) return p.type == "__sample";
        if (floatish(p.type)) return true;
        Info& fi = mInfo[f.name];
        return i < fi.paramVarying.size() && (fi.paramVarying[i] || fi.varying[p.name]);
    }
    bool returnsVarying(const Function& f) {
        if (f.ret == "void") return false;
        if (floatish(f.ret) || f.kernel) return true;
        return mInfo[f.name].retVarying;
    }

    // -- analysis: walks like the emitter, marking what becomes varying

    void analyse(Function& f) {
        mState.fn = &f;
        mState.scopes.assign(1, {});
        for (size_t i = 0; i < f.params.size(); ++i)
            declare(f.params[i].name, f.params[i].type, paramIsVarying(f, i), f.params[i].pointer, false,
                    f.params[i].pointer ? pointeeSize(f, i) : 0);
        walk(f.body);
    }

    void assigned(const ExprP& target, bool valueVarying) {
        if (target->kind == Expr::Index && varying(target->a[1])) {
            if (target->a[0]->kind != Expr::Name) throw Fail{"a write at an index that differs between pixels"};
            Var* v = lookup(target->a[0]->text);
            if (mStrict && (!v || v->size <= 0)) throw Fail{"a write at an index that differs between pixels into memory of unknown size"};
            valueVarying = true;
        }
        bool tp = false;
        std::string b = base(target, tp);
        Var* v = lookup(b);
        if (!v) {
            if (mProg.constants.count(b)) throw Fail{"writes a constant"};
            throw Fail{"unknown name '" + b + "'"};
        }
        if ((valueVarying || mState.masks.size() > v->depth) && !v->varying) {
            markVarying(b);
        }
    }

    void effects(const ExprP& e) {  // assignments and increments inside an expression statement
        if (e->kind == Expr::Assign) {
            bool v = varying(e->a[1]);
            if (e->text != "=") v |= varying(e->a[0]);
            assigned(e->a[0], v);
            return;
        }
        if ((e->kind == Expr::Unary && (e->text == "++" || e->text == "--")) || e->kind == Expr::Postfix) {
            assigned(e->a[0], varying(e->a[0]));
            return;
        }
        varying(e);
    }

    void walk(const StmtP& s) {
        switch (s->kind) {
            case Stmt::Block:
                mState.scopes.emplace_back();
                for (const StmtP& c : s->body) walk(c);
                mState.scopes.pop_back();
                return;
            case Stmt::Decl:
                for (const Declarator& d : s->decls) {
                    bool v = varyingControl() && false;
                    if (d.init) v |= varying(d.init);
                    for (const ExprP& x : d.list) v |= varying(x);
                    if (d.arraySize && varying(d.arraySize)) throw Fail{"an array size that differs between pixels"};
                    declare(d.name, s->type, v, d.pointer, d.arraySize != nullptr, constant(d.arraySize));
                    if (v) markVarying(d.name);
                }
                return;
            case Stmt::ExprS:
                effects(s->e);
                return;
            case Stmt::If: {
                bool c = varying(s->e);
                if (c) mState.masks.push_back("c");
                for (const StmtP& b : s->body) walk(b);
                if (c) mState.masks.pop_back();
                return;
            }
            case Stmt::For:
            case Stmt::While: {
                mState.scopes.emplace_back();
                if (s->init) walk(s->init);
                bool c = s->e && varying(s->e);
                bool masked = c || loopNeedsMask(s->body[0], c);
                mState.loops.push_back({0, masked, "", ""});
                if (masked) mState.masks.push_back("loop");
                walk(s->body[0]);
                if (s->step) {
                    // a counter declared by the loop is stepped in every lane
                    bool own = s->init && s->init->kind == Stmt::Decl;
                    if (own && masked) mState.masks.pop_back();
                    walk(s->step);
                    if (own && masked) mState.masks.push_back("loop");
                }
                // the condition may read what the body made varying
                if (s->e && varying(s->e) && !c) mChanged = true;
                if (masked) mState.masks.pop_back();
                mState.loops.pop_back();
                mState.scopes.pop_back();
                return;
            }
            case Stmt::Return: {
                Info& fi = info();
                bool v = s->e && varying(s->e);
                if (varyingControl() && !fi.divergentReturn) {
                    fi.divergentReturn = true;
                    mChanged = true;
                }
                if ((v || varyingControl()) && !fi.retVarying && mState.fn->ret != "void") {
                    fi.retVarying = true;
                    mChanged = true;
                }
                return;
            }
            case Stmt::Break:
            case Stmt::Continue:
            case Stmt::Empty:
                return;
        }
    }

    // Whether a loop's body breaks or continues under a varying condition (its own breaks only).
    bool loopNeedsMask(const StmtP& s, bool condVarying) {
        std::function<bool(const StmtP&, bool)> scan = [&](const StmtP& t, bool vc) -> bool {
            switch (t->kind) {
                case Stmt::Block:
                    for (const StmtP& c : t->body)
                        if (scan(c, vc)) return true;
                    return false;
                case Stmt::If: {
                    bool c = vc || quietVarying(t->e);
                    for (const StmtP& b : t->body)
                        if (scan(b, c)) return true;
                    return false;
                }
                case Stmt::Break:
                case Stmt::Continue:
                    return vc;
                default:
                    return false;  // nested loops own their breaks
            }
        };
        return condVarying || scan(s, false);
    }
    bool quietVarying(const ExprP& e) {
        bool was = mState.emitting;
        try {
            return varying(e);
        } catch (const Fail&) {
            mState.emitting = was;
            return true;
        }
    }

    // -- emission

    std::string signature(const Function& f) {
        std::ostringstream o;
        std::string ret = f.ret == "void" ? "void" : (returnsVarying(f) ? varyingType(f.ret) : uniformType(f.ret));
        o << "inline " << ret << " " << f.name << "(const vbool& flm, const vfloat2& fl_dc";
        for (size_t i = 0; i < f.params.size(); ++i) {
            const Param& p = f.params[i];
            bool v = paramIsVarying(f, i);
            std::string t = v ? varyingType(p.type) : uniformType(p.type);
            if (canonical(p.type) == "sampler")
                o << ", const ::flk::sampler& " << p.name;
            else if (p.pointer)
                o << ", " << t << "* " << p.name;
            else
                o << ", " << t << " " << p.name;
        }
        o << ")";
        return o.str();
    }

    std::ostream& line() {
        for (int i = 0; i < mState.indent; ++i) *mState.out << "    ";
        return *mState.out;
    }
    std::string fresh(const char* p) { return std::string(p) + std::to_string(mState.counter++); }

    // The lanes in force for locals declared under the first `from` masks; "" when every lane is.
    std::string localMask(size_t from = 0) const {
        std::string m;
        for (size_t i = from; i < mState.masks.size(); ++i) m += (m.empty() ? "" : " && ") + mState.masks[i];
        return m;
    }
    // The lanes in force for what the caller sees (out-parameters, results, calls).
    std::string fullMask() const {
        std::string m = "flm";
        if (mState.live) m += " && fl_live";
        for (const std::string& k : mState.masks) m += " && " + k;
        return m;
    }

    void emitFunction(Function& f, std::ostringstream& out) {
        mState = {};
        mState.emitting = true;
        mState.fn = &f;
        mState.out = &out;
        mState.scopes.assign(1, {});
        for (size_t i = 0; i < f.params.size(); ++i)
            declare(f.params[i].name, f.params[i].type, paramIsVarying(f, i), f.params[i].pointer, false,
                    f.params[i].pointer ? pointeeSize(f, i) : 0);
        out << signature(f) << " {\n";
        Info& fi = info();
        if (fi.divergentReturn) {
            mState.live = true;
            line() << "vbool fl_live = flm;\n";
            if (f.ret != "void") line() << varyingType(f.ret) << " flr{};\n";
        }
        line() << "(void)flm;\n";
        line() << "(void)fl_dc;\n";
        mState.indent = 0;
        emitStmt(f.body, false);
        mState.indent = 1;
        if (fi.divergentReturn && f.ret != "void") line() << "return flr;\n";
        out << "}\n\n";
    }

    std::string wrapVarying(const ExprP& e) {
        std::string s = ex(e);
        return varying(e) ? s : "flkvVary(" + s + ")";
    }

    std::string ex(const ExprP& e) {
        switch (e->kind) {
            case Expr::Num:
                return e->text;
            case Expr::Name:
                if (!lookup(e->text) && mProg.constants.count(e->text)) return mNative + "::" + e->text;
                return e->text;
            case Expr::Call: {
                const std::string& n = e->text;
                if (n == "destCoord") return "fl_dc";
                std::vector<std::string> args;
                for (const ExprP& a : e->a) args.push_back(ex(a));
                auto join = [&](size_t from) {
                    std::string s;
                    for (size_t i = from; i < args.size(); ++i) s += (i > from ? ", " : "") + args[i];
                    return s;
                };
                if (n == "samplerCoord") return "samplerTransform(" + join(0) + ", fl_dc)";
                if (isHelper(n)) {
                    mEmittedCallers.insert(n);
                    const Function& f = *mFuncs[n];
                    std::string s = n + "(" + fullMask() + ", fl_dc";
                    for (size_t i = 0; i < args.size(); ++i) {
                        bool pv = paramIsVarying(f, i);
                        s += ", " + ((pv && !varying(e->a[i]) && !f.params[i].pointer) ? conv(f.params[i].type, args[i]) : args[i]);
                    }
                    return s + ")";
                }
                bool v = varying(e);
                if (isConstructor(n)) return (v ? varyingType(n) : uniformType(n)) + "(" + join(0) + ")";
                if (n == "sampleRectR") return "sampleRectR(" + join(0) + ")";
                if (n == "select" && e->a.size() == 3 && v) {
                    // select(a, b, c): c ? b : a
                    return "vsel(" + boolOf(e->a[2]) + ", " + wrapVarying(e->a[1]) + ", " + wrapVarying(e->a[0]) + ")";
                }
                if (v) return n + "(" + join(0) + ")";
                mUniformCalls.insert(n);
                return mUniform + "::u_" + n + "(" + join(0) + ")";
            }
            case Expr::Member:
                return ex(e->a[0]) + "." + e->text;
            case Expr::Index:
                if (varying(e->a[1])) {
                    Var* v = lookup(e->a[0]->text);
                    if (!v) return "flkvPick(" + ex(e->a[0]) + ", " + ex(e->a[1]) + ")";  // a table
                    return "flkvPick(" + ex(e->a[0]) + ", " + std::to_string(v->size) + ", " + ex(e->a[1]) + ")";
                }
                return ex(e->a[0]) + "[" + ex(e->a[1]) + "]";
            case Expr::Unary:
                if (e->text == "!" && varying(e->a[0])) return "(!" + boolOf(e->a[0]) + ")";
                return "(" + e->text + ex(e->a[0]) + ")";
            case Expr::Postfix:
                if (varying(e)) throw Fail{"an increment inside an expression of a varying value"};
                return "(" + ex(e->a[0]) + e->text + ")";
            case Expr::Cast: {
                if (!varying(e->a[0])) return "static_cast<" + uniformType(e->text) + ">(" + ex(e->a[0]) + ")";
                return varyingType(e->text) + "(" + ex(e->a[0]) + ")";
            }
            case Expr::Binary: {
                const std::string& op = e->text;
                bool va = varying(e->a[0]), vb = varying(e->a[1]);
                if ((op == "&&" || op == "||") && (va || vb))
                    return "(" + boolOf(e->a[0]) + " " + op + " " + boolOf(e->a[1]) + ")";
                return "(" + ex(e->a[0]) + " " + op + " " + ex(e->a[1]) + ")";
            }
            case Expr::Ternary: {
                if (!varying(e->a[0])) {
                    if (varying(e)) return "(" + ex(e->a[0]) + " ? " + wrapVarying(e->a[1]) + " : " + wrapVarying(e->a[2]) + ")";
                    return "(" + ex(e->a[0]) + " ? " + ex(e->a[1]) + " : " + ex(e->a[2]) + ")";
                }
                return "vsel(" + boolOf(e->a[0]) + ", " + wrapVarying(e->a[1]) + ", " + wrapVarying(e->a[2]) + ")";
            }
            case Expr::Assign:
                throw Fail{"an assignment inside an expression"};
        }
        return "";
    }
    // A condition without the parentheses ex() puts around an operation.
    std::string bare(const ExprP& e) {
        std::string s = ex(e);
        if (e->kind == Expr::Binary && s.size() >= 2 && s.front() == '(' && s.back() == ')') return s.substr(1, s.size() - 2);
        return s;
    }
    // A uniform value as lanes of type t.
    static std::string conv(const std::string& t, const std::string& s) {
        if (canonical(t) == "bool") return "flkvBool(" + s + ")";
        return varyingType(t) + "(" + s + ")";
    }
    // A condition as lanes.
    std::string boolOf(const ExprP& e) {
        std::string s = ex(e);
        return varying(e) ? s : "flkvBool(" + s + ")";
    }

    // An assignment statement: plain where every lane is in force, else kept to the mask.
    void emitAssign(const ExprP& e) {
        ExprP target = e->a[0];
        std::string value;
        std::string op = e->kind == Expr::Assign ? e->text : (e->text == "++" ? "+=" : "-=");
        if (e->kind == Expr::Assign) {
            value = ex(e->a[1]);
        } else {
            value = "1";
        }
        bool tp = false;
        std::string b = base(target, tp);
        Var* v = lookup(b);
        if (!v) throw Fail{"unknown name '" + b + "'"};
        std::string mask = tp ? fullMask() : localMask(v->depth);
        if (target->kind == Expr::Index && varying(target->a[1])) {
            // a write at a per-lane index: each element takes the lanes whose index it is
            if (v->size <= 0) throw Fail{"a write at an index that differs between pixels into memory of unknown size"};
            if (tp) mask = fullMask();
            const std::string arr = ex(target->a[0]);
            line() << "{ const vint fli = " << ex(target->a[1]) << "; const auto flv = " << value << "; for (int fle = 0; fle < "
                   << v->size << "; ++fle) { auto& flt = " << arr
                   << "[fle]; flkvAssign(" << (mask.empty() ? "" : mask + " && ") << "(fli == vint(fle)), flt, "
                   << (op == "=" ? "flv" : "flt " + op.substr(0, op.size() - 1) + " flv") << "); } }\n";
            return;
        }
        if (mask.empty() || !v->varying) {
            if (!mask.empty() && !v->varying) throw Fail{"internal: uniform " + b + " under a mask"};
            if (e->kind == Expr::Assign || v->varying)
                line() << ex(target) << " " << op << " " << value << ";\n";
            else
                line() << ex(e) << ";\n";
            return;
        }
        std::string next = op == "=" ? value : "flt " + op.substr(0, op.size() - 1) + " " + value;
        line() << "{ auto& flt = " << ex(target) << "; flkvAssign(" << mask << ", flt, " << next << "); }\n";
    }

    void emitStmt(const StmtP& s, bool newScope = true) {
        switch (s->kind) {
            case Stmt::Block: {
                if (newScope) line() << "{\n";
                mState.scopes.emplace_back();
                ++mState.indent;
                // After a statement that can take lanes out, the rest runs only while some lane is left:
                // the scalar form never reaches it for the lanes that left, and its uniform indices may
                // hold only for the others.
                int guards = 0;
                const bool maskedLoop = !mState.loops.empty() && mState.loops.back().masked;
                for (const StmtP& c : s->body) {
                    emitStmt(c);
                    if (&c != &s->body.back() && takesLanesOut(c, maskedLoop)) {
                        line() << "if (any(" << fullMask() << ")) {\n";
                        ++mState.indent;
                        ++guards;
                    }
                }
                for (; guards > 0; --guards) {
                    --mState.indent;
                    line() << "}\n";
                }
                --mState.indent;
                mState.scopes.pop_back();
                if (newScope) line() << "}\n";
                return;
            }
            case Stmt::Decl:
                for (const Declarator& d : s->decls) {
                    bool v = info().varying[d.name];
                    if (d.init) v |= varying(d.init);
                    for (const ExprP& x : d.list) v |= varying(x);
                    std::string t = v ? varyingType(s->type) : uniformType(s->type);
                    std::ostringstream o;
                    o << t << (d.pointer ? "* " : " ") << d.name;
                    if (d.arraySize) o << "[" << ex(d.arraySize) << "]";
                    if (d.init)
                        o << " = " << (v && !varying(d.init) ? conv(s->type, ex(d.init)) : ex(d.init));
                    else if (d.braced) {
                        o << " = {";
                        for (size_t i = 0; i < d.list.size(); ++i) o << (i ? ", " : "") << ex(d.list[i]);
                        o << "}";
                    } else {
                        o << "{}";
                    }
                    declare(d.name, s->type, v, d.pointer, d.arraySize != nullptr, constant(d.arraySize));
                    line() << o.str() << ";\n";
                }
                return;
            case Stmt::ExprS: {
                const ExprP& e = s->e;
                if (e->kind == Expr::Assign || e->kind == Expr::Postfix || (e->kind == Expr::Unary && (e->text == "++" || e->text == "--"))) {
                    emitAssign(e);
                    return;
                }
                if (e->kind == Expr::Call && e->text == "sampleRectR" && e->a.size() == 5) {
                    bool tp = false;
                    std::string b = base(e->a[4], tp);
                    Var* v = lookup(b);
                    std::string mask = tp ? fullMask() : localMask(v ? v->depth : 0);
                    if (mask.empty() || !v || !v->varying) {
                        line() << ex(e) << ";\n";
                        return;
                    }
                    // kept to the mask
                    line() << "flkvSampleRectR(" << mask << ", " << ex(e->a[0]) << ", " << ex(e->a[1]) << ", " << ex(e->a[2]) << ", "
                           << ex(e->a[3]) << ", " << ex(e->a[4]) << ");\n";
                    return;
                }
                line() << ex(e) << ";\n";
                return;
            }
            case Stmt::If: {
                if (!varying(s->e)) {
                    line() << "if (" << bare(s->e) << ")\n";
                    emitBranch(s->body[0]);
                    if (s->body.size() > 1) {
                        line() << "else\n";
                        emitBranch(s->body[1]);
                    }
                    return;
                }
                std::string c = fresh("flc");
                line() << "{\n";
                ++mState.indent;
                line() << "const vbool " << c << " = " << boolOf(s->e) << ";\n";
                mState.masks.push_back(c);
                line() << "if (any(" << fullMask() << "))\n";
                emitBranch(s->body[0]);
                mState.masks.pop_back();
                if (s->body.size() > 1) {
                    mState.masks.push_back("!" + c);
                    line() << "if (any(" << fullMask() << "))\n";
                    emitBranch(s->body[1]);
                    mState.masks.pop_back();
                }
                --mState.indent;
                line() << "}\n";
                if (mState.live && returns(s)) line() << "if (!any(fl_live)) return" << (mState.fn->ret == "void" ? "" : " flr") << ";\n";
                return;
            }
            case Stmt::For:
            case Stmt::While: {
                line() << "{\n";
                ++mState.indent;
                mState.scopes.emplace_back();
                if (s->init) emitStmt(s->init);
                bool c = s->e && varying(s->e);
                bool masked = c || loopNeedsMask(s->body[0], c);
                Loop L{mState.counter++, masked, "", ""};
                if (!masked) {
                    std::string cond = s->e ? bare(s->e) : "";
                    mState.loops.push_back(L);
                    line() << "for (; " << cond << ";";
                    if (s->step) {
                        std::ostringstream tmp;
                        std::ostringstream* was = mState.out;
                        mState.out = &tmp;
                        int ind = mState.indent;
                        mState.indent = 0;
                        emitStmt(s->step);
                        mState.out = was;
                        mState.indent = ind;
                        std::string st = tmp.str();
                        while (!st.empty() && (st.back() == '\n' || st.back() == ';')) st.pop_back();
                        if (st.find('{') != std::string::npos) throw Fail{"a loop step that differs between pixels"};
                        *mState.out << " " << st;
                    }
                    *mState.out << ")\n";
                    emitBranch(s->body[0]);
                    mState.loops.pop_back();
                } else {
                    L.breakMask = "flb" + std::to_string(L.id);
                    L.contMask = "flk" + std::to_string(L.id);
                    line() << "vbool " << L.breakMask << " = " << fullMask() << ";\n";
                    mState.loops.push_back(L);
                    line() << "for (;;) {\n";
                    ++mState.indent;
                    if (s->e) {
                        if (c)
                            line() << L.breakMask << " = " << L.breakMask << " && " << boolOf(s->e) << ";\n";
                        else
                            line() << "if (!(" << ex(s->e) << ")) break;\n";
                    }
                    line() << "if (!any(" << L.breakMask << ")) break;\n";
                    line() << "vbool " << L.contMask << " = " << L.breakMask << ";\n";
                    mState.masks.push_back(L.contMask);
                    emitStmt(s->body[0]);
                    mState.masks.pop_back();
                    if (s->step) {
                        bool own = s->init && s->init->kind == Stmt::Decl;
                        if (!own) mState.masks.push_back(L.breakMask);
                        emitStmt(s->step);
                        if (!own) mState.masks.pop_back();
                    }
                    --mState.indent;
                    line() << "}\n";
                    mState.loops.pop_back();
                }
                mState.scopes.pop_back();
                --mState.indent;
                line() << "}\n";
                if (mState.live && returns(s)) line() << "if (!any(fl_live)) return" << (mState.fn->ret == "void" ? "" : " flr") << ";\n";
                return;
            }
            case Stmt::Return: {
                Info& fi = info();
                std::string value;
                if (s->e) value = (returnsVarying(*mState.fn) && !varying(s->e)) ? conv(mState.fn->ret, ex(s->e)) : ex(s->e);
                if (!fi.divergentReturn) {
                    line() << "return" << (s->e ? " " + value : "") << ";\n";
                    return;
                }
                std::string lm = localMask();
                if (lm.empty()) {
                    if (s->e) line() << "flkvAssign(fl_live, flr, " << value << ");\n";
                    line() << "return" << (s->e ? " flr" : "") << ";\n";
                    return;
                }
                line() << "{ const vbool flt = fl_live && " << lm << ";";
                if (s->e) *mState.out << " flkvAssign(flt, flr, " << value << ");";
                *mState.out << " fl_live = fl_live && !flt; }\n";
                return;
            }
            case Stmt::Break:
            case Stmt::Continue: {
                if (mState.loops.empty()) throw Fail{"break outside a loop"};
                const Loop& L = mState.loops.back();
                if (!L.masked) {
                    line() << (s->kind == Stmt::Break ? "break;\n" : "continue;\n");
                    return;
                }
                std::string lm = localMask();
                if (s->kind == Stmt::Break) line() << L.breakMask << " = " << L.breakMask << " && !(" << lm << ");\n";
                line() << L.contMask << " = " << L.contMask << " && !(" << lm << ");\n";
                return;
            }
            case Stmt::Empty:
                return;
        }
    }
    // Whether s may leave lanes inactive for the statements after it: a break or continue of a masked
    // loop (not of loops inside s), or a return of a function whose lanes return apart.
    bool takesLanesOut(const StmtP& s, bool maskedLoop) {
        switch (s->kind) {
            case Stmt::Break:
            case Stmt::Continue:
                return maskedLoop;
            case Stmt::Return:
                return info().divergentReturn;
            case Stmt::If:
            case Stmt::Block:
                for (const StmtP& c : s->body)
                    if (c && takesLanesOut(c, maskedLoop)) return true;
                return false;
            case Stmt::For:
            case Stmt::While:
                for (const StmtP& c : s->body)
                    if (c && takesLanesOut(c, false)) return true;
                return false;
            default:
                return false;
        }
    }
    void emitBranch(const StmtP& s) {
        if (s->kind == Stmt::Block) {
            emitStmt(s, true);
            return;
        }
        line() << "{\n";
        ++mState.indent;
        mState.scopes.emplace_back();
        emitStmt(s);
        mState.scopes.pop_back();
        --mState.indent;
        line() << "}\n";
    }
    static bool returns(const StmtP& s) {
        if (s->kind == Stmt::Return) return true;
        for (const StmtP& b : s->body)
            if (returns(b)) return true;
        return false;
    }
};

}  // namespace flklanes
