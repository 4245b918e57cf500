// Program entry of the window: the application object, the main window, and
// the message loop, all under one guard for the framework's exceptions.
#include <cstdio>
#include <cstring>

#include "amplifier/sim_device.h"
#include "app/Unit1.h"

namespace {

constexpr const char* kUsage =
    "usage: ampflash-gui [--help | --version]\n"
    "\n"
    "Opens the flash writer's window: FILE SELECT chooses the update file, then\n"
    "the port, the bit rate and the programs to write, and START writes them.\n"
    "\n"
    "COM1..COM4 stand for /dev/ttyS0..3 unless AMPFLASH_COM1..AMPFLASH_COM4 name\n"
    "another device (/dev/ttyUSB0), a remote port (rfc2217://HOST:PORT) or the\n"
    "built-in simulated amplifier (sim:NAME).\n";

// The window itself takes no arguments; these two answer before any window
// system is needed. -1: start the window.
int FrontDoor(int argc, char** argv) {
    if (argc < 2) return -1;
    const bool help = !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h");
    const bool version = !std::strcmp(argv[1], "--version");
    if (argc == 2 && help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && version) {
        std::printf("ampflash-gui %s\n", AMPFLASH_VERSION);
        return 0;
    }
    std::fprintf(stderr, "ampflash-gui: unexpected argument '%s'\n", argv[help || version ? 2 : 1]);
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (const int status = FrontDoor(argc, argv); status >= 0) return status;
    // AMPFLASH_COMn=sim:NAME puts the built-in simulated amplifier on that port.
    amplifier::RegisterSimScheme();
    try {
        Application->Initialize();
        Application->Title = "AV-AMP FLASH UPDATER";
        Application->CreateForm(Form1);
        Application->Run();
    } catch (Exception& exception) {
        Application->ShowException(exception);
    }
    return 0;
}
