// telmora: drives the Telmora plug-in exactly as a host application would.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/Commands.h"

namespace {

void printUsage(FILE* out) {
    std::fputs(
        "usage: telmora COMMAND [ARGS]\n"
        "\n"
        "commands:\n"
        "  formats                         list the raw formats the plug-in declares\n"
        "  info FILE... [--json]           print the properties the plug-in reads from each file\n"
        "  convert FILE... [-o OUT|-d DIR] [--format tiff|png|jpeg] [--method M] [--level L]\n"
        "          [--size N] [--boost A] [--raw]\n"
        "                                  decode each file (--boost 0: no tone boost)\n"
        "  thumb FILE -o OUT [--size N]    write the file's embedded preview\n"
        "  cameras [--versions]            list the supported cameras\n"
        "  methods KEY                     list the reconstruction methods of a camera\n"
        "  tp FILE                         print the per-method parameters and sensor-data checksum\n"
        "  main-job [FILE]                 convert FILE (by default the bundled sample)\n"
        "  --help                          show this text\n",
        out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        printUsage(stderr);
        return 2;
    }
    std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "--help" || command == "-h" || command == "help") {
        printUsage(stdout);
        return 0;
    }
    int status = telmora::host::runCommand(command, args);
    if (status == telmora::host::kUnknownCommand) {
        std::fprintf(stderr, "telmora: unknown command '%s'\n", command.c_str());
        printUsage(stderr);
        return 2;
    }
    return status;
}
