// ampflash probe: is anything answering at the other end of the line?
//
// A check before a write that changes nothing in the amplifier. This file
// reads the options, tells what the port stands for, runs the exchange of
// cli/ports/probe_exchange.h and prints what it returned: each rate as it is
// done, then the verdict, and hints when nothing answered.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/base/cli.h"
#include "cli/commands/commands.h"
#include "cli/ports/device_info.h"
#include "cli/run/line_trace.h"
#include "cli/ports/port_arg.h"
#include "cli/ports/port_safety.h"
#include "cli/ports/probe_exchange.h"
#include "cli/base/text.h"
#include "platform/serial/line_observer.h"
#include "platform/serial/port_failure.h"
#include "platform/serial/rfc2217_device.h"
#include "platform/serial/serial_device.h"
#include "platform/win32/windows.h"

namespace cli {
namespace {

// Printed before kHelp on --help. The port forms listed are the ones that ShowDevice tells apart.
constexpr std::string_view kUsage =
    "usage: ampflash probe [--port COM1..COM4 | DEVICE | rfc2217://HOST:PORT | rfc2217s://HOST:PORT | sim:NAME]\n"
    "                      [--rate 57600|38400|19200|9600] [--trace TRACE] [--allow-console]\n";

// The exit statuses named here are those of kExitNoPort, kExitNoAnswer and UsageError below, so a
// change to either side shows up in the other.
constexpr std::string_view kHelp =
    "Checks, before a write, that the amplifier answers on the port, and changes\n"
    "nothing in it: opens the port as a write does, tells its device, driver and\n"
    "low-latency mode, and sends single 0x00 bytes, which the amplifier's running\n"
    "firmware answers with 0x00. Nothing else is sent: no break, no erase, no\n"
    "command.\n"
    "\n"
    "  --port P    as for 'ampflash write' (default COM1)\n"
    "  --rate R    try only this bit rate (default: 57600, 38400, 19200 and 9600\n"
    "              in turn, up to the first that answers)\n"
    "  --trace TRACE\n"
    "              a transcript of the line, as for 'ampflash write'\n"
    "  --allow-console\n"
    "              probe the active kernel console, as for 'ampflash write'\n"
    "\n"
    "Exit status: 0 when the amplifier answered, 12 when nothing answered, 10\n"
    "when the port could not be opened, 2 for a usage error.\n";

// A refused line setting also returns this status, because the port is then unusable just as an
// unopened one is.
constexpr int kExitNoPort = kExitReportedBase + 0;    // as "Can not open RS232-C port !"
constexpr int kExitNoAnswer = kExitReportedBase + 2;  // as "Check COM-PORT Connection !"

// TakeLineOption returns false for an argument it does not know. For a known one with a bad value,
// it returns true and fills why.
std::string ParseArgs(const std::vector<std::string>& args, LineOptions* out, bool* help) {
    ArgReader r(args);
    while (r.Next()) {
        if (IsHelp(r.Current()) && !r.IsPositional()) {
            *help = true;
            return {};
        }
        std::string why;
        if (!TakeLineOption(r, out, &why)) return "unexpected argument '" + r.Current() + "'";
        if (!why.empty()) return why;
    }
    return {};
}

// The label is padded to 12 columns so every value starts in the same column, e.g. "verdict:
// no answer at 9600 bps".
void Field(const char* name, const std::string& value) { std::printf("%-12s %s\n", name, value.c_str()); }

// This converts microseconds to milliseconds with one decimal: 1234 gives "1.2 ms".
std::string Ms(platform::Micros us) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f ms", static_cast<double>(us) / 1000);
    return buf;
}

// Used only when the result carries no PortFailure. Codes other than the two named ones are
// printed as "error N".
std::string OpenFailure(std::uint32_t error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND: return "no such device";
        case ERROR_ACCESS_DENIED: return "access denied, or the port is in use";
        default: return "error " + std::to_string(error);
    }
}

