// ampflash: the command line front end. The commands check, write, pack,
// ports and probe; `write` and `check` run the window's own code on Qt's offscreen
// platform, so behaviour, texts and error codes are those of the window.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "amplifier/sim_device.h"
#include "cli/base/cli.h"
#include "cli/commands/commands.h"

namespace {

constexpr const char* kUsage =
    "usage: ampflash COMMAND [ARGS]\n"
    "\n"
    "  check FILE [--json]                 check an update file as FILE SELECT does\n"
    "  write FILE [--port P] [--rate R] [--only LIST] [--allow-console]\n"
    "        [--quiet | --verbose | --json] [--trace TRACE] [--no-wait]\n"
    "                                      write it into the amplifier as START does\n"
    "  write FILE --port P1 --port P2 ... | --ports-file PORTS [--report REPORT]\n"
    "                                      write it into many units at once\n"
    "  write [FILE] --retry-failed REPORT [--report REPORT]\n"
    "                                      write what the units of REPORT still need\n"
    "  pack --model M --title T [--display F] [--control F] [--decoder F] -o OUT.BIN\n"
    "                                      make an update file\n"
    "  ports [--json]                      list serial ports and what COM1..COM4 stand for\n"
    "  ports --assign COMn DEVICE | --unassign COMn\n"
    "                                      set or clear the COM number of a device\n"
    "  probe [--port P] [--rate R]         check that the amplifier answers, changing nothing\n"
    "\n"
    "  ampflash COMMAND --help             more about one command\n"
    "  ampflash --version\n"
    "\n"
    "The manual: ampflash(1); the JSON events and the report: ampflash-json(7).\n";

int Dispatch(const std::string& command, const std::vector<std::string>& args) {
    if (command == "check") return cli::CheckCommand(args);
    if (command == "write") return cli::WriteCommand(args);
    if (command == "pack") return cli::PackCommand(args);
    if (command == "ports") return cli::PortsCommand(args);
    if (command == "probe") return cli::ProbeCommand(args);
    std::fprintf(stderr, "ampflash: unknown command '%s'\nsee 'ampflash --help'\n", command.c_str());
    return cli::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
    // As in the window: a port set to sim:NAME is the built-in simulated
    // amplifier, inside this process.
    amplifier::RegisterSimScheme();
    // A reader that goes away (`ampflash write ... | head`) must not end the
    // process half way through writing a flash: output then just fails.
    cli::IgnoreBrokenPipe();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(kUsage, stderr);
        return cli::kExitUsage;
    }
    const std::string command = args.front();
    args.erase(args.begin());
    if (cli::IsHelp(command) || command == "help") {
        std::fputs(kUsage, stdout);
        return cli::kExitOk;
    }
    if (command == "--version") {
        std::printf("ampflash %s\n", cli::kProgramVersion);
        return cli::kExitOk;
    }
    try {
        return Dispatch(command, args);
    } catch (const std::exception& e) {
        // The window's code could not start (its form description, say).
        std::fprintf(stderr, "ampflash: %s\n", e.what());
        return cli::kExitFailure;
    }
}
