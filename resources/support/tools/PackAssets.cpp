// Packs camera records (*.cam) and lens dictionaries (*.ln) into the support archive: a zip of stored
// entries named by the lowercased file names. Every record must be a property-list dictionary; a camera
// record must name a raw-image class that a factory of the build serves, may offer only the methods whose
// engines the build has, every value of its "rawPlugin" part must be an expression (a string) that parses,
// and every colour matrix must hold whole rows of three numbers.
//
//   telmora_pack_assets OUTPUT --methods=2;8 FILE...

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/basekit/Basekit.h"
#include "rawimage/RawImageCreation.h"
#include "support/Expression.h"
#include "support/FactoryRegistry.h"

namespace {

uint32_t crc32Of(const std::string& bytes) {
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

void put(std::string& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

// The method's version text without the preliminary mark and the DNG form.
std::string methodVersion(std::string method) {
    if (!method.empty() && method.back() == 'p') method.pop_back();
    if (method.size() > 4 && method.ends_with(".dng")) method.resize(method.size() - 4);
    return method;
}

// The keys of colour matrices (k rows of three numbers, k at most 99), with or without a "_N" method suffix.
// "c" is a matrix among the rawPlugin keys only (the rendering property of that name is a short list).
bool isMatrixKey(std::string key, bool plugin) {
    const size_t underscore = key.find('_');
    if (underscore != std::string::npos) key.resize(underscore);
    return key == "m1" || key == "m2" || key == "fm1" || key == "fm2" || key == "mc" || (plugin && key == "c");
}

std::string keyName(const bk::Object* key) {
    const bk::String* text = bk::as<bk::String>(key);
    return text ? text->utf8() : bk::describe(key);
}

// A matrix value: a list of 3k numbers, 1 <= k <= 99. Anything else (a scalar, a string) is left to the
// getters.
bool checkMatrix(const std::string& path, const std::string& name, const bk::Object* value) {
    const bk::Array* list = bk::as<bk::Array>(value);
    if (!list) return true;
    const size_t n = list->count();
    if (n != 0 && n % 3 == 0 && n <= 3 * 99) return true;
    fprintf(stderr, "%s: %s: a colour matrix of %zu numbers (not rows of three)\n", path.c_str(), name.c_str(), n);
    return false;
}

// Every value below d (per-method and filter dictionaries included) must be a string that parses as an
// expression; matrix keys must evaluate to whole rows of three.
bool checkExpressions(const std::string& path, const bk::Dictionary* d, const std::string& where) {
    bool ok = true;
    d->forEachObject([&](bk::Object* key, bk::Object* value) {
        const std::string keyText = keyName(key);
        const std::string name = where + "/" + keyText;
        if (bk::Dictionary* inner = bk::as<bk::Dictionary>(value)) {
            ok = checkExpressions(path, inner, name) && ok;
        } else if (bk::String* text = bk::as<bk::String>(value)) {
            // Every variable answers 1: only the syntax is checked here.
            bk::Ref<bk::Object> result = evaluateExpression(
                [](const char*) { return bk::Ref<bk::Object>(bk::Number::create(int32_t(1))); }, text->c_str());
            if (bk::Error* error = bk::as<bk::Error>(result.get())) {
                fprintf(stderr, "%s: %s: %s\n", path.c_str(), name.c_str(), error->localizedDescription().c_str());
                ok = false;
            } else if (isMatrixKey(keyText, true)) {
                ok = checkMatrix(path, name, result.get()) && ok;
            }
        } else {
            fprintf(stderr, "%s: %s: not an expression (a string)\n", path.c_str(), name.c_str());
            ok = false;
        }
        return true;
    });
    return ok;
}

// The rendering properties' matrices are plain lists.
bool checkPropertyMatrices(const std::string& path, const bk::Dictionary* d) {
    bool ok = true;
    d->forEachObject([&](bk::Object* key, bk::Object* value) {
        const std::string keyText = keyName(key);
        if (isMatrixKey(keyText, false)) ok = checkMatrix(path, "rawProperties/" + keyText, value) && ok;
        return true;
    });
    return ok;
}


bool checkRecord(const std::string& path, const std::string& bytes, const std::set<std::string>& methods) {
    bk::Ref<bk::Error> error;
    bk::Ref<bk::Object> root =
        bk::propertyListCreateWithBytes(bytes.data(), bytes.size(), bk::PropertyListMutability::Immutable, &error);
    bk::Dictionary* record = bk::as<bk::Dictionary>(root.get());
    if (!record) {
        fprintf(stderr, "%s: not a property-list dictionary (%s)\n", path.c_str(),
                error ? error->localizedDescription().c_str() : "wrong root");
        return false;
    }
    if (!path.ends_with(".cam")) return true;
    if (bk::Dictionary* plugin = record->getDictionary("rawPlugin"))
        if (!checkExpressions(path, plugin, "rawPlugin")) return false;
    if (bk::Dictionary* properties = record->getDictionary("rawProperties"))
        if (!checkPropertyMatrices(path, properties)) return false;
    bk::String* className = bk::as<bk::String>(bk::valueForKeyPath(record, "rawImageClass.className"));
    if (className && !hasRawImageFactory(className->utf8())) {
        fprintf(stderr, "%s: no factory serves the raw-image class \"%s\"\n", path.c_str(), className->c_str());
        return false;
    }
    bk::Array* list = bk::as<bk::Array>(bk::valueForKeyPath(record, "rawImageClass.supportedMethods"));
    if (!list) return true;
    for (bk::Object* o : *list) {
        bk::String* s = bk::as<bk::String>(o);
        if (!s) {
            fprintf(stderr, "%s: a supported method that is not a string\n", path.c_str());
            return false;
        }
        if (!methods.count(methodVersion(s->utf8()))) {
            fprintf(stderr, "%s: method \"%s\" has no engine in this build\n", path.c_str(), s->c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: telmora_pack_assets OUTPUT --methods=LIST FILE...\n");
        return 2;
    }
    const std::string output = argv[1];
    std::set<std::string> methods;
    std::vector<std::string> inputs;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a.starts_with("--methods=")) {
            std::stringstream list(a.substr(10));
            for (std::string m; std::getline(list, m, ';');)
                if (!m.empty()) methods.insert(m);
        } else {
            inputs.push_back(a);
        }
    }
    bk::AutoreleasePool pool;
    installRawImageCreation();  // registers the raw-image factories of the build
    std::string archive, directory;
    std::set<std::string> names;
    uint16_t count = 0;
    for (const std::string& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            fprintf(stderr, "%s: cannot be read\n", path.c_str());
            return 1;
        }
        std::stringstream buffer;
        buffer << in.rdbuf();
        const std::string bytes = buffer.str();
        const std::string name = baseName(path);
        if (!names.insert(name).second) {
            fprintf(stderr, "%s: a second entry named %s\n", path.c_str(), name.c_str());
            return 1;
        }
        if (!checkRecord(path, bytes, methods)) return 1;
        const uint32_t offset = static_cast<uint32_t>(archive.size());
        const uint32_t crc = crc32Of(bytes);
        put(archive, 0x04034B50, 4);
        put(archive, 10, 2);
        put(archive, 0, 2);
        put(archive, 0, 2);  // stored
        put(archive, 0, 4);
        put(archive, crc, 4);
        put(archive, bytes.size(), 4);
        put(archive, bytes.size(), 4);
        put(archive, name.size(), 2);
        put(archive, 0, 2);
        archive += name;
        archive += bytes;
        put(directory, 0x02014B50, 4);
        put(directory, 20, 2);
        put(directory, 10, 2);
        put(directory, 0, 2);
        put(directory, 0, 2);
        put(directory, 0, 4);
        put(directory, crc, 4);
        put(directory, bytes.size(), 4);
        put(directory, bytes.size(), 4);
        put(directory, name.size(), 2);
        put(directory, 0, 2);
        put(directory, 0, 2);
        put(directory, 0, 2);
        put(directory, 0, 2);
        put(directory, 0, 4);
        put(directory, offset, 4);
        directory += name;
        ++count;
    }
    const uint32_t directoryOffset = static_cast<uint32_t>(archive.size());
    archive += directory;
    put(archive, 0x06054B50, 4);
    put(archive, 0, 2);
    put(archive, 0, 2);
    put(archive, count, 2);
    put(archive, count, 2);
    put(archive, directory.size(), 4);
    put(archive, directoryOffset, 4);
    // The reader looks for the end record in the last 278 bytes: a comment pads short archives to that size.
    const size_t minimum = 278;
    const size_t comment = archive.size() + 2 < minimum ? minimum - archive.size() - 2 : 0;
    put(archive, comment, 2);
    archive += std::string(comment, ' ');
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
    if (!out) {
        fprintf(stderr, "%s: cannot be written\n", output.c_str());
        return 1;
    }
    return 0;
}
