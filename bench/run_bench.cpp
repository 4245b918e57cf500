// ampflash-bench: the wall time of a whole update run against the line-time
// model of the same run, and the tool's CPU time per MiB sent.
//
//   ampflash-bench [--sim PATH] [--rates 57600,38400,19200,9600] [--kib D,C,X]
//                  [--time NAME=MS ...] [--detail] [--units N]
//                  [--windows EXE --wine-prefix DIR | --no-windows WHY]
//
// For each rate it starts PATH (build/ampflash-sim) as an RFC 2217 server on
// 127.0.0.1, which paces the bytes at the line rate both ways, and runs START
// of the real main window (offscreen Qt) with COM1 pointed at it: all three
// targets, sections of D, C and X KiB. The model counts every byte on the
// wire at 10 bits and adds the waits the system itself mandates (the closing
// 10-byte read of every port opening, the break sequence, the two pauses) and
// the amplifier's own times as configured (erase, decoder erase, reply
// delays; --time passes changes on to the simulator). The phases are told
// apart by the status line each step tells the run; "blocks" is the block transfer of
// the three sections. It prints figures; it asserts nothing beyond checking
// that the amplifier's dumped flash holds the sections.
//
// With --units N it starts N simulators instead and runs `ampflash write`
// on all of them at once (at the first rate of --rates): each unit's wall
// time, from its JSON lines, against the same model, and the CPU time of
// ampflash and its unit processes together against the wall time.
//
// Then the same run at 57600 bps over TLS (rfc2217s://, the simulator with a
// certificate from a CA the bench makes with openssl) beside plain RFC 2217:
// the whole-run ratio of each, and the tool's CPU per block.
//
// Last, the command lines through `ampflash-sim --pty` (CONTROL and DECODER
// at 57600): Linux's ampflash and, given --windows EXE --wine-prefix DIR
// (tools/bench.sh makes the prefix), ampflash.exe under Wine on COM3; each
// one's wall time against the model, its start-up (--version) apart.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "amplifier/amplifier.h"
#include "amplifier/timing_option.h"
#include "app/restart_guard.h"
#include "app/Unit1.h"
#include "bench/program_figures.h"
#include "cli/render/json_events.h"
#include "platform/win32/ui_hooks.h"
#include "protocol/write_programs.h"
#include "updatefile/builder/update_file_builder.h"

namespace {

using amplifier::Micros;
using Bytes = std::vector<std::uint8_t>;

constexpr Micros kMs = 1000;

// What the tool itself waits, whatever the far end does.
constexpr Micros kOpenScratchRead = 250 * kMs;  // 10-byte read on a silent line: 5 * 10 + 200 ms
constexpr Micros kBreakSequence = (250 + 250 + 1000 + 600) * kMs;
constexpr Micros kPauseBeforeControl = 16 * 500 * kMs;
constexpr Micros kPauseBeforeDecoder = 10 * 500 * kMs;
constexpr std::size_t kBlock = 32;
// Blocks the write program's figures are taken over, at each rate.
constexpr std::size_t kFigureBlocks = 2048;
constexpr std::size_t kWriteCont = 10, kWriteFlash = 11, kNameReply = 5, kDecoderErased = 3;

Micros WallNow() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Micros CpuNow() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<Micros>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

// ---- The line-time model ----

struct Step {
    std::string status;  // the status line while it runs
    Micros time = 0;
    std::uint64_t bytes_sent = 0;  // by the tool
};

class Model {
public:
    // `block_reply`: the write program's time from a block's last byte to its
    // reply, as the simulated CPU runs it at this rate.
    Model(std::uint32_t rate, const amplifier::Timing& t, Micros block_reply)
        : r_(rate), b_(std::min<std::uint32_t>(rate, 19200)), t_(t), block_reply_(block_reply) {}

    std::vector<Step> Run(std::size_t display, std::size_t control, std::size_t decoder) {
        steps_.clear();
        // DISPLAY: boot mode through the break.
        Add("Adjusting baud rate ...", kOpenScratchRead + kBreakSequence + Exchange(b_, 1, t_.boot_reply, 1), 1);
        Erase();
        Upload();
        Blocks("Loading DISPLAY Program ...", display, block_reply_);
        Add("Plese wait 8 second ...", kPauseBeforeControl, 0);
        ControlAndDecoder(control, decoder);
        return steps_;
    }

    // The run with DISPLAY left out (--only control,decoder): no break, and
    // no pause before CONTROL.
    std::vector<Step> RunWithoutDisplay(std::size_t control, std::size_t decoder) {
        steps_.clear();
        ControlAndDecoder(control, decoder);
        return steps_;
    }

private:
    void ControlAndDecoder(std::size_t control, std::size_t decoder) {
        // CONTROL: through the DISPLAY firmware to the CONTROL boot ROM.
        Add("Adjusting baud rate ...", kOpenScratchRead + Exchange(r_, 1, t_.firmware_reply, 1), 1);
        Add("Negociating to DISPLAY CPU ...", Exchange(r_, kWriteCont, t_.firmware_reply, kNameReply), kWriteCont);
        Add("Adjusting baud rate ...", kOpenScratchRead + Exchange(b_, 1, t_.boot_reply, 1), 1);
        Erase();
        Upload();
        Blocks("Loading CONTROL Program ...", control, block_reply_);
        Add("Plese wait 5 second ...", kPauseBeforeDecoder, 0);
        // DECODER: through both firmwares.
        Add("Adjusting baud rate ...", kOpenScratchRead + Exchange(r_, 1, t_.firmware_reply, 1), 1);
        Add("Negociating to DISPLAY CPU ...", Exchange(r_, kWriteFlash, t_.firmware_reply, kNameReply), kWriteFlash);
        Add("Adjusting baud rate ...", kOpenScratchRead + Exchange(r_, 1, t_.firmware_reply, 1), 1);
        Add("Negociating to CONTROL CPU ...", Exchange(r_, kWriteFlash, t_.firmware_reply, kNameReply), kWriteFlash);
        // The data transfer's port opening shows under the step before it.
        Add("Erasing 8MB flash memory ...", t_.decoder_erase + Burst(r_, kDecoderErased) + kOpenScratchRead, 0);
        Blocks("Loading DECODER Program ...", decoder, t_.decoder_block_program);
    }

