// ampflash write: FILE SELECT, the port, the bit rate and the options, then
// START, as a person does it in the window.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/port_safety.h"
#include "cli/port_reasons.h"
#include "cli/progress.h"
#include "cli/run_end.h"
#include "cli/session.h"
#include "cli/text.h"
#include "platform/clock.h"
#include "platform/serial/com_numbers.h"
#include "platform/win32/ui_hooks.h"

namespace cli {
namespace {

// Printed after the message of every usage error and at the head of the --help text.
constexpr std::string_view kUsage =
    "usage: ampflash write FILE [--port COM1..COM4 | DEVICE | rfc2217://HOST:PORT | sim:NAME]\n"
    "                           [--rate 57600|38400|19200|9600] [--only display,control,decoder]\n"
    "                           [--allow-console] [--no-wait]\n";

// Printed after the usage text on --help.
constexpr std::string_view kHelp =
    "Writes the update file FILE into the amplifier, exactly as the window does:\n"
    "FILE SELECT, then the port, the bit rate and the options, then START.\n"
    "\n"
    "  --port P    COM1..COM4 (default COM1; see 'ampflash ports' for what they stand\n"
    "              for), or a device path (/dev/ttyUSB0), a name of /dev (ttyUSB0),\n"
    "              rfc2217://HOST:PORT or sim:NAME (the built-in simulated\n"
    "              amplifier), which COM1 then stands for in this run; rfc2217://\n"
    "              takes the options ?ign_set_control, ?strict and ?timeout=SECONDS\n"
    "              (see the README)\n"
    "  --rate R    57600 (default), 38400, 19200 or 9600 bits per second\n"
    "  --only L    write only these programs, a comma-separated list of display,\n"
    "              control and decoder (default: every one the file type offers)\n"
    "  --allow-console\n"
    "              write to the active kernel console, which is refused otherwise;\n"
    "              only with the port named as a path (--port /dev/ttyS0)\n"
    "  --no-wait   exit at once after the run. By default, after a section has gone\n"
    "              out, ampflash waits until the amplifier has surely restarted\n"
    "              (\"Waiting for the amplifier to restart ...\", about 2 s): the\n"
    "              write program takes every byte as data until then, so a run\n"
    "              started sooner would have its first bytes written into flash\n"
    "\n"
    "The first line says which device the port stands for (\"COM1 -> /dev/ttyUSB0\").\n"
    "Progress goes to standard output: on a terminal one line redrawn in place,\n"
    "otherwise one line per step. Every message box is printed on standard error\n"
    "as \"CAPTION: TEXT\".\n"
    "A failed or interrupted run ends with a line for each chosen program saying\n"
    "what its flash holds (untouched, erased, partly written, written) and which\n"
    "programs a new run must include.\n"
    "Ctrl-C (SIGINT) or SIGTERM stops the run at the next point between two\n"
    "exchanges, never inside one; a second one ends it at once. When the terminal\n"
    "goes away (SIGHUP) the run goes on to its end.\n"
    "Exit status: 0 after \"Firmware update completed !\", 10 + the error code of the\n"
    "reported failure, 130 after SIGINT, 143 after SIGTERM, 2 for a usage error,\n"
    "1 otherwise.\n";

// The status texts of the three data transfers, by target.
constexpr const char* kLoadingTexts[3] = {
    "Loading DISPLAY Program ...",
    "Loading CONTROL Program ...",
    "Loading DECODER Program ...",
};
// Indexed by target 0..2, in the same order as kLoadingTexts and as the window's
// CheckBox1..CheckBox3 in WriteCommand.
constexpr const char* kOptionNames[3] = {"display", "control", "decoder"};
constexpr const char* kOptionCaptions[3] = {"DISPLAY", "CONTROL", "DECODER"};
// The same order as Radio57600..Radio9600 in WriteCommand, which checks the button whose index
// matches the chosen rate.
constexpr int kRates[] = {57600, 38400, 19200, 9600};
// WriteCommand sets this in the process environment so that COM1 stands for the device given with
// --port.
constexpr const char* kCom1Variable = "AMPFLASH_COM1";

// The parsed command line, with the defaults that apply when an option is not given.
struct WriteArgs {
    std::string file;
    int port = 0;              // COM1..COM4 as 0..3
    std::string device;        // what COM1 stands for, if given as a device or URL
    bool allow_console = false;
    int rate = 57600;
    // Empty optional: the check boxes stay as selecting the file left them. A set: exactly these
    // targets are checked.
    std::optional<std::set<int>> only;  // targets 0..2
    bool wait = true;          // for the amplifier to restart before exiting
};

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// "COM" and digits, in any case: a COM port name, good or not.
bool LooksLikeComName(const std::string& s) {
    const std::string l = Lower(s);
    // "com12" and "COM7" match, while "COM" (nothing after) and "comx" do not. This lets --port
    // refuse COM5 and above instead of taking them as a bare device name.
    return l.size() > 3 && l.starts_with("com") && l.find_first_not_of("0123456789", 3) == std::string::npos;
}

// "COM1".."COM4" (any case) as 0..3.
std::optional<int> ComIndex(const std::string& s) {
    const std::string l = Lower(s);
    // Exactly four characters with a digit 1..4, so "com3" gives 2 and "COM5" or "COM01" gives
    // nothing.
    if (l.size() == 4 && l.starts_with("com") && l[3] >= '1' && l[3] <= '4') return l[3] - '1';
    return std::nullopt;
}

// rfc2217://HOST:PORT with a host and a port number 1..65535.
bool IsRfc2217Url(const std::string& s) {
    const std::string prefix = "rfc2217://";
    // Only the scheme is compared without regard to case.
    if (Lower(s.substr(0, prefix.size())) != prefix) return false;
    std::string rest = s.substr(prefix.size());
    rest = rest.substr(0, rest.find('?'));  // options follow the address
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // The last colon splits host from port, so a host that holds colons itself keeps them. A colon
    // in first place means an empty host, and one in last place means an empty port.
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size()) return false;
    const std::string port = rest.substr(colon + 1);
    // Five digits at most keeps strtol within range before the 1..65535 test.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const long n = std::strtol(port.c_str(), nullptr, 10);
    return n >= 1 && n <= 65535;
}

// Returns an empty string on success or when help was asked for (then *help is set); otherwise it
// returns the message for the usage error. Options are taken in order, so a later --port or --rate
// overrides an earlier one.
std::string ParseArgs(const std::vector<std::string>& args, WriteArgs* out, bool* help) {
    ArgReader r(args);
    while (r.Next()) {
        std::string v;
        // A help word is honoured only as an option, not as the FILE operand.
        if (IsHelp(r.Current()) && !r.IsPositional()) {
            *help = true;
            return {};
        }
        if (r.Is("--port")) {
            if (!r.Value(&v) || v.empty()) return "--port needs a value";
            if (auto com = ComIndex(v)) {
                out->port = *com;
                // A COM name drops any device given earlier, so "--port sim:x --port COM2" writes
                // on COM2 as the machine numbers it.
                out->device.clear();
            } else if (v.starts_with('/') || IsRfc2217Url(v) || (v.starts_with("sim:") && v.size() > 4) ||
                       (platform::IsBareDeviceName(v) && !LooksLikeComName(v))) {
                // A device, URL or simulator name always stands for COM1, so the port index goes
                // back to 0.
                out->port = 0;
                out->device = v;
            } else {
                return "--port takes COM1..COM4, a device path or name, rfc2217://HOST:PORT or sim:NAME, not '" + v +
                       "'";
            }
        } else if (r.Is("--allow-console")) {
            out->allow_console = true;
        } else if (r.Is("--rate")) {
            if (!r.Value(&v)) return "--rate needs a value";
            bool known = false;
            for (int rate : kRates) {
                // The comparison is exact text, so "057600" or "57600.0" is refused.
                if (v == std::to_string(rate)) {
                    out->rate = rate;
                    known = true;
                }
            }
            if (!known) return "--rate takes 57600, 38400, 19200 or 9600, not '" + v + "'";
        } else if (r.Is("--only")) {
            if (!r.Value(&v)) return "--only needs a value";
            std::set<int> targets;
            std::size_t at = 0;
            for (;;) {
                const std::size_t comma = v.find(',', at);
                // Each comma-separated piece is lower-cased before the match. An empty piece, as
                // in "display,,control" or a trailing comma, matches no name and is refused.
                const std::string name = Lower(v.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
                int target = -1;
                for (int t = 0; t < 3; ++t)
                    if (name == kOptionNames[t]) target = t;
                if (target < 0) return "--only takes display, control and decoder, not '" + name + "'";
                // The set folds repeats, so "control,Control,decoder" gives {1, 2}.
                targets.insert(target);
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
            out->only = targets;
        } else if (r.Is("--no-wait") && r.Current() == "--no-wait") {
            out->wait = false;
        } else if (r.IsPositional()) {
            // A second operand is refused rather than replacing the first.
            if (!out->file.empty()) return "one FILE only: '" + r.Current() + "'";
            out->file = r.Current();
        } else {
            return "unknown option " + r.Current();
        }
    }
    // Reached only without help, so a FILE is required for a run.
    if (out->file.empty()) return "FILE is missing";
    return {};
}

// What the window shows now, for the progress display.
ProgressSample Sample(TForm1& f) {
    ProgressSample s;
    const AnsiString status = f.StatusBar1->SimpleText;
    s.status = Printable(Utf8FromAnsi(status));
    s.bar_visible = f.ProgressBar1->Visible;
    s.bar_min = f.ProgressBar1->Min;
    s.bar_max = f.ProgressBar1->Max;
    s.bar_position = f.ProgressBar1->Position;
    // The time stamp of the sample, taken from the program clock so that it follows a virtual
    // clock in tests as well.
    s.now_us = platform::clock().Now();
    for (int t = 0; t < 3; ++t) {
        // Only a status equal to one of the loading texts marks a transfer, and t is then the
        // section being sent.
        if (status != kLoadingTexts[t]) continue;
        const std::int64_t starts[3] = {f.FileInfo.DisplayStart, f.FileInfo.ControlStart, f.FileInfo.DecoderStart};
        // Unsigned byte counts, as the transfer takes them.
        const std::int64_t sizes[3] = {static_cast<std::uint32_t>(f.FileInfo.DisplaySize),
                                       static_cast<std::uint32_t>(f.FileInfo.ControlSize),
                                       static_cast<std::uint32_t>(f.FileInfo.DecoderSize)};
        // The section is read from the accepted file block by block: where
        // the file stands is how much of it has gone out.
        const DWORD at = SetFilePointer(f.hWriteFile, 0, nullptr, FILE_CURRENT);
        // If the position cannot be read or the section is empty, no transfer is reported. The
        // break ends the search because at most one text can match.
        if (at == INVALID_SET_FILE_POINTER || sizes[t] <= 0) break;
        s.transfer = true;
        s.size = sizes[t];
        // Worked example: ControlStart 4096, ControlSize 20000, file position 12288 gives done =
        // 8192 of 20000. The clamp holds done within 0..size when the position is still before the
        // section or has read past its end.
        s.done = std::clamp<std::int64_t>(static_cast<std::int64_t>(at) - starts[t], 0, sizes[t]);
    }
    return s;
}

}  // namespace

int WriteCommand(const std::vector<std::string>& args) {
    WriteArgs a;
    bool help = false;
    // A usage error ends the command before the session opens or the environment changes.
    if (const std::string why = ParseArgs(args, &a, &help); !why.empty()) return UsageError("write", why, kUsage);
    if (help) {
        std::fputs(kUsage.data(), stdout);
        std::fputs("\n", stdout);
        std::fputs(kHelp.data(), stdout);
        return kExitOk;
    }
    // Only this process sees COM1 stand for the given device.
    if (!a.device.empty()) setenv(kCom1Variable, a.device.c_str(), 1);
    HandleWriteSignals();

    // Warnings name the port as the window does, "COM1".."COM4".
    PrintPortWarnings(stderr, "COM" + std::to_string(a.port + 1));
    Session session;
    TForm1& f = session.form();
    // A file that cannot be selected ends the run with the session's failure status.
    if (!session.SelectFile(a.file)) return session.FailureExit();

    TRadioButton* const ports[4] = {f.RadioCom1, f.RadioCom2, f.RadioCom3, f.RadioCom4};
    // ParseArgs keeps a.port within 0..3, so the index is always valid.
    ports[a.port]->Checked = true;
    TRadioButton* const rates[4] = {f.Radio57600, f.Radio38400, f.Radio19200, f.Radio9600};
    for (int i = 0; i < 4; ++i)
        if (kRates[i] == a.rate) rates[i]->Checked = true;
    // With --only, every box is set: listed targets checked, the others unchecked.
    if (a.only) {
        TCheckBox* const boxes[3] = {f.CheckBox1, f.CheckBox2, f.CheckBox3};
        for (int t = 0; t < 3; ++t) {
            const bool want = a.only->count(t) != 0;
            // A disabled box means this file type has no such program, so asking for it is a usage
            // error rather than a silent skip.
            if (want && !boxes[t]->Enabled) {
                return UsageError("write",
                                  std::string("this file is for the model ") +
                                      (f.FileType == kFileTypeMQDX318KPZ ? "MQDX318KPZ" : "PX-K4200LM") +
                                      ", which has no " + kOptionCaptions[t] + " to write",
                                  kUsage);
            }
            boxes[t]->Checked = want;
        }
    }

    // Returns the exit status when the port is refused (for example the kernel console without
    // --allow-console), and a negative value to go on.
    if (const int refused = ShowPortBeforeWrite({a.port + 1, a.allow_console}, stdout); refused >= 0) return refused;

    // The status before START is the first line of the progress display.
    const AnsiString startStatus = f.StatusBar1->SimpleText;
    ProgressView view(stdout, ProgressView::IsTerminal(stdout), ProgressView::Columns(stdout),
                      Printable(Utf8FromAnsi(startStatus)));
    // Each message box first breaks off the progress line, so that "CAPTION: TEXT" on standard
    // error does not land in the middle of it.
    session.before_box = [&view] { view.Interrupt(); };
    // Samples are taken only when the main window redraws, not for other windows.
    platform::SetRedrawObserver([&f, &view](HWND hwnd, UINT) {
        if (hwnd == f.Handle()) view.Update(Sample(f));
    });
    session.Start();
    // Removed right after the run: the observer captures f and view by reference, and both end
    // with this function.
    platform::SetRedrawObserver({});
    // A stopped run's step did not finish: its line ends as it stands.
    if (f.Run.report().end == app::RunEnd::kInterrupted) view.Interrupt();
    view.Finish();
    // Cleared because the lambda refers to view, which goes out of scope.
    session.before_box = nullptr;

    // A run that showed an exception box does not count as completed, even when the session
    // reports completion.
    const bool completed = session.completed() && !session.exception_shown();
    const int exit = completed ? kExitOk : session.FailureExit();
    // The report is copied before Quit, because f belongs to the session.
    const app::RunReport run = f.Run.report();
    session.Quit();
    // EndWrite gets the report, the exit status and whether to wait for the amplifier to restart.
    return EndWrite(run, exit, a.wait);
}

}  // namespace cli
