// ampflash write: FILE SELECT, the port, the bit rate and the options, then
// START, as a person does it in the window.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/error_table.h"
#include "app/restart_guard.h"
#include "app/stop_signals.h"
#include "cli/base/cli.h"
#include "cli/commands/commands.h"
#include "cli/many_units/many_units.h"
#include "cli/render/json_events.h"
#include "cli/run/line_trace.h"
#include "cli/render/output.h"
#include "cli/ports/port_arg.h"
#include "cli/ports/port_safety.h"
#include "cli/ports/port_reasons.h"
#include "cli/render/progress.h"
#include "cli/run/restart_note.h"
#include "cli/run/run_end.h"
#include "cli/run/run_watcher.h"
#include "cli/run/sections.h"
#include "cli/form/session.h"
#include "cli/base/text.h"
#include "platform/serial/com_numbers.h"
#include "platform/serial/line_observer.h"
#include "platform/serial/serial_device.h"
#include "platform/win32/ui_hooks.h"

namespace cli {
namespace {

constexpr std::string_view kUsage =
    "usage: ampflash write FILE [--port COM1..COM4 | DEVICE | rfc2217://HOST:PORT | rfc2217s://HOST:PORT | sim:NAME]\n"
    "                           [--rate 57600|38400|19200|9600] [--only display,control,decoder]\n"
    "                           [--quiet | --verbose | --json] [--trace TRACE]\n"
    "                           [--allow-console] [--no-wait]\n"
    "       ampflash write FILE --port P1 --port P2 ... | --ports-file PORTS  [--report REPORT]\n"
    "                           [--rate R] [--only L] [--quiet | --verbose | --json] [--no-wait]\n"
    "       ampflash write [FILE] --retry-failed REPORT [--report REPORT]\n";

constexpr std::string_view kHelp =
    "Writes the update file FILE into the amplifier, exactly as the window does:\n"
    "FILE SELECT, then the port, the bit rate and the options, then START.\n"
    "\n"
    "  --port P    COM1..COM4 (default COM1; see 'ampflash ports' for what they stand\n"
    "              for), or a device path (/dev/ttyUSB0), a name of /dev (ttyUSB0),\n"
    "              rfc2217://HOST:PORT or sim:NAME (the built-in simulated\n"
    "              amplifier), which COM1 then stands for in this run; rfc2217://\n"
    "              takes the options ?ign_set_control, ?strict and ?timeout=SECONDS\n"
    "              (see ampflash(1), REMOTE PORTS); rfc2217s://HOST:PORT is RFC 2217\n"
    "              over TLS and also takes ?ca=FILE, ?name=NAME, ?cert=FILE&key=FILE\n"
    "  --rate R    57600 (default), 38400, 19200 or 9600 bits per second\n"
    "  --only L    write only these programs, a comma-separated list of display,\n"
    "              control and decoder (default: every one the file type offers\n"
    "              that holds at least one 32-byte block). A program named here\n"
    "              whose section is empty or shorter is refused before the port\n"
    "              opens.\n"
    "  -q, --quiet\n"
    "              no progress and no completion line; failures still go to\n"
    "              standard error, and the exit status tells how it ended\n"
    "  -v, --verbose\n"
    "              the time since the start on every line, the port's opening,\n"
    "              settings, break and closing, each program written, and where\n"
    "              a failure struck\n"
    "  --json      the run as JSON lines on standard output instead of the progress\n"
    "              text: run-start, step, progress, line, target-end, failure, run-end\n"
    "              (their fields: ampflash-json(7))\n"
    "  --trace TRACE\n"
    "              write a transcript of the line to the file TRACE: every byte\n"
    "              each way in hex and every line event, with its time (for support)\n"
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
    "Progress goes to standard output. On a terminal, one line per step redrawn\n"
    "in place with the bar and, while a program's data goes out, its percent,\n"
    "bytes, speed and time left. Otherwise (a pipe, a file, a CI log) plain lines:\n"
    "one when a step starts, one at every 10 % of a program's data, and one at\n"
    "least every 10 seconds. Every message box is printed on standard error as\n"
    "\"CAPTION: TEXT\".\n"
    "A failed or interrupted run ends with a line for each chosen program saying\n"
    "what its flash holds (untouched, erased, partly written, written) and which\n"
    "programs a new run must include.\n"
    "Ctrl-C (SIGINT) or SIGTERM stops the run at the next point between two\n"
    "exchanges, never inside one; a second one ends it at once. Once the run has\n"
    "ended, what it left is printed at once and a signal only cuts the wait for the\n"
    "restart short. When the terminal goes away (SIGHUP) the run goes on to its end.\n"
    "Exit status: 0 after \"Firmware update completed !\" (a signal in the wait after\n"
    "it only cuts the wait short), 10 + the error code of the\n"
    "reported failure, 130 after SIGINT, 143 after SIGTERM, 2 for a usage error,\n"
    "1 otherwise.\n"
    "\n"
    "Many units at once: with more than one --port, or --ports-file PORTS (one\n"
    "port a line, # starts a comment), the same run goes to every port side by\n"
    "side, each unit in a process of its own, all of them writing the one copy\n"
    "of FILE that was checked. Two names of one device (a path and its by-id\n"
    "link, two names of one RFC 2217 server) are refused before anything starts;\n"
    "a unit whose port fails, fails alone. On a terminal, a table with one row a\n"
    "unit (port, target, step, percent, rate, time left, outcome); elsewhere\n"
    "plain lines \"PORT: ...\"; with --json every unit's events, each with its\n"
    "\"unit\", and a closing \"summary\". Then a summary per unit. At most 64\n"
    "units in one run (AMPFLASH_MAX_UNITS=N raises the limit).\n"
    "  --report REPORT\n"
    "              write the summary as JSON to REPORT: per unit, how it ended,\n"
    "              where, each program's state and what a new run must include\n"
    "  --retry-failed REPORT\n"
    "              run again, on the units of REPORT that did not complete, only\n"
    "              the programs each still needs (FILE defaults to the report's,\n"
    "              and must be the same bytes); with --report, the new report\n"
    "              holds every unit of the old one\n"
    "Exit status with many units: 0 when every unit was written, 1 when some\n"
    "were not, 130 or 143 after SIGINT or SIGTERM (passed on to every unit, which\n"
    "stops between two exchanges), 2 for a usage error.\n";

constexpr int kDisplay = static_cast<int>(updatefile::Target::kDisplay);

struct WriteArgs {
    std::string file;
    LineOptions line;  // the port (COM1 by default), the bit rate (57600), the trace
    std::optional<std::set<int>> only;  // targets 0..2
    bool quiet = false;
    bool verbose = false;
    bool json = false;
    bool wait = true;   // for the amplifier to restart before exiting
    // Many units: every --port, --ports-file, --report, --retry-failed.
    std::vector<std::string> ports;
    std::string ports_file, report, retry_failed;
    bool ManyUnits() const { return ports.size() > 1 || !ports_file.empty() || !report.empty() || !retry_failed.empty(); }
};

std::string ParseArgs(const std::vector<std::string>& args, WriteArgs* out, bool* help) {
    ArgReader r(args);
    while (r.Next()) {
        std::string v;
        if (IsHelp(r.Current()) && !r.IsPositional()) {
            *help = true;
            return {};
        }
        std::string why;
        if (r.Is("--port")) {
            // Each --port is a unit of its own.
            if (!r.Value(&v) || v.empty()) return "--port needs a value";
            if (why = ParsePortArg(v, &out->line.port); !why.empty()) return why;
            out->ports.push_back(v);
        } else if (TakeLineOption(r, &out->line, &why)) {
            if (!why.empty()) return why;
        } else if (r.Is("--ports-file")) {
            if (!r.Value(&out->ports_file) || out->ports_file.empty()) return "--ports-file needs a file name";
        } else if (r.Is("--report")) {
            if (!r.Value(&out->report) || out->report.empty()) return "--report needs a file name";
        } else if (r.Is("--retry-failed")) {
            if (!r.Value(&out->retry_failed) || out->retry_failed.empty()) return "--retry-failed needs a report";
        } else if (r.Is("--only")) {
            if (!r.Value(&v)) return "--only needs a value";
            std::set<int> targets;
            bool bad = false;
            const std::string name = updatefile::ParseTargetList(v, &targets, &bad);
            if (bad) return "--only takes display, control and decoder, not '" + name + "'";
            out->only = targets;
        } else if (r.Is("--quiet") || r.Current() == "-q") {
            out->quiet = true;
        } else if (r.Is("--verbose") || r.Current() == "-v") {
            out->verbose = true;
        } else if (r.Is("--json") && r.Current() == "--json") {
            out->json = true;
        } else if (r.Is("--no-wait") && r.Current() == "--no-wait") {
            out->wait = false;
        } else if (r.IsPositional()) {
            if (!out->file.empty()) return "one FILE only: '" + r.Current() + "'";
            out->file = r.Current();
        } else {
            return "unknown option " + r.Current();
        }
    }
    if (out->file.empty() && out->retry_failed.empty()) return "FILE is missing";
    if (out->ManyUnits() && !out->line.trace.empty()) return "--trace is for one port: trace a unit on its own";
    if (out->line.rate == 0 && !out->ManyUnits()) out->line.rate = kRates[0];
    if (out->quiet + out->verbose + out->json > 1) return "--quiet, --verbose and --json exclude each other";
    return {};
}

// The same run on many ports: the options it shares with a single write.
ManyUnitsArgs ManyUnitsArgsOf(const WriteArgs& a) {
    ManyUnitsArgs f;
    f.file = a.file;
    f.ports = a.ports;
    f.ports_file = a.ports_file;
    f.rate = a.line.rate;
    f.only = a.only;
    f.quiet = a.quiet;
    f.verbose = a.verbose;
    f.json = a.json;
    f.wait = a.wait;
    f.allow_console = a.line.allow_console;
    f.report = a.report;
    f.retry_failed = a.retry_failed;
    return f;
}

// The port's and the bit rate's radio buttons, as a person clicks them.
void ClickPortAndRate(TForm1& f, int com, int rate) {
    TRadioButton* const ports[4] = {f.RadioCom1, f.RadioCom2, f.RadioCom3, f.RadioCom4};
    ports[com - 1]->Checked = true;
    TRadioButton* const rates[4] = {f.Radio57600, f.Radio38400, f.Radio19200, f.Radio9600};
    for (int i = 0; i < 4; ++i)
        if (kRates[i] == rate) rates[i]->Checked = true;
}

// What the run-start event says: the file, the port and what it stands for,
// the rate, the sections' sizes and the chosen targets.
RunStartEvent StartOf(const WriteArgs& a, int com, const updatefile::Sections& sections, const bool chosen[3]) {
    RunStartEvent start;
    start.file = a.file;
    start.port = "COM" + std::to_string(com);
    start.device = platform::ResolvePortName(start.port);
    start.rate = a.line.rate;
    for (int t = 0; t < 3; ++t) {
        start.sizes[t] = sections[t].size;
        if (chosen[t]) start.targets.push_back(t);
    }
    return start;
}

// START pressed with the run's watchers hooked in, then the run's end: what
// it left, the exit status, the wait for the restart. `no_break` is the
// warning for a DISPLAY run on a port that carries no break, or "".
int WatchRun(const WriteArgs& a, Session& session, const RunStartEvent& start, const std::string& no_break,
             StreamOutput& out, JsonEvents& json, const std::vector<LeftOutSection>& left_out) {
    TForm1& f = session.form();
    // What shows the run: the progress text, the trace.
    LineTrace trace;
    if (!a.line.trace.empty() && !trace.Open(a.line.trace, "write")) return kExitFailure;
    TextProgress text(out, TextProgress::IsTerminal(STDOUT_FILENO), TextProgress::Columns(STDOUT_FILENO),
                      a.verbose);
    json.SetLeftOut(left_out);
    EventFanout events;
    if (a.json) events.Add(&json);
    else if (!a.quiet) events.Add(&text);
    if (!a.line.trace.empty()) events.Add(&trace);
    RunWatcher watcher(events);
    auto line = std::make_shared<platform::LineObserverFanout>();
    line->Add(&watcher);
    if (!a.line.trace.empty()) line->Add(&trace);

    // The watchers are hooked in for this scope only, however it is left:
    // the session, which outlives them, closes the port on its way out.
    struct Hooks {
        Session& session;
        platform::LineObserverFanout& line;
        ~Hooks() {
            session.form().Run.SetListener(nullptr);
            session.before_box = nullptr;
            platform::SetThreadLineObserver(nullptr);
            line.Clear();
        }
    } hooks{session, *line};
    platform::SetThreadLineObserver(line);
    session.print_plain_boxes = !a.quiet;
    session.before_box = [&watcher](const std::string&, const std::string&, const platform::PortFailure* failure) {
        watcher.Box(failure);
    };
    f.Run.SetListener(&watcher);
    watcher.Begin(start);
    const WallTime began = std::chrono::system_clock::now();
    session.Start();
    // What the run left is known: a signal from now on only cuts the wait.
    app::RunIsOver();
    const bool completed = session.completed() && !session.exception_shown();
    if (!completed && !no_break.empty() && f.Run.report().end == app::RunEnd::kFailed &&
        f.Run.report().target == kDisplay)
        std::fprintf(stderr, "  hint: %s\n", Printable(no_break).c_str());
    // The framework's error box (an exception left START) ends the run as a
    // failure whatever the run had told.
    watcher.Returned(session.exception_shown() ? session.FailureExit() : -1);
    // The port closes here, while the trace still takes its closing.
    session.Quit();
    // The exit status is the run's, whatever a signal does to the wait; a
    // trace that could not be kept fails a run that would end well.
    const int exit = trace.ExitStatus(watcher.exit());
    SayWhyNoAnswer(start.device, began, exit);
    // Exiting before the amplifier has surely restarted: the next run on
    // this port may find its write program still taking data.
    if (!a.wait && app::ReceiversQuietAt() > platform::clock().Now())
        LeaveRestartNote(start.device, std::chrono::system_clock::now() +
                                           std::chrono::microseconds(app::ReceiversQuietAt() - platform::clock().Now()));
    EndWrite(f.Run, a.wait, a.json || a.quiet ? nullptr : stdout);
    watcher.Finish(exit);
    return exit;
}

}  // namespace

int WriteCommand(const std::vector<std::string>& args) {
    WriteArgs a;
    bool help = false;
    if (const std::string why = ParseArgs(args, &a, &help); !why.empty()) return UsageError("write", why);
    if (help) {
        std::fputs(kUsage.data(), stdout);
        std::fputs("\n", stdout);
        std::fputs(kHelp.data(), stdout);
        return kExitOk;
    }
    if (a.ManyUnits()) return WriteManyUnits(ManyUnitsArgsOf(a));
    UsePortArg(a.line.port);
    const int com = a.line.port.com;
    HandleWriteSignals();

    StreamOutput out(STDOUT_FILENO);
    JsonEvents json(out);
    // With --json a run refused before it begins still ends in JSON.
    auto refuse = [&](int code, const std::string& text, const std::string& caption, int exit) {
        if (a.json) json.Refused(code, text, caption, exit);
        return exit;
    };


    PrintPortWarnings(stderr, "COM" + std::to_string(com));
    Session session;
    TForm1& f = session.form();
    if (!session.SelectFile(a.file)) {
        const int code = session.last_error();
        if (code < 0 || code >= kErrorCount) return refuse(-1, "the file was not accepted", "", session.FailureExit());
        return refuse(code, Utf8FromAnsi(kErrorTable[code].text), Utf8FromAnsi(kErrorTable[code].caption),
                      session.FailureExit());
    }

    ClickPortAndRate(f, com, a.line.rate);
    // Which programs: by default those the model offers that hold a block.
    const updatefile::Sections sections = updatefile::SectionsOf(f.FileInfo, f.FileType);
    const SectionChoice choice = ChooseSections(sections, a.only, ModelName(f.FileType));
    if (!choice.refusal.empty()) {
        if (a.only) return refuse(-1, choice.refusal, "", UsageError("write", choice.refusal));
        std::fprintf(stderr, "ampflash write: %s\n", choice.refusal.c_str());
        return refuse(-1, choice.refusal, "", kExitUsage);
    }
    if (!a.quiet && !a.json)
        for (const std::string& note : choice.notes) std::fprintf(stderr, "ampflash write: %s\n", note.c_str());
    const RunStartEvent start = StartOf(a, com, sections, choice.chosen);
    TCheckBox* const boxes[3] = {f.CheckBox1, f.CheckBox2, f.CheckBox3};
    for (int t = 0; t < 3; ++t) boxes[t]->Checked = choice.chosen[t];

    // Which device the port stands for; never the kernel console unasked.
    // (With --json the device is in the run-start event; --quiet says nothing.)
    if (const int refused = ShowPortBeforeWrite({com, a.line.allow_console}, a.json || a.quiet ? nullptr : stdout);
        refused >= 0) {
        const std::string why = start.device.empty() ? "no device stands for " + start.port
                                                     : start.port + " -> " + start.device + " is the system console";
        return refuse(-1, why, "", refused);
    }
    // DISPLAY's boot mode begins with a break, which a pty cannot carry.
    const std::string no_break = choice.chosen[kDisplay] ? NoBreakWarning(start.device) : "";
    if (!no_break.empty()) std::fprintf(stderr, "ampflash write: warning: %s\n", Printable(no_break).c_str());

    return WatchRun(a, session, start, no_break, out, json, choice.left_out);
}

}  // namespace cli