    static Micros Burst(std::uint32_t rate, std::size_t n) { return n ? amplifier::ByteEnd(0, n - 1, rate) : 0; }
    // n bytes out, the far end's delay, m bytes back.
    static Micros Exchange(std::uint32_t rate, std::size_t n, Micros delay, std::size_t m) {
        return Burst(rate, n) + delay + Burst(rate, m);
    }
    void Add(const std::string& status, Micros t, std::uint64_t sent) { steps_.push_back({status, t, sent}); }

    void Erase() { Add("Erasing flash memory ...", Exchange(b_, 1, t_.flash_erase, 1), 1); }

    // At the boot rate: the size and the blocks of the image. The boot ROM
    // echoes each byte boot_reply after it has it and reads the next once the
    // echo has left, so a block of n bytes back to back costs a byte time and
    // n times (boot_reply + a byte time). Then 0xAA, and the opening of the
    // port at the full rate that follows.
    void Upload() {
        const std::size_t size = r_ > 19200 ? kHighRateWriteProgramSize : kLowRateWriteProgramSize;
        const std::size_t block = size / 10;
        const Micros byte = Burst(b_, 1), echo = t_.boot_reply + byte;
        Micros t = byte + 2 * echo;
        for (std::size_t sent = 0; sent < size; sent += block)
            t += byte + static_cast<Micros>(std::min(block, size - sent)) * echo;
        t += byte + kOpenScratchRead;
        Add("Loading flash write program ...", t, 2 + size);
    }

    // ceil(size / 32) blocks and the all-0xFF one, each answered by one byte.
    void Blocks(const std::string& status, std::size_t size, Micros reply_delay) {
        const std::size_t blocks = (size + kBlock - 1) / kBlock + 1;
        Add(status, static_cast<Micros>(blocks) * Exchange(r_, kBlock, reply_delay, 1), blocks * kBlock);
    }

    std::uint32_t r_, b_;
    amplifier::Timing t_;
    Micros block_reply_;
    std::vector<Step> steps_;
};

// ---- Child processes ----

// Starts argv[0] with `argv`, its standard output on a pipe: the child's pid
// in *pid, the pipe's read end in *out. False if the pipe could not be made.
bool Spawn(std::vector<std::string> argv, pid_t* pid, int* out) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    *pid = fork();
    if (*pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    close(fds[1]);
    *out = fds[0];
    return true;
}

// Waits for `pid` (through signals), its status in *status if not null;
// returns its CPU time, with that of the children it waited for.
Micros Reap(pid_t pid, int* status) {
    rusage usage{};
    while (wait4(pid, status, 0, &usage) < 0 && errno == EINTR) {
    }
    return static_cast<Micros>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000 +
           usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
}

// Runs a command to its end, its output read and dropped; its CPU time.
Micros CommandCpu(std::vector<std::string> argv, int* status) {
    pid_t pid = -1;
    int out = -1;
    if (!Spawn(std::move(argv), &pid, &out)) return 0;
    char buf[65536];
    for (ssize_t n; (n = read(out, buf, sizeof buf)) != 0;)
        if (n < 0 && errno != EINTR) break;
    close(out);
    return Reap(pid, status);
}

// ---- The simulated amplifier as a child process ----

class Simulator {
public:
    Simulator(const std::string& program, const std::vector<std::string>& args) {
        std::vector<std::string> a = {program};
        a.insert(a.end(), args.begin(), args.end());
        int out = -1;
        if (!Spawn(a, &pid_, &out)) return;
        std::string line;
        pollfd p{out, POLLIN, 0};
        while (poll(&p, 1, 5000) == 1) {
            char c;
            if (read(out, &c, 1) != 1 || c == '\n') break;
            line += c;
        }
        close(out);
        const std::string key = "listening on 127.0.0.1:";
        const std::size_t at = line.find(key);
        if (at != std::string::npos) port_ = std::atoi(line.c_str() + at + key.size());
        const std::size_t pty_at = line.find(kPtyKey);
        if (pty_at != std::string::npos) pty_ = line.substr(pty_at + std::string(kPtyKey).size());
    }
    ~Simulator() { Stop(); }
    int port() const { return port_; }
    // With --pty: the pseudo-terminal's path; empty otherwise.
    const std::string& pty() const { return pty_; }
    // SIGTERM, then waits: the simulator writes its dump on the way out.
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        cpu_ = Reap(pid_, nullptr);
        pid_ = -1;
    }
    // Its CPU time, once stopped.
    Micros cpu() const { return cpu_; }

private:
    static constexpr const char* kPtyKey = "pseudo-terminal ";
    pid_t pid_ = -1;
    int port_ = 0;
    std::string pty_;
    Micros cpu_ = 0;
};

// ---- One measured run ----

struct Phase {
    std::string status;
    Micros wall = 0, cpu = 0;
};

struct Measured {
    std::vector<Phase> phases;
    Micros wall = 0, cpu = 0;
    int error_boxes = 0;
};

Bytes Section(std::size_t n, unsigned salt) {
    // Every byte value occurs, 0xFF too (doubled on an RFC 2217 line).
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 167 + (i >> 8) * 29 + salt);
    return b;
}

