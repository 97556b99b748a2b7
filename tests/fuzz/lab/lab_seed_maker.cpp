// Writes the lab fuzzer's seeds from the help: one file per command holding its example lines,
// each line as a user would type it. tests/fuzz/lab/run --seeds adds the example scripts.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tools/serial-lab/console.h"
#include "tools/serial-lab/lab.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: lab_seed_maker FOLDER\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    lab::CapturedConsole captured;
    lab::Lab lab{captured.console};
    for (const lab::Command* command : lab.commands().all()) {
        if (command->example.empty()) continue;
        std::ofstream out(folder / ("help-" + command->name), std::ios::binary | std::ios::trunc);
        out << command->example << '\n';
        if (!out) {
            std::fprintf(stderr, "lab_seed_maker: cannot write %s\n", (folder / command->name).c_str());
            return 1;
        }
    }
    return 0;
}