// The device behind the port, as far as the system can tell.
void ShowDevice(const std::string& com, const std::string& device) {
    Field("port:", com + " -> " + Printable(device));
    if (IsLocalDevice(device)) {
        const DeviceInfo info = DescribeDevice(device);
        Field("device:", Printable(device) + (info.what.empty() ? "" : " (" + Printable(info.what) + ")"));
        Field("latency:", info.latency);
        if (const std::string no_break = NoBreakWarning(device); !no_break.empty())
            Field("break:", Printable(no_break));
    } else if (device.starts_with("rfc2217:")) {
        Field("device:", Printable(device) + " (a remote port, RFC 2217 over TCP)");
    } else if (device.starts_with("rfc2217s:")) {
        Field("device:", Printable(device) + " (a remote port, RFC 2217 over TLS)");
        if (const std::string warning = platform::RemotePortWarning(device); !warning.empty())
            Field("warning:", Printable(warning));
    } else {
        Field("device:", Printable(device));
    }
}

// "answered 3 of 3, round trip 1.2 ms (1.1 ms to 1.3 ms)", "no answer to 3 x 0x00",
// and the other bytes that came back.
std::string DescribeRate(const ProbeRate& r) {
    std::string what;
    if (r.Answered()) {
        const auto [lo, hi] = std::minmax_element(r.round_trips.begin(), r.round_trips.end());
        what = "answered " + std::to_string(r.round_trips.size()) + " of " + std::to_string(r.sent) +
               ", round trip " + Ms(r.MeanRoundTrip()) + " (" + Ms(*lo) + " to " + Ms(*hi) + ")";
    } else {
        what = "no answer to " + std::to_string(r.sent) + " x 0x00";
    }
    if (!r.others.empty()) {
        what += "; other bytes came back:";
        // Eight bytes hold " %02X" for one byte, which is four characters and the terminator.
        char buf[8];
        for (std::uint8_t b : r.others) {
            std::snprintf(buf, sizeof buf, " %02X", b);
            what += buf;
        }
    }
    return what;
}

// Each step of the exchange as it happens: the probe of a slow rate takes
// a while.
class PrintedSteps final : public ProbeListener {
public:
    void LineReady() override {
        Field("line:", "8N1, no flow control, DTR and RTS on");
        std::fflush(stdout);
    }
    void RateDone(const ProbeRate& r) override {
        const std::string name = std::to_string(r.rate) + " bps:";
        if (r.refused) {
            Field(name.c_str(), "refused by the port");
            return;
        }
        Field(name.c_str(), DescribeRate(r));
        std::fflush(stdout);
    }
};

// The verdict ends the trace too, and a trace that was lost ends the probe
// with a failure.
void Verdict(LineTrace& trace, const std::string& text) {
    Field("verdict:", text);
    trace.Comment("verdict: " + text);
}

// What to look at when nothing answered.
void ShowNoAnswerHints(const ProbeResult& result, const std::string& device, bool one_rate) {
    bool others = false;
    // Stray bytes at any rate add the first hint.
    for (const ProbeRate& r : result.rates) others = others || !r.others.empty();
    std::printf("hints:\n");
    if (others) {
        std::printf("  - Bytes other than 0x00 came back: something answers, but not as the amplifier's\n"
                    "    firmware does. A wrong bit rate garbles bytes; so does a device that is not the\n"
                    "    amplifier.\n");
    }
    std::printf("  - Is the amplifier switched on, with its firmware running? After an update that\n"
                "    stopped half way, switch it off and on again.\n"
                "  - Is the cable in the amplifier's RS-232C socket and seated at both ends?\n"
                "  - Straight or null-modem: with the wrong kind of cable the amplifier's answers never\n"
                "    reach this port. Try the other kind, or a null-modem adapter.\n");
    // The adapter hint is given only for local USB serial node names.
    if (device.starts_with("/dev/ttyUSB") || device.starts_with("/dev/ttyACM"))
        std::printf("  - Is it the right adapter? 'ampflash ports' lists them with their serial numbers.\n");
    // one_rate is true when --rate was given, i.e. a.rate is not 0.
    if (one_rate) std::printf("  - Try without --rate: then every rate the tool offers is tried.\n");
}