bool DumpHolds(const std::filesystem::path& p, const Bytes& section) {
    std::ifstream f(p, std::ios::binary);
    const Bytes flash((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return flash.size() >= section.size() && std::equal(section.begin(), section.end(), flash.begin()) &&
           std::all_of(flash.begin() + static_cast<std::ptrdiff_t>(section.size()), flash.end(),
                       [](std::uint8_t v) { return v == 0xFF; });
}

Measured RunOnce(TForm1* form, std::uint32_t rate) {
    TRadioButton* radio = rate == 57600   ? form->Radio57600
                          : rate == 38400 ? form->Radio38400
                          : rate == 19200 ? form->Radio19200
                                          : form->Radio9600;
    radio->Checked = true;
    form->CheckBox1->Checked = true;
    form->CheckBox2->Checked = true;
    form->CheckBox3->Checked = true;

    Measured m;
    std::string status;
    Micros since_wall = 0, since_cpu = 0;
    // Phases from the first step on (START's own first repaint still shows
    // the status of before).
    auto mark = [&](const std::string& now_status) {
        const Micros w = WallNow(), c = CpuNow();
        if (status.empty() && now_status != "Adjusting baud rate ...") return;
        if (!status.empty()) m.phases.push_back({status, w - since_wall, c - since_cpu});
        status = now_status;
        since_wall = w;
        since_cpu = c;
    };
    // Told by the run: each step's status, and the line that sums it up.
    struct Marks final : app::RunListener {
        std::function<void(const std::string&)> mark;
        void StepShown(const app::RunReport&, const char* s) override { mark(s); }
        void RunEnded(const app::RunReport&, const char* s) override { mark(s); }
    } marks;
    marks.mark = [&](const std::string& s) {
        if (s != status) mark(s);
    };
    form->Run.SetListener(&marks);
    platform::SetMessageBoxTestHandler([&](const platform::MessageBoxCall& call) {
        if (call.text != "Firmware update completed !") {
            ++m.error_boxes;
            std::fprintf(stderr, "bench: box \"%s\" (%s)\n", call.text.c_str(), call.caption.c_str());
        }
        return IDOK;
    });
    const Micros w0 = WallNow(), c0 = CpuNow();
    form->Button6Click(form->Button6);
    m.wall = WallNow() - w0;
    m.cpu = CpuNow() - c0;
    form->Run.SetListener(nullptr);
    platform::SetMessageBoxTestHandler({});
    // As QUIT does: the port the run left open goes before the server does.
    if (form->CommOpen == 1) delete Comm;
    form->CommOpen = 0;
    return m;
}

std::vector<std::string> Split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(item);
    return out;
}

bool IsBlocks(const std::string& status) {
    return status == "Loading DISPLAY Program ..." || status == "Loading CONTROL Program ..." ||
           status == "Loading DECODER Program ...";
}

double Mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// ---- Many units at once ----

// Everything a child writes to `fd`, to its end.
std::string ReadToEnd(int fd) {
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// Each unit's times, read from the events of a run on many units.
struct UnitTimes {
    // The time from its START to the completion box (its wait for the
    // restart, if any, begins there; its run-end follows it), and whether it
    // completed.
    std::map<std::string, std::pair<double, bool>> ends;
    // Its steps as its status line changed: status, start time.
    std::map<std::string, std::vector<std::pair<std::string, double>>> phases;
};

UnitTimes ReadUnitTimes(const std::string& text) {
    UnitTimes u;
    std::map<std::string, double> waits;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        cli::JsonEvent e;
        if (!cli::ReadJsonLine(line, &e).empty()) continue;
        const double t = static_cast<double>(e.time) / 1e6;
        if (e.kind == cli::EventKind::kWait) waits[e.unit] = t;
        if (e.kind == cli::EventKind::kRunEnd) {
            const double end = waits.count(e.unit) ? waits[e.unit] : t;
            u.ends[e.unit] = {end, e.run_end.completed};
            u.phases[e.unit].emplace_back("", end);
        }
        if (e.kind == cli::EventKind::kStep) {
            auto& p = u.phases[e.unit];
            if (p.empty() || p.back().first != e.step.status) p.emplace_back(e.step.status, t);
        }
    }
    return u;
}

// One unit's steps against the model's.
void PrintUnitSteps(const std::vector<std::pair<std::string, double>>& p, const std::vector<Step>& steps) {
    for (std::size_t i = 0; i + 1 < p.size() || i < steps.size(); ++i) {
        const double wall_ms = i + 1 < p.size() ? (p[i + 1].second - p[i].second) * 1e3 : 0;
        const double model_ms = i < steps.size() ? steps[i].time / 1e3 : 0;
        std::printf("    %-34s %10.1f ms  model %10.1f ms  %+8.1f ms\n", i < p.size() ? p[i].first.c_str() : "-",
                    wall_ms, model_ms, wall_ms - model_ms);
    }
}

// `ampflash write` on N simulators at once: each unit's wall time against the
// model, the tool's CPU. Returns the number of units whose flash is wrong or
// that did not complete.
int UnitsBench(const std::string& sim, const std::string& ampflash, const std::filesystem::path& work,
               const std::string& file, int units, std::uint32_t rate, const std::vector<std::string>& times,
               const std::vector<Step>& steps, const Bytes& display, const Bytes& control, const Bytes& decoder,
               bool detail) {
    Micros model_total = 0;
    for (const Step& s : steps) model_total += s.time;
    std::vector<std::unique_ptr<Simulator>> sims;
    std::vector<std::string> ports;
    // --report: one unit runs as many do, with its report.
    std::vector<std::string> args = {ampflash, "write", file, "--rate", std::to_string(rate), "--json",
                                     "--no-wait", "--report", (work / "report.json").string()};
    for (int i = 0; i < units; ++i) {
        const std::filesystem::path dump = work / ("unit-" + std::to_string(i + 1));
        std::filesystem::create_directories(dump);
        std::vector<std::string> a = {"--listen", "127.0.0.1:0", "--dump", dump.string()};
        for (const std::string& t : times) a.insert(a.end(), {"--time", t});
        sims.push_back(std::make_unique<Simulator>(sim, a));
        if (sims.back()->port() == 0) {
            std::fprintf(stderr, "bench: %s did not start\n", sim.c_str());
            return units;
        }
        ports.push_back("rfc2217://127.0.0.1:" + std::to_string(sims.back()->port()));
        args.insert(args.end(), {"--port", ports.back()});
    }
    double load[1] = {0};
    getloadavg(load, 1);
    const Micros w0 = WallNow();
    pid_t pid = -1;
    int out = -1;
    if (!Spawn(args, &pid, &out)) return units;
    const std::string text = ReadToEnd(out);
    close(out);
    int status = 0;
    // The CPU time of ampflash includes the unit processes it waited for.
    const Micros cpu = Reap(pid, &status);
    const Micros wall = WallNow() - w0;
    Micros sims_cpu = 0;
    for (auto& s : sims) {
        s->Stop();
        sims_cpu += s->cpu();
    }

    UnitTimes times_of = ReadUnitTimes(text);
    std::printf("%d unit%s at %u at once, ampflash-sim over RFC 2217 each; load %.2f at the start\n", units,
                units == 1 ? "" : "s", rate, load[0]);
    std::printf("%5s  %-27s %9s %9s %8s  %s\n", "unit", "port", "wall s", "model s", "ratio", "flash");
    int bad = 0;
    double worst = 0;
    for (int i = 0; i < units; ++i) {
        const std::string& name = ports[static_cast<std::size_t>(i)];
        const std::filesystem::path dump = work / ("unit-" + std::to_string(i + 1));
        const auto it = times_of.ends.find(name);
        const bool completed = it != times_of.ends.end() && it->second.second;
        const bool flash_ok = completed && DumpHolds(dump / "display.bin", display) &&
                              DumpHolds(dump / "control.bin", control) && DumpHolds(dump / "decoder.bin", decoder);
        bad += !flash_ok;
        const double unit_wall = it != times_of.ends.end() ? it->second.first : 0;
        const double ratio = unit_wall / (model_total / 1e6);
        worst = std::max(worst, std::abs(ratio - 1));
        std::printf("%5d  %-27s %9.3f %9.3f %8.4f  %s\n", i + 1, name.c_str(), unit_wall, model_total / 1e6, ratio,
                    flash_ok ? "ok" : "WRONG");
    }
    if (detail && !ports.empty()) PrintUnitSteps(times_of.phases[ports.front()], steps);
    std::printf("units within %.2f %% of the model (the worst); ampflash exit %d\n", worst * 100,
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    std::printf("tool CPU: %.3f s in %.3f s wall = %.1f %% of one core (ampflash and its %d unit processes), "
                "%.2f %% a unit\n",
                cpu / 1e6, wall / 1e6, 100.0 * double(cpu) / double(wall), units,
                100.0 * double(cpu) / double(wall) / units);
    std::printf("simulators' CPU (not the tool's; the same machine): %.3f s = %.1f %% of one core\n", sims_cpu / 1e6,
                100.0 * double(sims_cpu) / double(wall));
    return bad;
}

}  // namespace

// ---- RFC 2217 over TLS ----

constexpr std::uint32_t kTlsRate = 57600;

// The figures of one run that the TLS comparison needs.
struct Row {
    double ratio = 0;         // wall time against the model, the whole run
    double block_cpu_us = 0;  // the tool's CPU time per block sent
    bool ok = false;          // the flash holds the sections
};

// A throw-away CA and a certificate from it for localhost, in `dir`.
bool MakeCertificates(const std::filesystem::path& dir) {
    const std::string d = dir.string();
    const std::string script =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 1 "
        "-subj '/CN=bench CA' && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
        "-subj /CN=localhost && "
        "printf 'subjectAltName=DNS:localhost\\n' > server.ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 "
        "-extfile server.ext";
    return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
}

namespace {

constexpr char kBenchUsage[] =
    "usage: ampflash-bench [--sim PATH] [--rates R,R,...] [--kib D,C,X] [--time NAME=MS ...] "
    "[--detail] [--units N] [--windows EXE --wine-prefix DIR | --no-windows WHY]\n";

struct Options {
    std::string sim;
    std::vector<std::uint32_t> rates = {57600, 38400, 19200, 9600};
    std::vector<std::size_t> kib = {24, 24, 32};
    std::vector<std::string> times;
    bool detail = false;
    int units = 0;  // 0: one run a rate in this process; else ampflash write on that many units
    amplifier::Timing timing;
    // ampflash.exe under Wine in a prefix of wine_prefix.sh; or why not.
    std::string windows_ampflash, wine_prefix, no_windows_why;
};

// The command line into `o`; the exit status when it is wrong.
std::optional<int> ParseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--sim" && has_value) {
            o->sim = argv[++i];
        } else if (a == "--rates" && has_value) {
            o->rates.clear();
            for (const std::string& r : Split(argv[++i])) o->rates.push_back(static_cast<std::uint32_t>(std::stoul(r)));
        } else if (a == "--kib" && has_value) {
            o->kib.clear();
            for (const std::string& k : Split(argv[++i])) o->kib.push_back(std::stoul(k));
        } else if (a == "--time" && has_value) {
            o->times.push_back(argv[++i]);
        } else if (a == "--windows" && has_value) {
            o->windows_ampflash = argv[++i];
        } else if (a == "--wine-prefix" && has_value) {
            o->wine_prefix = argv[++i];
        } else if (a == "--no-windows" && has_value) {
            o->no_windows_why = argv[++i];
        } else if (a == "--detail") {
            o->detail = true;
        } else if (a == "--units" && has_value) {
            o->units = std::atoi(argv[++i]);
            if (o->units < 1) {
                std::fprintf(stderr, "bench: --units takes a number of units, 1 or more\n");
                return 2;
            }
        } else {
            std::fputs(kBenchUsage, stderr);
            return 2;
        }
    }
    if (o->windows_ampflash.empty() != o->wine_prefix.empty()) {
        std::fprintf(stderr, "bench: --windows and --wine-prefix go together\n");
        return 2;
    }
    if (o->units > 0) o->rates.resize(1);  // all units at one rate: the first
    for (const std::string& t : o->times)
        if (!amplifier::ParseTimeSetting(t, &o->timing)) {
            std::fprintf(stderr, "bench: --time %s: unknown\n", t.c_str());
            return 2;
        }
    if (o->kib.size() != 3 || o->rates.empty()) {
        std::fprintf(stderr, "bench: --kib takes three sizes, --rates at least one rate\n");
        return 2;
    }
    for (std::uint32_t r : o->rates)
        if (r != 57600 && r != 38400 && r != 19200 && r != 9600) {
            std::fprintf(stderr, "bench: rate %u is not one the window offers\n", r);
            return 2;
        }
    return std::nullopt;
}

