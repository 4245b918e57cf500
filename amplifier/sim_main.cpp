// ampflash-sim: the simulated amplifier as a program, on the real clock.
//
//   ampflash-sim --listen 127.0.0.1:PORT [options]   RFC 2217 server (PORT 0: any free port)
//   ampflash-sim --pty [options]                     on a pseudo-terminal (data only, no break)
//
// Options: --dump DIR, --fault SPEC (repeatable), --seed N, --time NAME=MS,
// --log FILE; with --listen, --tls-cert FILE --tls-key FILE [--tls-client-ca
// FILE] to serve RFC 2217 over TLS; --help, --version.
// Runs until SIGINT or SIGTERM; with --dump it writes the flash images after
// every completed section and on the way out.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "amplifier/amplifier.h"
#include "amplifier/flash_dump.h"
#include "amplifier/pty_line.h"
#include "amplifier/rfc2217_server.h"
#include "amplifier/timing_option.h"

namespace {

constexpr char kUsage[] =
    "usage: ampflash-sim --listen HOST:PORT | --pty  [--dump DIR] [--fault SPEC ...] [--seed N] [--time NAME=MS ...]\n"
    "                    [--log FILE] [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]]\n"
    "       ampflash-sim --help | --version\n"
    "  --listen HOST:PORT  serve RFC 2217 on that IPv4 address (PORT 0: any free port)\n"
    "  --pty               serve on a new pseudo-terminal (data only: no break reaches the amplifier)\n"
    "  --dump DIR          write display.bin, control.bin, decoder.bin after each section and on exit\n"
    "  --fault SPEC        inject a fault, e.g. silent:display:bitrate, wrong:control:checksum:3, drop:decoder:10,\n"
    "                      weak:display:5=40, framing:control:100, fwe-low:display (every kind: ampflash-sim(1))\n"
    "  --seed N            seed of the garbage on rate mismatches and of the contents of flash and RAM at power-up\n"
    "  --time NAME=MS      erase, decoder-erase, firmware-start, watchdog, decoder-idle, break-reset, boot-start\n"
    "  --log FILE          write every byte each way, every line event of the host and every happening\n"
    "                      inside the amplifier to FILE, one a line, with seconds since the start; and the\n"
    "                      CPU's last instructions when its program stops, replies wrongly or is reset\n"
    "  --tls-cert FILE     with --listen: serve RFC 2217 over TLS (rfc2217s://) with this certificate (PEM)\n"
    "  --tls-key FILE      ... and its private key (PEM, no pass phrase)\n"
    "  --tls-client-ca FILE  ... and serve only clients with a certificate this CA signed\n"
    "The manual: ampflash-sim(1).\n";

int g_wake_write = -1;

void OnSignal(int) {
    const char c = 0;
    if (write(g_wake_write, &c, 1) < 0) {
    }
}

bool ParseNumber(const std::string& s, long long* out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && p == s.data() + s.size() && *out >= 0;
}

int Usage(const std::string& why) {
    if (!why.empty()) std::fprintf(stderr, "ampflash-sim: %s\n", why.c_str());
    std::fputs(kUsage, stderr);
    return 2;
}

// Asked for anywhere, help and the version answer and nothing runs.
std::optional<int> HelpOrVersion(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("ampflash-sim %s\n", AMPFLASH_VERSION);
            return 0;
        }
    }
    return std::nullopt;
}

struct Options {
    amplifier::Config config;
    std::string listen;
    std::string dump_dir;
    std::string log_path;
    std::string tls_cert, tls_key, tls_client_ca;
    bool pty = false;
};

// The command line into `o`; the usage error's exit status when it is wrong.
std::optional<int> ParseOptions(int argc, char** argv, Options* o) {
    o->config.transcript_limit = 0;  // a server runs for long; nobody reads it
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string* out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--listen" && value(&o->listen)) continue;
        if (arg == "--dump" && value(&o->dump_dir)) continue;
        if (arg == "--log" && value(&o->log_path)) continue;
        if (arg == "--tls-cert" && value(&o->tls_cert)) continue;
        if (arg == "--tls-key" && value(&o->tls_key)) continue;
        if (arg == "--tls-client-ca" && value(&o->tls_client_ca)) continue;
        if (arg == "--pty") {
            o->pty = true;
            continue;
        }
        if (arg == "--fault" && value(&v)) {
            std::string error;
            auto f = amplifier::ParseFault(v, &error);
            if (!f) return Usage(error);
            o->config.faults.push_back(*f);
            continue;
        }
        if (arg == "--seed" && value(&v)) {
            long long seed = 0;
            if (!ParseNumber(v, &seed)) return Usage("bad seed: " + v);
            o->config.seed = static_cast<std::uint64_t>(seed);
            continue;
        }
        if (arg == "--time" && value(&v)) {
            if (!amplifier::ParseTimeSetting(v, &o->config.timing)) return Usage("bad time: " + v);
            continue;
        }
        return Usage("unknown or incomplete argument: " + arg);
    }
    if (o->pty == !o->listen.empty()) return Usage("give exactly one of --listen and --pty");
    if (o->tls_cert.empty() != o->tls_key.empty()) return Usage("--tls-cert and --tls-key go together");
    if (!o->tls_client_ca.empty() && o->tls_cert.empty())
        return Usage("--tls-client-ca needs --tls-cert and --tls-key");
    if (o->pty && !o->tls_cert.empty()) return Usage("TLS is served with --listen, not on a pseudo-terminal");
    return std::nullopt;
}

