/*
 * Collects the arguments after the program's name and returns run_process's result as the exit
 * status.
 */
#include "core/entry.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
#ifdef PRINTER_AGENT_PACKAGED
    constexpr bool packaged = true;
#else
    constexpr bool packaged = false;
#endif
    return agent::core::run_process(args, packaged);
}