// The three sections and the update file that holds them.
struct BenchFile {
    Bytes display, control, decoder;
    std::string path;
};

// The update file of `kib` KiB sections in `work`; nothing, having said why,
// when it cannot be written.
std::optional<BenchFile> MakeBenchFile(const std::filesystem::path& work, const std::vector<std::size_t>& kib) {
    BenchFile f;
    f.display = Section(kib[0] * 1024, 11);
    f.control = Section(kib[1] * 1024, 73);
    f.decoder = Section(kib[2] * 1024, 151);
    updatefile::UpdateFileBuilder builder;
    builder.ForFileType(1).Title("BENCH").Display(f.display).Control(f.control).Decoder(f.decoder);
    f.path = (work / "BENCH.BIN").string();
    if (const std::string e = builder.Save(f.path); !e.empty()) {
        std::fprintf(stderr, "bench: %s\n", e.c_str());
        return std::nullopt;
    }
    return f;
}

// The main window, shown, with `file` chosen by FILE SELECT; null, having
// said so, when the window refuses the file.
TForm1* OpenInWindow(const std::string& file) {
    auto* form = new TForm1(Application);
    Form1 = form;
    Application->MainForm = form;
    form->Show();
    TOpenDialog::SetExecuteHook([&](TOpenDialog& d) {
        d.FileName = file;
        return true;
    });
    form->Button5Click(form->Button5);
    TOpenDialog::SetExecuteHook({});
    if (form->FileType != 1) {
        std::fprintf(stderr, "bench: the update file was refused\n");
        return nullptr;
    }
    return form;
}

