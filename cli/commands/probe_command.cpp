// ampflash probe: is anything answering at the other end of the line?
//
// A check before a write that changes nothing in the amplifier: it opens the
// port as a write does (8N1, no flow control, DTR and RTS on) and sends
// single 0x00 bytes, which the running firmware answers with a 0x00 at the
// rate it received them at (and moves its channel to that rate, which every
// write begins with anyway). Never a break, an erase or a command.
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
#include "cli/base/text.h"
#include "platform/serial/line_observer.h"
#include "platform/serial/port_failure.h"
#include "platform/serial/rfc2217_device.h"
#include "platform/serial/serial_device.h"
#include "platform/win32/windows.h"

namespace cli {
namespace {

constexpr std::string_view kUsage =
    "usage: ampflash probe [--port COM1..COM4 | DEVICE | rfc2217://HOST:PORT | rfc2217s://HOST:PORT | sim:NAME]\n"
    "                      [--rate 57600|38400|19200|9600] [--trace TRACE] [--allow-console]\n";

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

constexpr std::uint8_t kProbeByte = 0x00;  // answered with 0x00 at the rate it came at
// Per rate: a 0x00 and a wait for the answer, up to this many times; once
// one is answered, this many more to measure the round trip.
constexpr int kTriesPerRate = 3;
constexpr int kMoreWhenAnswered = 2;
// Fewer bytes in all than one data block: should a write program still be
// running in the amplifier (a write stopped short), it cannot take them for
// a block to program.
constexpr int kBlockSize = 32;
static_assert(static_cast<int>(std::size(kRates)) * kTriesPerRate + kMoreWhenAnswered < kBlockSize);
// The wait for one answer: the write's own for a one-byte read (5 ms a byte
// plus 200 ms).
constexpr platform::Micros kAnswerWait = 205'000;
// What arrives in this long after the port opens is old and dropped, as the
// write's own opening does.
constexpr platform::Micros kSettle = 250'000;

constexpr int kExitNoPort = kExitReportedBase + 0;    // as "Can not open RS232-C port !"
constexpr int kExitNoAnswer = kExitReportedBase + 2;  // as "Check COM-PORT Connection !"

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

void Field(const char* name, const std::string& value) { std::printf("%-12s %s\n", name, value.c_str()); }

std::string Ms(platform::Micros us) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f ms", static_cast<double>(us) / 1000);
    return buf;
}

std::string OpenFailure(std::uint32_t error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND: return "no such device";
        case ERROR_ACCESS_DENIED: return "access denied, or the port is in use";
        default: return "error " + std::to_string(error);
    }
}