// The end of the report and the exit status for it.
int ShowOutcome(const ProbeResult& result, const std::string& device, bool one_rate, LineTrace& trace) {
    using Outcome = ProbeResult::Outcome;
    // The cases are checked in order: not opened, settings refused, answered, lost, and finally no
    // answer at every rate tried.
    if (result.outcome == Outcome::kNotOpened) {
        // The system's reason and what to do, as under the box of a write.
        if (const std::optional<platform::PortFailure>& why = result.failure) {
            Verdict(trace, "the port could not be opened: " + Printable(platform::DescribePortFailure(*why)));
            if (!why->hint.empty()) Field("hint:", Printable(why->hint));
        } else {
            Verdict(trace, "the port could not be opened: " + OpenFailure(result.open_error));
        }
        return kExitNoPort;
    }
    if (result.outcome == Outcome::kSettingsRefused) {
        Verdict(trace, "the port refused the line settings " + platform::DescribeLine(result.refused_settings));
        return kExitNoPort;
    }

    // stray counts the bytes that were dropped at open, so they are not taken for answers.
    if (result.stray > 0)
        Field("note:", std::to_string(result.stray) + " bytes were waiting on the line when it opened (dropped)");
    Field("sent:", std::to_string(result.sent) + " bytes, each 0x00; no break, no command");
    if (result.outcome == Outcome::kAnswered) {
        // The last entry of rates is the one that answered, and its mean round trip is reported.
        const ProbeRate& answered = result.rates.back();
        Verdict(trace, "the amplifier answers at " + std::to_string(answered.rate) + " bps, round trip " +
                           Ms(answered.MeanRoundTrip()));
        return kExitOk;
    }
    if (result.outcome == Outcome::kLost) {
        Verdict(trace, "the line was lost during the probe (the device or the connection went away)");
        return kExitNoAnswer;
    }
    // Refused rates were never tried, so they are left out. For example, {57600, 38400, 19200}
    // joins as "57600, 38400 or 19200".
    std::vector<int> tried;
    for (const ProbeRate& r : result.rates)
        if (!r.refused) tried.push_back(r.rate);
    std::string rates;
    for (int rate : tried) rates += (rates.empty() ? "" : rate == tried.back() ? " or " : ", ") + std::to_string(rate);
    Verdict(trace, "no answer at " + rates + " bps");
    ShowNoAnswerHints(result, device, one_rate);
    return kExitNoAnswer;
}

}  // namespace

int ProbeCommand(const std::vector<std::string>& args) {
    LineOptions a;
    bool help = false;
    if (const std::string why = ParseArgs(args, &a, &help); !why.empty()) return UsageError("probe", why);
    if (help) {
        std::printf("%s\n%s", kUsage.data(), kHelp.data());
        return kExitOk;
    }

    // As write sees the port: COMn, or the device given, which COM1 then
    // stands for. Never the kernel console unasked, even for 0x00 bytes.
    UsePortArg(a.port);
    const std::string com = "COM" + std::to_string(a.port.com);
    // A COM number with no device is reported here, before any opening and without a trace.
    if (const std::optional<platform::PortFailure> missing = MissingComDevice(a.port.com)) {
        Field("port:", com + " -> no device");
        Field("verdict:", "the port could not be opened: " + Printable(missing->reason));
        Field("hint:", Printable(missing->hint));
        return kExitNoPort;
    }
    // ShowPortBeforeWrite returns a negative value when the probe may go on. Any other value is
    // the exit status to return.
    if (const int refused = ShowPortBeforeWrite({a.port.com, a.allow_console, "probe", "the probe's bytes"}, nullptr);
        refused >= 0)
        return refused;
    const std::string device = platform::ResolvePortName(com);
    ShowDevice(com, device);
    std::fflush(stdout);

    // The observer stays null unless a trace was asked for.
    ProbeRequest request{com, device, a.rate, nullptr};
    LineTrace trace;
    auto observers = std::make_shared<platform::LineObserverFanout>();
    if (!a.trace.empty()) {
        // A trace that cannot be opened ends the probe before any byte is sent.
        if (!trace.Open(a.trace, "probe")) return kExitFailure;
        observers->Add(&trace);
        request.observer = observers;
    }
    PrintedSteps steps;
    const ProbeResult result = RunProbe(request, &steps);
    // ShowOutcome runs first so its verdict reaches the trace before ExitStatus picks the final
    // status.
    return trace.ExitStatus(ShowOutcome(result, device, a.rate != 0, trace));
}

}  // namespace cli