// The write program on the simulated CPU: its reply time at each rate (for
// the model, into `block_reply`) and the emulator's speed, printed. False
// when it missed a block.
bool MeasureWriteProgram(const Options& o, std::map<std::uint32_t, Micros>* block_reply) {
    amplifier::Config sim_config;
    sim_config.timing = o.timing;
    std::printf("write program on the simulated CPU (%zu blocks a rate, stop and wait):\n", kFigureBlocks);
    std::printf("%6s %22s %12s %12s %12s %16s %14s\n", "rate", "block reply us", "emulated s", "busy s",
                "host CPU s", "emulated/host", "busy/host");
    for (std::uint32_t rate : o.rates) {
        const bench::ProgramFigures f = bench::MeasureWriteProgram(rate, kFigureBlocks, sim_config);
        if (!f.replies_ok) {
            std::fprintf(stderr, "bench: the write program did not answer every block at %u\n", rate);
            return false;
        }
        (*block_reply)[rate] = static_cast<Micros>(std::lround(f.reply_mean));
        char reply[32];
        std::snprintf(reply, sizeof reply, "%.2f (%lld..%lld)", f.reply_mean, static_cast<long long>(f.reply_min),
                      static_cast<long long>(f.reply_max));
        std::printf("%6u %22s %12.3f %12.3f %12.3f %16.1f %14.2f\n", rate, reply, f.emulated_seconds, f.busy_seconds,
                    f.host_cpu_seconds, f.emulated_seconds / f.host_cpu_seconds, f.busy_seconds / f.host_cpu_seconds);
    }
    std::printf("  emulated/host: the program's time on the line per second of this process's CPU (target at least "
                "50);\n  busy/host: the same for the time it spent executing instructions\n\n");
    return true;
}

// What the model counts, in one line.
void PrintModel(const amplifier::Timing& timing) {
    std::printf("model: 10 bits a byte, the 250 ms closing read of each port opening, the break sequence, the "
                "pauses,\n       flash erase %.3f s, decoder erase %.3f s, firmware reply %.3f ms, block reply as "
                "above (decoder %.3f ms)\n\n",
                timing.flash_erase / 1e6, timing.decoder_erase / 1e6, timing.firmware_reply / 1e3,
                timing.decoder_block_program / 1e3);
}

// The model's figures for a whole run and for its block transfers.
struct ModelTotals {
    Micros total = 0, blocks_time = 0;
    std::uint64_t sent = 0, sent_blocks = 0, blocks = 0;
};

ModelTotals Totals(const std::vector<Step>& steps) {
    ModelTotals t;
    for (const Step& s : steps) {
        t.total += s.time;
        t.sent += s.bytes_sent;
        if (IsBlocks(s.status)) {
            t.blocks_time += s.time;
            t.sent_blocks += s.bytes_sent;
            t.blocks += s.bytes_sent / kBlock;
        }
    }
    return t;
}