// SIGINT and SIGTERM end the serving: they wake the returned descriptor
// (-1 when the pipe could not be made).
int WakeOnStopSignals() {
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    g_wake_write = wake[1];
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return wake[0];
}

// The log file with its heading; false, having said why, when it cannot be
// written.
bool OpenLog(const std::string& path, std::FILE** log) {
    *log = std::fopen(path.c_str(), "w");
    if (!*log) {
        std::fprintf(stderr, "ampflash-sim: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::fputs("# ampflash-sim log: seconds since the start; host>amp and amp>host bytes with the CPU that took\n"
               "# or sent them and the sender's rate; the host's line actions; happenings inside the amplifier\n",
               *log);
    std::fflush(*log);
    return true;
}

// Every line record and program event of `amp` into `log`, timed from `start`.
void LogAmplifier(amplifier::Amplifier& amp, std::FILE* log, platform::Micros start) {
    amp.OnRecord([log, start](const amplifier::LineRecord& r) {
        amplifier::LineRecord shown = r;
        shown.time -= start;
        std::fprintf(log, "%s\n", amplifier::Describe(shown).c_str());
        // Bytes come thick and fast; everything else is worth having on
        // disk at once, should the simulator be killed.
        if (r.kind != amplifier::LineRecord::Kind::kToAmp && r.kind != amplifier::LineRecord::Kind::kToHost)
            std::fflush(log);
    });
    amp.OnProgramEvent([log, start](const amplifier::ProgramEvent& e) {
        amplifier::ProgramEvent shown = e;
        shown.time -= start;
        std::fprintf(log, "%s\n", amplifier::Describe(shown).c_str());
        std::fflush(log);
    });
}

// Serves `amp` on a new pseudo-terminal until `wake` is readable; the exit
// status.
int ServePty(amplifier::Amplifier& amp, int wake) {
    amplifier::PtyLine line(amp);
    std::string path;
    std::string error;
    if (!line.Open(&path, &error)) {
        std::fprintf(stderr, "ampflash-sim: %s\n", error.c_str());
        return 1;
    }
    std::printf("ampflash-sim: pseudo-terminal %s\n", path.c_str());
    std::fflush(stdout);
    line.Run(wake);
    return 0;
}

// Serves `amp` as an RFC 2217 server (over TLS when asked) until `wake` is
// readable; the exit status.
int ServeRfc2217(const Options& o, amplifier::Amplifier& amp, int wake) {
    const std::size_t colon = o.listen.rfind(':');
    long long port = 0;
    if (colon == std::string::npos || !ParseNumber(o.listen.substr(colon + 1), &port) || port > 65535)
        return Usage("--listen takes HOST:PORT");
    const std::string host = o.listen.substr(0, colon);
    amplifier::Rfc2217Server server(amp);
    std::string error;
    if (!o.tls_cert.empty() && !server.ServeTls(o.tls_cert, o.tls_key, o.tls_client_ca, &error)) {
        std::fprintf(stderr, "ampflash-sim: %s\n", error.c_str());
        return 1;
    }
    if (!server.Listen(host, static_cast<std::uint16_t>(port), &error)) {
        std::fprintf(stderr, "ampflash-sim: %s\n", error.c_str());
        return 1;
    }
    std::printf("ampflash-sim: listening on %s:%u (%s)\n", host.c_str(), server.port(),
                o.tls_cert.empty()                ? "RFC 2217"
                : o.tls_client_ca.empty() ? "RFC 2217 over TLS"
                                                : "RFC 2217 over TLS, client certificates demanded");
    std::fflush(stdout);
    server.Run(wake);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (const std::optional<int> exit = HelpOrVersion(argc, argv)) return *exit;
    Options o;
    if (const std::optional<int> exit = ParseOptions(argc, argv, &o)) return *exit;

    if (!o.dump_dir.empty() && mkdir(o.dump_dir.c_str(), 0777) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "ampflash-sim: cannot create %s: %s\n", o.dump_dir.c_str(), std::strerror(errno));
        return 1;
    }
    const int wake = WakeOnStopSignals();
    if (wake < 0) return 1;
    std::FILE* log = nullptr;
    if (!o.log_path.empty() && !OpenLog(o.log_path, &log)) return 1;

    const platform::Micros start = platform::clock().Now();
    amplifier::Amplifier amp(o.config, start);
    if (log) LogAmplifier(amp, log, start);
    auto dump = [&] {
        std::string error;
        if (!o.dump_dir.empty() && !amplifier::DumpFlash(amp, o.dump_dir, &error))
            std::fprintf(stderr, "ampflash-sim: %s\n", error.c_str());
    };
    amp.OnSectionEnd([&](amplifier::Target) { dump(); });

    if (const int exit = o.pty ? ServePty(amp, wake) : ServeRfc2217(o, amp, wake); exit != 0) return exit;
    dump();
    if (log) std::fclose(log);
    return 0;
}
