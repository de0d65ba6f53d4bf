// Build step of kernel groups: stores a kernel-language text as one zlib stream (level 9) with its two
// sizes and compiles the same text as C++ (the native backend), one row function per kernel, and
// where it can, a lane form of each kernel (FLKernelLanesGen.h) compiled once per vector target.
//
//   fl_kernelgen GROUP TEXT_FILE INCLUDE_PATH OUTPUT_CPP SYMBOL
//
// INCLUDE_PATH is how the generated file includes the text (from the repository root); SYMBOL names
// the FLStoredKernelSource it defines. The lane forms go to OUTPUT_CPP with ".lanes.inc" for .cpp.

#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fluxel/FLKernelParser.h"
#include "platform/fluxel/tools/FLKernelLanesGen.h"

namespace {

int fail(const std::string& why) {
    std::fprintf(stderr, "fl_kernelgen: %s\n", why.c_str());
    return 1;
}

bool validFormat(const std::string& f) {
    return f.empty() || f == "Rh" || f == "RGh" || f == "RGBAh" || f == "RGBA8" || f == "RGBAf" || f == "Rf";
}

// The uniform parameters of a row function read from the call (types in namespace ns), and the
// arguments of the kernel: __sample ones as load + "c.samples[k] + 4 * j" + loadEnd.
std::string parameters(const FLKernelDeclaration& d, const std::string& ns, const std::string& load, const std::string& loadEnd,
                       std::vector<std::string>& callArgs) {
    std::ostringstream o;
    size_t samples = 0, samplers = 0;
    for (size_t i = 0; i < d.paramTypes.size(); ++i) {
        const std::string& t = d.paramTypes[i];
        const std::string p = std::string("p").append(std::to_string(i));
        const std::string base = std::string("v[").append(std::to_string(4 * i));
        if (t == "__sample") {
            callArgs.push_back(load + "c.samples[" + std::to_string(samples++) + "] + 4 * j" + loadEnd);
            continue;
        }
        if (t == "sampler")
            o << "    const " << ns << "sampler " << p << "{&c.samplers[" << samplers++ << "]};\n";
        else if (t == "float")
            o << "    const float " << p << " = " << base << "];\n";
        else if (t == "float2")
            o << "    const " << ns << "float2 " << p << "(" << base << "], " << base << " + 1]);\n";
        else if (t == "float3")
            o << "    const " << ns << "float3 " << p << "(" << base << "], " << base << " + 1], " << base << " + 2]);\n";
        else
            o << "    const " << ns << "float4 " << p << "(" << base << "], " << base << " + 1], " << base << " + 2], " << base << " + 3]);\n";
        callArgs.push_back(p);
    }
    return o.str();
}

std::string rowFunction(const FLKernelDeclaration& d) {
    std::ostringstream o;
    o << "void row_" << d.name << "(const FLKernelRowCall& c) {\n    Native env;\n    const float* v = c.values;\n    (void)v;\n";
    std::vector<std::string> callArgs;
    o << parameters(d, "", "float4::load(", ")", callArgs);
    o << "    for (size_t j = 0; j < c.n; ++j) {\n"
      << "        env.flDestCoord = float2(static_cast<float>(static_cast<double>(c.x + static_cast<int64_t>(j)) + 0.5),\n"
      << "                                 static_cast<float>(static_cast<double>(c.y) + 0.5));\n"
      << "        const float4 out = env." << d.name << "(";
    for (size_t i = 0; i < callArgs.size(); ++i) o << (i ? ", " : "") << callArgs[i];
    o << ");\n        out.store(c.out + 4 * j);\n    }\n}\n\n";
    return o.str();
}

bool writeIfChanged(const std::string& path, const std::string& text) {
    std::ifstream old(path, std::ios::binary);
    std::string previous((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (previous == text) return true;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    return static_cast<bool>(out << text);
}

// The lane row function of a kernel: W pixels at a time, the last group stored partially.
std::string laneRowFunction(const FLKernelDeclaration& d) {
    std::ostringstream o;
    o << "void vrow_" << d.name << "(const FLKernelRowCall& c) {\n    const float* v = c.values;\n    (void)v;\n";
    std::vector<std::string> callArgs;
    o << parameters(d, "::flk::", "loadPixels(", ", n)", callArgs);
    o << "    for (size_t j = 0; j < c.n; j += static_cast<size_t>(W)) {\n"
      << "        const int n = c.n - j < static_cast<size_t>(W) ? static_cast<int>(c.n - j) : W;\n"
      << "        const vfloat2 fl_dc = destCoordRow(c.x + static_cast<int64_t>(j), c.y);\n"
      << "        const vfloat4 out = " << d.name << "(flkvAll(), fl_dc";
    for (const std::string& a : callArgs) o << ", " << a;
    o << ");\n        storePixels(c.out + 4 * j, out, n);\n    }\n}\n\n";
    return o.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) return fail("usage: fl_kernelgen GROUP TEXT_FILE INCLUDE_PATH OUTPUT_CPP SYMBOL");
    const std::string group = argv[1], input = argv[2], includePath = argv[3], output = argv[4], symbol = argv[5];
    std::ifstream in(input, std::ios::binary);
    if (!in) return fail("cannot read " + input);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    std::vector<FLKernelDeclaration> decls;
    std::string error;
    if (!flParseKernelDeclarations(text, decls, &error)) return fail(input + ": " + error);
    for (const FLKernelDeclaration& d : decls) {
        if (!validFormat(d.outputFormat)) return fail(input + ": kernel " + d.name + ": unknown output format");
        bool sample = false;
        for (const std::string& t : d.paramTypes) sample |= t == "__sample";
        if (sample && d.isGeneral()) return fail(input + ": kernel " + d.name + " mixes __sample and sampler");
    }

    uLongf deflatedSize = compressBound(static_cast<uLong>(text.size()));
    std::vector<unsigned char> deflated(deflatedSize);
    if (compress2(deflated.data(), &deflatedSize, reinterpret_cast<const Bytef*>(text.data()),
                  static_cast<uLong>(text.size()), 9) != Z_OK)
        return fail("deflate failed");
    deflated.resize(deflatedSize);
    if (deflated.size() < 2 || deflated[0] != 0x78 || deflated[1] != 0xDA) return fail("unexpected zlib header");

    // Lane forms: the kernels the generator cannot handle keep only their scalar form.
    std::string lanesPath = output;
    if (lanesPath.size() > 4 && lanesPath.compare(lanesPath.size() - 4, 4, ".cpp") == 0) lanesPath.resize(lanesPath.size() - 4);
    lanesPath += ".lanes.inc";
    std::set<std::string> laneKernels;
    std::string laneText, uniformCalls;
    {
        flklanes::Tokens tokens(text);
        flklanes::Parser parser(tokens.toks());
        flklanes::Program program = parser.program();
        flklanes::Emitter emitter(program, "::flk_native_" + symbol + "::Native", "::flk_native_" + symbol + "::Uniform");
        std::map<std::string, std::string> failed;
        std::string functions = emitter.emit(failed);
        for (const auto& [name, why] : failed)
            std::fprintf(stderr, "fl_kernelgen: %s: %s has no lane form: %s\n", group.c_str(), name.c_str(), why.c_str());
        bool helperMissing = false;
        for (const auto& f : failed) helperMissing |= !f.first.empty() && f.first[0] == '(';
        std::ostringstream l;
        l << "// Generated by fl_kernelgen from " << includePath << "; do not edit. Compiled once per target.\n"
          << "namespace TELMORA_SIMD_NS {\nnamespace L = TELMORA_SIMD_LANES;\n"
          << "#include \"platform/fluxel/FLKernelLanes.inc\"\n#include \"platform/fluxel/FLKernelLanesSupport.inc\"\n"
          << "namespace flk_lanes_" << symbol << " {\nusing namespace flkv;\n"
          << "#pragma GCC diagnostic push\n#pragma GCC diagnostic ignored \"-Wunused-parameter\"\n"
          << "#pragma GCC diagnostic ignored \"-Wunused-variable\"\n#pragma GCC diagnostic ignored \"-Wunused-function\"\n\n";
        if (!helperMissing) {
            l << functions;
            for (const FLKernelDeclaration& d : decls)
                if (emitter.hasLaneForm(d.name)) {
                    laneKernels.insert(d.name);
                    l << laneRowFunction(d);
                }
        }
        l << "#pragma GCC diagnostic pop\n}  // namespace flk_lanes_" << symbol << "\n}  // namespace TELMORA_SIMD_NS\n";
        laneText = l.str();
        uniformCalls = emitter.uniformCalls("Uniform");
    }

    std::ostringstream o;
    o << "// Generated by fl_kernelgen from " << includePath << "; do not edit.\n"
      << "#include \"platform/fluxel/FLKernelNative.h\"\n\n"
      << "namespace {\n\nconst uint8_t kDeflated[] = {";
    for (size_t i = 0; i < deflated.size(); ++i) o << (i % 16 ? " " : "\n    ") << "0x" << std::hex << int(deflated[i]) << std::dec << ",";
    o << "\n};\n\n}  // namespace\n\n"
      << "namespace flk_native_" << symbol << " {\nusing namespace flk;\n\n"
      << "#pragma GCC diagnostic push\n#pragma GCC diagnostic ignored \"-Wunused-parameter\"\n"
      << "#pragma GCC diagnostic ignored \"-Wunused-variable\"\n#pragma GCC diagnostic ignored \"-Wunknown-pragmas\"\n"
      << "#define kernel\n#define __attribute__(x)\n#define constant static constexpr\n#define __constant static constexpr\n"
      << "struct Native : KernelEnv {\n#include \"" << includePath << "\"\n};\n"
      << "#undef kernel\n#undef __attribute__\n#undef constant\n#undef __constant\n#pragma GCC diagnostic pop\n\n";
    for (const FLKernelDeclaration& d : decls) o << rowFunction(d);
    o << uniformCalls << "}  // namespace flk_native_" << symbol << "\n\n";
    // the lane forms need the lane environment; a tree without it builds the scalar forms alone
    o << "#if __has_include(\"platform/fluxel/FLKernelLanes.inc\")\n#define FLK_LANES_" << symbol << " 1\n"
      << "#define TELMORA_SIMD_TARGET_FILE \"" << lanesPath << "\"\n#include \"platform/simd/ForEachTarget.h\"\n"
      << "#undef TELMORA_SIMD_TARGET_FILE\n#if TELMORA_SIMD_X86\n"
      << "#define FLK_LANE_FORMS(n) {&simd_portable::flk_lanes_" << symbol << "::vrow_##n, &simd_sse2::flk_lanes_" << symbol
      << "::vrow_##n, &simd_avx2::flk_lanes_" << symbol << "::vrow_##n}\n#else\n"
      << "#define FLK_LANE_FORMS(n) {&simd_portable::flk_lanes_" << symbol << "::vrow_##n, nullptr, nullptr}\n#endif\n"
      << "#else\n#define FLK_LANE_FORMS(n) {nullptr, nullptr, nullptr}\n#endif\n\nnamespace {\n\n";
    if (!decls.empty()) {
        o << "const FLNativeKernel kKernels[] = {\n";
        for (const FLKernelDeclaration& d : decls) {
            o << "    {\"" << d.name << "\", \"" << d.signature() << "\", flk_native_" << symbol << "::row_" << d.name << ", ";
            if (laneKernels.count(d.name))
                o << "FLK_LANE_FORMS(" << d.name << ")";
            else
                o << "{nullptr, nullptr, nullptr}";
            o << "},\n";
        }
        o << "};\n";
    }
    o << "const FLNativeKernelGroup kGroup = {\"" << group << "\", " << flKernelTextHash(text) << "ull, " << text.size() << ", "
      << (decls.empty() ? "nullptr" : "kKernels") << ", " << decls.size() << "};\n"
      << "const bool kRegistered = flRegisterNativeKernelGroup(&kGroup);\n\n}  // namespace\n\n"
      << "extern const FLStoredKernelSource " << symbol << ";\n"
      << "const FLStoredKernelSource " << symbol << " = {\"" << group << "\", kDeflated, " << deflated.size() << ", "
      << text.size() << ", (kRegistered ? &kGroup : nullptr)};\n";

    o << "#undef FLK_LANE_FORMS\n";
    if (!writeIfChanged(lanesPath, laneText)) return fail("cannot write " + lanesPath);
    if (!writeIfChanged(output, o.str())) return fail("cannot write " + output);
    return 0;
}