// One whole run a rate through ampflash-sim, with the window's own code in
// this process, each printed as a row of the table.
class RateRuns {
public:
    RateRuns(const Options& o, TForm1* form, const BenchFile& file, const std::filesystem::path& work,
             std::map<std::uint32_t, Micros> block_reply, std::string ampflash)
        : o_(o), form_(form), file_(file), work_(work), block_reply_(std::move(block_reply)),
          ampflash_(std::move(ampflash)) {}

    static void PrintHeader() {
        std::printf("%6s %9s %9s %7s | %10s %10s %7s %9s | %9s %11s %14s %10s | %6s %s\n", "rate", "wall s",
                    "model s", "ratio", "blocks s", "model s", "ratio", "+us/blk", "CPU s", "CPU ms/MiB",
                    "blk CPU ms/MiB", "blk core %", "load", "flash");
    }

    // One whole run at `rate`, over TLS when `tls` (rfc2217s://, the
    // server's certificate checked against the bench's own CA): its row
    // printed, its figures returned.
    Row Measure(std::uint32_t rate, bool tls) {
        Row row;
        const std::filesystem::path dump = work_ / ("dump-" + std::to_string(rate) + (tls ? "-tls" : ""));
        std::filesystem::create_directories(dump);
        const std::vector<std::string> args = SimulatorArgs(dump, tls);
        Simulator server(o_.sim, args);
        if (server.port() == 0) {
            std::fprintf(stderr, "bench: %s did not start\n", o_.sim.c_str());
            ++failures_;
            return row;
        }
        const std::string com1 = Address(server, tls);
        setenv("AMPFLASH_COM1", com1.c_str(), 1);
        // A new amplifier: no write program of the last run is waited for.
        app::ForgetDataReceivers();

        // The machine's load: other processes delay every turn of a
        // stop-and-wait exchange.
        double load[1] = {0};
        getloadavg(load, 1);
        const Measured m = RunOnce(form_, rate);
        server.Stop();
        Model model(rate, o_.timing, block_reply_[rate]);
        const std::vector<Step> steps = model.Run(file_.display.size(), file_.control.size(), file_.decoder.size());
        const ModelTotals t = Totals(steps);
        Micros wall_blocks = 0, cpu_blocks = 0;
        for (const Phase& p : m.phases)
            if (IsBlocks(p.status)) {
                wall_blocks += p.wall;
                cpu_blocks += p.cpu;
            }
        const bool flash_ok = m.error_boxes == 0 && DumpHolds(dump / "display.bin", file_.display) &&
                              DumpHolds(dump / "control.bin", file_.control) &&
                              DumpHolds(dump / "decoder.bin", file_.decoder);
        failures_ += !flash_ok;
        row.ratio = double(m.wall) / double(t.total);
        row.block_cpu_us = t.blocks ? double(cpu_blocks) / double(t.blocks) : 0;
        row.ok = flash_ok;
        std::printf("%6u %9.3f %9.3f %7.4f | %10.3f %10.3f %7.4f %9.0f | %9.3f %11.1f %14.1f %10.3f | %6.2f %s%s\n",
                    rate, m.wall / 1e6, t.total / 1e6, row.ratio, wall_blocks / 1e6, t.blocks_time / 1e6,
                    double(wall_blocks) / double(t.blocks_time),
                    double(wall_blocks - t.blocks_time) / double(t.blocks), m.cpu / 1e6, m.cpu / 1e3 / Mib(t.sent),
                    cpu_blocks / 1e3 / Mib(t.sent_blocks), 100.0 * double(cpu_blocks) / double(wall_blocks), load[0],
                    flash_ok ? "ok" : "WRONG", tls ? "  (TLS)" : "");
        if (o_.detail) PrintPhases(steps, m);
        if (rate == o_.rates.front()) CompareCommandLine(rate, args, tls, m.cpu, t.blocks);
        std::fflush(stdout);
        return row;
    }

    int failures() const { return failures_; }
    void Fail() { ++failures_; }

private:
    // A simulator dumping its flash into `dump`, over TLS with the bench's
    // certificate when `tls`.
    std::vector<std::string> SimulatorArgs(const std::filesystem::path& dump, bool tls) const {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--dump", dump.string()};
        for (const std::string& t : o_.times) {
            args.push_back("--time");
            args.push_back(t);
        }
        if (tls) {
            args.insert(args.end(), {"--tls-cert", (work_ / "server.pem").string(), "--tls-key",
                                     (work_ / "server.key").string()});
        }
        return args;
    }

    // The address of a simulator, plain or over TLS.
    std::string Address(const Simulator& s, bool tls) const {
        return tls ? "rfc2217s://localhost:" + std::to_string(s.port()) + "?ca=" + (work_ / "ca.pem").string()
                   : "rfc2217://127.0.0.1:" + std::to_string(s.port());
    }

    // Measured phases against the model's steps, in order.
    static void PrintPhases(const std::vector<Step>& steps, const Measured& m) {
        const std::size_t n = std::max(steps.size(), m.phases.size());
        for (std::size_t i = 0; i < n; ++i) {
            const std::string st = i < steps.size() ? steps[i].status : "-";
            const std::string ph = i < m.phases.size() ? m.phases[i].status : "-";
            const double mw = i < m.phases.size() ? m.phases[i].wall / 1e3 : 0;
            const double mc = i < m.phases.size() ? m.phases[i].cpu / 1e3 : 0;
            const double md = i < steps.size() ? steps[i].time / 1e3 : 0;
            std::printf("    %-34s %10.1f ms  model %10.1f ms  %+8.1f ms  CPU %8.1f ms%s\n", ph.c_str(), mw, md,
                        mw - md, mc, st == ph ? "" : ("  (model: " + st + ")").c_str());
        }
    }