struct RateResult {
    int rate = 0;
    int sent = 0;
    std::vector<platform::Micros> round_trips;  // of the 0x00 answers
    std::vector<std::uint8_t> others;           // bytes other than 0x00 that came back
};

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
    if (const std::optional<platform::PortFailure> missing = MissingComDevice(a.port.com)) {
        Field("port:", com + " -> no device");
        Field("verdict:", "the port could not be opened: " + Printable(missing->reason));
        Field("hint:", Printable(missing->hint));
        return kExitNoPort;
    }
    if (const int refused = ShowPortBeforeWrite({a.port.com, a.allow_console, "probe", "the probe's bytes"}, nullptr);
        refused >= 0)
        return refused;
    const std::string device = platform::ResolvePortName(com);
    Field("port:", com + " -> " + Printable(device));
    if (device.starts_with('/')) {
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
    std::fflush(stdout);

    LineTrace trace;
    auto observers = std::make_shared<platform::LineObserverFanout>();
    if (!a.trace.empty()) {
        if (!trace.Open(a.trace, "probe")) return kExitFailure;
        observers->Add(&trace);
        platform::SetThreadLineObserver(observers);
    }
    // The verdict ends the trace too, and a trace that was lost ends the
    // probe with a failure.
    auto verdict = [&trace](const std::string& text) {
        Field("verdict:", text);
        trace.Comment("verdict: " + text);
    };

    std::uint32_t error = ERROR_SUCCESS;
    std::unique_ptr<platform::SerialDevice> line = platform::OpenSerialDevice(com, &error);
    if (line) line = platform::ObserveLine(std::move(line), device);
    platform::SetThreadLineObserver(nullptr);
    if (!line) {
        // The system's reason and what to do, as under the box of a write.
        if (const std::optional<platform::PortFailure> why = platform::TakePortFailure()) {
            verdict("the port could not be opened: " + Printable(platform::DescribePortFailure(*why)));
            if (!why->hint.empty()) Field("hint:", Printable(why->hint));
        } else {
            verdict("the port could not be opened: " + OpenFailure(error));
        }
        return trace.ExitStatus(kExitNoPort);
    }
    platform::LineSettings settings;
    settings.baud_rate = static_cast<std::uint32_t>(a.rate ? a.rate : kRates[0]);
    platform::LineSettings back;
    if (!line->SetLine(settings) || !line->GetLine(&back) || !(back == settings)) {
        verdict("the port refused the line settings " + platform::DescribeLine(settings));
        return trace.ExitStatus(kExitNoPort);
    }
    line->SetDtr(true);
    line->SetRts(true);
    line->Purge(true, true);
    Field("line:", "8N1, no flow control, DTR and RTS on");
    std::fflush(stdout);

    platform::Clock& clock = platform::clock();
    std::uint8_t scratch[64];
    int stray = 0;
    for (const platform::Micros until = clock.Now() + kSettle;;) {
        const int n = line->ReadSome(scratch, sizeof scratch, until);
        if (n <= 0) break;
        stray += n;
    }

    std::vector<RateResult> results;
    int sent = 0;
    bool lost = false;
    for (int rate : kRates) {
        if (a.rate && rate != a.rate) continue;
        RateResult r;
        r.rate = rate;
        settings.baud_rate = static_cast<std::uint32_t>(rate);
        if (!line->SetLine(settings) || !line->GetLine(&back) || !(back == settings)) {
            Field((std::to_string(rate) + " bps:").c_str(), "refused by the port");
            continue;
        }
        line->Purge(true, false);
        int tries = kTriesPerRate;
        for (int i = 0; i < tries; ++i) {
            const platform::Micros start = clock.Now();
            if (line->WriteSome(&kProbeByte, 1, start + kAnswerWait) != 1) {
                lost = true;
                break;
            }
            ++r.sent;
            ++sent;
            // Wait for the answer; another byte is noted and the wait goes on.
            for (const platform::Micros until = start + kAnswerWait;;) {
                std::uint8_t b = 0;
                const int n = line->ReadSome(&b, 1, until);
                if (n < 0) lost = true;
                if (n <= 0) break;
                if (b == kProbeByte) {
                    if (r.round_trips.empty()) tries = i + 1 + kMoreWhenAnswered;
                    r.round_trips.push_back(clock.Now() - start);
                    break;
                }
                r.others.push_back(b);
            }
            if (lost) break;
        }
        std::string what;
        if (!r.round_trips.empty()) {
            const auto [lo, hi] = std::minmax_element(r.round_trips.begin(), r.round_trips.end());
            platform::Micros sum = 0;
            for (platform::Micros t : r.round_trips) sum += t;
            what = "answered " + std::to_string(r.round_trips.size()) + " of " + std::to_string(r.sent) +
                   ", round trip " + Ms(sum / static_cast<platform::Micros>(r.round_trips.size())) + " (" + Ms(*lo) +
                   " to " + Ms(*hi) + ")";
        } else {
            what = "no answer to " + std::to_string(r.sent) + " x 0x00";
        }
        if (!r.others.empty()) {
            what += "; other bytes came back:";
            char buf[8];
            for (std::uint8_t b : r.others) {
                std::snprintf(buf, sizeof buf, " %02X", b);
                what += buf;
            }
        }
        Field((std::to_string(rate) + " bps:").c_str(), what);
        std::fflush(stdout);
        results.push_back(r);
        if (!r.round_trips.empty() || lost) break;
    }
    line.reset();

    if (stray > 0) Field("note:", std::to_string(stray) + " bytes were waiting on the line when it opened (dropped)");
    Field("sent:", std::to_string(sent) + " bytes, each 0x00; no break, no command");
    const auto answered =
        std::find_if(results.begin(), results.end(), [](const RateResult& r) { return !r.round_trips.empty(); });
    if (answered != results.end()) {
        platform::Micros sum = 0;
        for (platform::Micros t : answered->round_trips) sum += t;
        verdict("the amplifier answers at " + std::to_string(answered->rate) + " bps, round trip " +
                              Ms(sum / static_cast<platform::Micros>(answered->round_trips.size())));
        return trace.ExitStatus(kExitOk);
    }
    if (lost) {
        verdict("the line was lost during the probe (the device or the connection went away)");
        return trace.ExitStatus(kExitNoAnswer);
    }
    bool others = false;
    for (const RateResult& r : results) others = others || !r.others.empty();
    std::string rates;
    for (const RateResult& r : results)
        rates += (rates.empty() ? "" : r.rate == results.back().rate ? " or " : ", ") + std::to_string(r.rate);
    verdict("no answer at " + rates + " bps");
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
    if (device.starts_with("/dev/ttyUSB") || device.starts_with("/dev/ttyACM"))
        std::printf("  - Is it the right adapter? 'ampflash ports' lists them with their serial numbers.\n");
    if (a.rate) std::printf("  - Try without --rate: then every rate the tool offers is tried.\n");
    return trace.ExitStatus(kExitNoAnswer);
}

}  // namespace cli