    // The command line on the same run: its CPU a block beside the window
    // code's (`window_cpu`), less what starting and checking the file costs
    // it (as `ampflash check` measures that).
    void CompareCommandLine(std::uint32_t rate, const std::vector<std::string>& args, bool tls, Micros window_cpu,
                            std::uint64_t blocks) {
        // (A copy: the window here still holds the file.)
        const std::string copy = (work_ / "CLI.BIN").string();
        std::filesystem::copy_file(file_.path, copy, std::filesystem::copy_options::overwrite_existing);
        int status = -1;
        const Micros start_cpu = CommandCpu({ampflash_, "check", copy}, &status);
        Simulator cli_server(o_.sim, args);
        const Micros cli_cpu = CommandCpu({ampflash_, "write", copy, "--port", Address(cli_server, tls), "--rate",
                                           std::to_string(rate), "--no-wait"},
                                          &status);
        cli_server.Stop();
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            std::printf("%6s CPU a block, whole run: the window's code %.1f us, ampflash write %.1f us (%.1f us "
                        "less its start and file check, %.3f s)\n",
                        "", double(window_cpu) / double(blocks), double(cli_cpu) / double(blocks),
                        double(cli_cpu - start_cpu) / double(blocks), start_cpu / 1e6);
        } else {
            std::printf("%6s ampflash write did not complete (status %d): no CPU figure\n", "", status);
            ++failures_;
        }
    }

    const Options& o_;
    TForm1* form_;
    const BenchFile& file_;
    const std::filesystem::path work_;
    std::map<std::uint32_t, Micros> block_reply_;
    const std::string ampflash_;
    int failures_ = 0;
};

// The same run over TLS beside plain RFC 2217, at the fastest rate; the
// plain run is measured here unless the table already has it.
void CompareTls(const std::filesystem::path& work, RateRuns& runs, std::optional<Row> plain) {
    if (!MakeCertificates(work)) {
        std::fprintf(stderr, "bench: openssl could not make the certificates; no TLS figures\n");
        runs.Fail();
        return;
    }
    if (!plain) plain = runs.Measure(kTlsRate, false);
    const Row tls = runs.Measure(kTlsRate, true);
    if (tls.ok && plain->ok)
        std::printf("TLS at %u bps: whole-run ratio %.4f against %.4f plain (%+.2f %%; target within 1 %%); "
                    "tool CPU per block %.1f us against %.1f us plain\n",
                    kTlsRate, tls.ratio, plain->ratio, 100.0 * (tls.ratio - plain->ratio) / plain->ratio,
                    tls.block_cpu_us, plain->block_cpu_us);
}

// ---- The command lines on a pseudo-terminal, Linux's and Windows's ----

constexpr std::uint32_t kPtyRate = 57600;
// A program's start-up is the median of this many runs of its --version.
constexpr int kStartRuns = 3;
// Under Wine the COM port test's preloaded library keeps a pty's modem lines
// (tests/windows/pty_modem_lines.c, built into the prefix by wine_prefix.sh).
constexpr char kWine[] = "/usr/lib/wine/wine64";
constexpr char kModemLinesLibrary[] = "pty_modem_lines.so";
constexpr char kWineCom3Line[] = "com3-line";

// Runs a command to its end, its output dropped; its wall time on the
// monotonic clock.
Micros CommandWall(std::vector<std::string> argv, int* status) {
    const auto start = std::chrono::steady_clock::now();
    CommandCpu(std::move(argv), status);
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

// The median wall time of `program --version` (the program's start and end).
Micros StartUp(const std::vector<std::string>& program) {
    std::vector<Micros> walls;
    for (int i = 0; i < kStartRuns; ++i) {
        std::vector<std::string> argv = program;
        argv.push_back("--version");
        int status = -1;
        walls.push_back(CommandWall(argv, &status));
    }
    std::sort(walls.begin(), walls.end());
    return walls[walls.size() / 2];
}

// The environment of the Wine runs while it lives.
class WineEnvironment {
public:
    explicit WineEnvironment(const std::filesystem::path& prefix) {
        setenv("WINEPREFIX", prefix.c_str(), 1);
        setenv("WINEDEBUG", "-all", 1);
        setenv("LD_PRELOAD", (prefix / kModemLinesLibrary).c_str(), 1);
    }
    ~WineEnvironment() {
        unsetenv("LD_PRELOAD");
        unsetenv("WINEDEBUG");
        unsetenv("WINEPREFIX");
    }
    WineEnvironment(const WineEnvironment&) = delete;
    WineEnvironment& operator=(const WineEnvironment&) = delete;
};

// One command line's update of CONTROL and DECODER through a new
// `ampflash-sim --pty`, against the model: a row of the table.
struct PtyRow {
    std::string name;
    std::vector<std::string> program;  // how the program is started
    bool windows = false;              // ampflash.exe under Wine: COM3 is the pty
};

bool MeasureOnPty(const Options& o, const PtyRow& row, const BenchFile& file, const std::filesystem::path& work,
                  Micros model_total) {
    const std::filesystem::path dump = work / ("dump-pty-" + std::string(row.windows ? "windows" : "linux"));
    std::filesystem::create_directories(dump);
    std::vector<std::string> args = {"--pty", "--dump", dump.string()};
    for (const std::string& t : o.times) args.insert(args.end(), {"--time", t});
    Simulator sim(o.sim, args);
    if (sim.pty().empty()) {
        std::fprintf(stderr, "bench: %s --pty did not start\n", o.sim.c_str());
        return false;
    }
    std::string path = file.path, port = sim.pty();
    std::optional<WineEnvironment> wine;
    if (row.windows) {
        const std::filesystem::path prefix = o.wine_prefix;
        const std::filesystem::path line = prefix / kWineCom3Line;
        std::error_code error;
        std::filesystem::remove(line, error);
        std::filesystem::create_symlink(sim.pty(), line, error);
        if (error) {
            std::fprintf(stderr, "bench: cannot point COM3 at %s: %s\n", sim.pty().c_str(), error.message().c_str());
            return false;
        }
        wine.emplace(prefix);
        path = "Z:" + path;
        std::replace(path.begin(), path.end(), '/', '\\');
        port = "COM3";
    }
    const Micros start = StartUp(row.program);
    std::vector<std::string> argv = row.program;
    argv.insert(argv.end(), {"write", path, "--port", port, "--rate", std::to_string(kPtyRate), "--only",
                             "control,decoder", "--no-wait"});
    int status = -1;
    const Micros wall = CommandWall(argv, &status);
    wine.reset();
    sim.Stop();
    const bool completed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const bool flash_ok = completed && DumpHolds(dump / "control.bin", file.control) &&
                          DumpHolds(dump / "decoder.bin", file.decoder);
    std::printf("%-22s %9.3f %9.3f %9.3f %9.3f %8.4f %8.4f  %s\n", row.name.c_str(), wall / 1e6, start / 1e6,
                (wall - start) / 1e6, model_total / 1e6, double(wall - start) / double(model_total),
                double(wall) / double(model_total), flash_ok ? "ok" : (completed ? "WRONG" : "FAILED"));
    std::fflush(stdout);
    return flash_ok;
}

// Linux's ampflash and, with a Wine prefix, Windows's ampflash.exe under
// Wine, each writing CONTROL and DECODER at 57600 through a pty. Wine's
// start-up (ampflash.exe --version under Wine) is shown on its own and taken
// out of the first ratio; the second is the whole wall time's. False when a
// run failed.
bool CompareCommandLines(const Options& o, const BenchFile& file, const std::filesystem::path& work,
                         const std::string& ampflash, Micros block_reply) {
    Model model(kPtyRate, o.timing, block_reply);
    const ModelTotals t = Totals(model.RunWithoutDisplay(file.control.size(), file.decoder.size()));
    std::printf("\ncommand line on ampflash-sim --pty, CONTROL and DECODER at %u bps "
                "(start: the program's --version, the median of %d):\n",
                kPtyRate, kStartRuns);
    std::printf("%-22s %9s %9s %9s %9s %8s %8s  %s\n", "program", "wall s", "start s", "run s", "model s",
                "ratio", "raw", "flash");
    // (A copy: the window here still holds the file.)
    BenchFile copy = file;
    copy.path = (work / "PTY.BIN").string();
    std::filesystem::copy_file(file.path, copy.path, std::filesystem::copy_options::overwrite_existing);
    bool ok = MeasureOnPty(o, {"Linux ampflash", {ampflash}, false}, copy, work, t.total);
    if (o.windows_ampflash.empty()) {
        std::printf("%-22s not measured: %s\n", "Windows ampflash.exe",
                    o.no_windows_why.empty() ? "no --windows EXE --wine-prefix DIR" : o.no_windows_why.c_str());
    } else {
        ok = MeasureOnPty(o, {"Windows ampflash.exe", {kWine, o.windows_ampflash}, true}, copy, work, t.total) && ok;
        std::printf("  (under Wine: start is Wine's start-up with the program's; ratio = run s / model s, "
                    "raw = wall s / model s)\n");
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path bin = std::filesystem::path(argv[0]).parent_path();
    Options o;
    o.sim = (bin / "ampflash-sim").string();
    if (const std::optional<int> exit = ParseOptions(argc, argv, &o)) return *exit;

    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Application->Initialize();
    Application->Title = "AV-AMP FLASH UPDATER";

    const std::filesystem::path work =
        std::filesystem::temp_directory_path() / ("ampflash-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(work);
    const std::optional<BenchFile> file = MakeBenchFile(work, o.kib);
    if (!file) return 1;
    TForm1* form = OpenInWindow(file->path);
    if (!form) return 1;

    std::printf("ampflash bench: DISPLAY %zu KiB, CONTROL %zu KiB, DECODER %zu KiB; ampflash-sim over RFC 2217 on "
                "127.0.0.1\n",
                o.kib[0], o.kib[1], o.kib[2]);
    std::map<std::uint32_t, Micros> block_reply;
    if (!MeasureWriteProgram(o, &block_reply)) return 1;
    PrintModel(o.timing);
    const std::string ampflash = (bin / "ampflash").string();
    if (o.units > 0) {
        const std::uint32_t rate = o.rates.front();
        const std::vector<Step> steps =
            Model(rate, o.timing, block_reply[rate]).Run(file->display.size(), file->control.size(), file->decoder.size());
        // The window here lets go of the file, as QUIT would: ampflash reads it.
        CloseHandle(form->hWriteFile);
        form->hWriteFile = INVALID_HANDLE_VALUE;
        delete form;
        Form1 = nullptr;
        const int bad = UnitsBench(o.sim, ampflash, work, file->path, o.units, rate, o.times, steps, file->display,
                                   file->control, file->decoder, o.detail);
        std::filesystem::remove_all(work);
        return bad == 0 ? 0 : 1;
    }
    RateRuns::PrintHeader();
    RateRuns runs(o, form, *file, work, block_reply, ampflash);
    std::optional<Row> plain_at_tls_rate;
    for (std::uint32_t rate : o.rates) {
        const Row row = runs.Measure(rate, false);
        if (rate == kTlsRate) plain_at_tls_rate = row;
    }
    CompareTls(work, runs, plain_at_tls_rate);
    if (block_reply.count(kPtyRate) == 0) {
        std::printf("\ncommand line on ampflash-sim --pty: not measured (%u is not among --rates)\n", kPtyRate);
    } else if (!CompareCommandLines(o, *file, work, ampflash, block_reply[kPtyRate])) {
        runs.Fail();
    }
    delete form;
    Form1 = nullptr;
    std::filesystem::remove_all(work);
    return runs.failures() == 0 ? 0 : 1;
}
