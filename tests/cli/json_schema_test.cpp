// The JSON events read back: what JsonEvents writes for every kind of event,
// ReadJsonEvent gives back field for field (states as the run report's
// states, targets as numbers), and the run's end is the last line. What is
// not an event is refused with why; numbers and strings print as they
// always have.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/many_units/many_units.h"
#include "cli/render/json_events.h"
#include "cli/render/json_text.h"
#include "cli/render/output.h"
#include "platform/clock.h"

namespace {

// Collects what JsonEvents writes as one entry per finished line. Text after the last '\n' of a
// single Write is dropped when Write returns, not kept for the next call, so the test relies on
// each event arriving whole and newline-terminated.
class Lines final : public cli::TextOutput {
public:
    void Write(std::string text) override {
        for (std::size_t nl; (nl = text.find('\n')) != std::string::npos; text.erase(0, nl + 1))
            lines.push_back(text.substr(0, nl));
    }
    // Nothing is buffered here, so flushing succeeds at once whatever the time limit.
    bool Flush(std::chrono::milliseconds) override { return true; }
    std::vector<std::string> lines;
};

// Fails the test without stopping it, showing the line, when ReadJsonLine gives a reason; the
// event is returned either way and may then be only partly filled.
cli::JsonEvent Read(const std::string& line) {
    cli::JsonEvent e;
    EXPECT_EQ(cli::ReadJsonLine(line, &e), "") << line;
    return e;
}

// One of each event goes through JsonEvents. Eight lines are expected: run start, step, progress,
// line note, target end, failure, wait and run end. SetLeftOut adds no line of its own; its entry
// comes back inside the run start.
TEST(JsonSchema, WhatIsWrittenReadsBackForEveryEvent) {
    Lines out;
    cli::JsonEvents json(out);
    // Times read back are relative to the run start: the step written at t0 + 1'000'000 reads back
    // as 1'000'000.
    const platform::Micros t0 = platform::clock().Now();

    // The sizes are indexed by target number, so sizes[2] is the 3000 read back below; target 1 is
    // not among the targets and has size 0.
    cli::RunStartEvent start{"sim:a", t0, "u.BIN", "COM1", "/dev/pts/3", 19200, {0, 2}, {6000, 0, 3000}};
    // Set before RunStart so that the run-start line carries it.
    json.SetLeftOut({{1, 0, "empty"}});
    json.RunStart(start);
    json.StepStart({"sim:a", t0 + 1'000'000, 0, app::RunStep::kEraseFlash, "Erasing flash memory ..."});
    cli::ProgressEvent p;
    p.unit = "sim:a";
    p.time = t0 + 3'000'000;
    p.target = 0;
    p.step = app::RunStep::kSendProgram;
    p.status = "Loading DISPLAY Program ...";
    p.step_elapsed = 500'000;
    p.transfer = true;
    p.done = 3000;
    p.size = 6000;
    p.bytes_per_second = 1500;
    p.seconds_left = 2;
    json.Progress(p);
    json.LineNote({"sim:a", t0 + 3'100'000, "break on"});
    json.TargetEnd({"sim:a", t0 + 4'000'000, 0, 6000, 3'000'000});
    cli::FailureEvent f;
    f.unit = "sim:a";
    f.time = t0 + 5'000'000;
    f.code = 12;
    f.text = "Reply data check sum error !";
    f.caption = "VERIFY ERROR";
    f.target = 2;
    f.step = app::RunStep::kSendProgram;
    f.status = "Loading DECODER Program ...";
    f.block = 31;
    f.has_reason = true;
    f.reason.kind = "line-lost";
    f.reason.device = "/dev/pts/3";
    f.reason.summary = "/dev/pts/3: gone";
    f.reason.error_number = 5;
    f.reason.holders = {{42, "minicom"}};
    f.reason.notes = {"a note"};
    json.Failure(f);
    // The wait takes an absolute deadline two seconds from now; it reads back as seconds left,
    // within 0.2 of 2.0, because some time passes before it is written.
    json.RestartWait(platform::clock().Now() + 2'000'000);
    cli::RunEndEvent end;
    end.unit = "sim:a";
    end.time = t0 + 6'000'000;
    end.end = cli::RunOutcome::kFailed;
    end.error = 12;
    end.status = "Loading DECODER Program ...";
    end.exit = 22;
    end.written = {0};
    // Each entry is target, state, blocks acked, blocks total and unconfirmed, as the read-back of
    // targets[1] (30 acked, unconfirmed) shows.
    end.targets = {{0, app::TargetState::kWritten, 189, 189, false},
                   {2, app::TargetState::kPartlyWritten, 30, 95, true}};
    end.where_target = 2;
    end.where_step = app::RunStep::kSendProgram;
    end.where_block = 31;
    end.must_include = {0, 2};
    end.relay_open = true;
    json.RunEnd(end);

    // ASSERT rather than EXPECT, so the indexing below never runs past the end when fewer lines
    // came.
    ASSERT_EQ(out.lines.size(), 8u);
    const cli::JsonEvent rs = Read(out.lines[0]);
    EXPECT_EQ(rs.kind, cli::EventKind::kRunStart);
    EXPECT_EQ(rs.unit, "sim:a");
    EXPECT_EQ(rs.run_start.device, "/dev/pts/3");
    EXPECT_EQ(rs.run_start.rate, 19200);
    EXPECT_EQ(rs.run_start.targets, (std::vector<int>{0, 2}));
    EXPECT_EQ(rs.run_start.sizes[2], 3000);
    ASSERT_EQ(rs.left_out.size(), 1u);
    EXPECT_EQ(rs.left_out[0].target, 1);

    const cli::JsonEvent st = Read(out.lines[1]);
    EXPECT_EQ(st.step.target, 0);
    EXPECT_EQ(st.step.step, app::RunStep::kEraseFlash);
    EXPECT_EQ(st.time, 1'000'000);

    const cli::JsonEvent pr = Read(out.lines[2]);
    EXPECT_TRUE(pr.progress.transfer);
    EXPECT_EQ(pr.progress.done, 3000);
    EXPECT_EQ(pr.progress.size, 6000);
    EXPECT_EQ(pr.progress.bytes_per_second, 1500);
    EXPECT_EQ(pr.progress.seconds_left, 2);
    EXPECT_EQ(pr.progress.step_elapsed, 500'000);

    EXPECT_EQ(Read(out.lines[3]).line.text, "break on");
    const cli::JsonEvent te = Read(out.lines[4]);
    EXPECT_EQ(te.target_end.target, 0);
    EXPECT_EQ(te.target_end.size, 6000);
    EXPECT_EQ(te.target_end.elapsed, 3'000'000);

    const cli::JsonEvent fa = Read(out.lines[5]);
    EXPECT_EQ(fa.failure.code, 12);
    EXPECT_EQ(fa.failure.caption, "VERIFY ERROR");
    EXPECT_EQ(fa.failure.target, 2);
    // The block reads back unsigned, hence 31u.
    EXPECT_EQ(fa.failure.block, 31u);
    ASSERT_TRUE(fa.failure.has_reason);
    EXPECT_EQ(fa.failure.reason.kind, "line-lost");
    EXPECT_EQ(fa.failure.reason.error_number, 5);
    EXPECT_EQ(fa.failure.reason.holders, (std::vector<std::pair<int, std::string>>{{42, "minicom"}}));
    EXPECT_EQ(fa.failure.reason.notes, std::vector<std::string>{"a note"});

    const cli::JsonEvent wa = Read(out.lines[6]);
    EXPECT_EQ(wa.kind, cli::EventKind::kWait);
    EXPECT_NEAR(wa.wait_seconds, 2.0, 0.2);

    const cli::JsonEvent re = Read(out.lines[7]);
    EXPECT_EQ(re.kind, cli::EventKind::kRunEnd);
    EXPECT_EQ(re.run_end.end, cli::RunOutcome::kFailed);
    EXPECT_EQ(re.run_end.exit, 22);
    EXPECT_EQ(re.run_end.written, std::vector<int>{0});
    ASSERT_EQ(re.run_end.targets.size(), 2u);
    EXPECT_EQ(re.run_end.targets[1].state, app::TargetState::kPartlyWritten);
    EXPECT_EQ(re.run_end.targets[1].blocks_acked, 30u);
    EXPECT_TRUE(re.run_end.targets[1].unconfirmed);
    EXPECT_EQ(re.run_end.where_target, 2);
    EXPECT_EQ(re.run_end.where_block, 31u);
    EXPECT_EQ(re.run_end.must_include, (std::vector<int>{0, 2}));
    EXPECT_TRUE(re.run_end.relay_open);
}

// A refusal before any run writes two lines: the failure with its code, then a run end whose
// outcome is refused and whose exit is the given 26.
TEST(JsonSchema, ARefusedRunReadsBackWithItsStatusAndEnd) {
    Lines out;
    cli::JsonEvents json(out);
    json.Refused(16, "File format error !", "FILE ERROR", 26);
    ASSERT_EQ(out.lines.size(), 2u);
    const cli::JsonEvent f = Read(out.lines[0]);
    EXPECT_EQ(f.failure.code, 16);
    const cli::JsonEvent e = Read(out.lines[1]);
    EXPECT_EQ(e.run_end.end, cli::RunOutcome::kRefused);
    EXPECT_EQ(e.run_end.exit, 26);
}

// read is true when the line is accepted. The last case is the third with "melted" changed to
// "erased", so that state alone caused its refusal; "DISPLAY" shows that target names are taken in
// lower case only.
TEST(JsonSchema, WhatIsNoEventOrHasAnUnknownStateIsRefused) {
    cli::JsonEvent e;
    const auto read = [&](const char* text) {
        return cli::ReadJsonLine(text, &e).empty();
    };
    EXPECT_FALSE(read(R"({"event":"teleport","time":1})"));
    EXPECT_FALSE(read(R"({"time":1})"));
    EXPECT_FALSE(read(R"({"event":"run-end","time":1,"status":"","exit":1,)"
                      R"("targets":[{"target":"display","state":"melted","blocks_acked":0,"blocks_total":3}]})"));
    EXPECT_FALSE(read(R"({"event":"target-end","time":1,"target":"DISPLAY","size":3})"));
    EXPECT_TRUE(read(R"({"event":"run-end","time":1,"status":"","exit":1,)"
                     R"("targets":[{"target":"display","state":"erased","blocks_acked":0,"blocks_total":3}]})"));
}

// Every kind of event, written and read back, writes the very same line
// again: the reader keeps every field the writer writes.
TEST(JsonSchema, EveryKindReadsBackAsItWasWritten) {
    using cli::EventKind;
    // Fills the fields every event has; each event below sets only its own part on top.
    const auto make = [](EventKind kind, const std::string& unit, platform::Micros time) {
        cli::JsonEvent e;
        e.kind = kind;
        e.unit = unit;
        e.time = time;
        return e;
    };
    std::vector<cli::JsonEvent> events;

    cli::JsonEvent start = make(EventKind::kRunStart, "sim:a", 0);
    start.run_start = {"sim:a", 0, "u.BIN", "COM1", "/dev/pts/3", 57600, {0, 2}, {6000, 0, 3'145'728}};
    start.left_out = {{1, 12, "less than one 32-byte block"}};
    events.push_back(start);

    // An empty unit also writes and reads back as it was.
    cli::JsonEvent step = make(EventKind::kStep, "", 1'000'001);
    step.step = {"", 1'000'001, 2, app::RunStep::kEraseDecoderFlash, "Erasing DECODER flash memory ..."};
    events.push_back(step);

    // A progress event without a transfer: only the time spent in the step is set, the byte counts
    // stay at their defaults.
    cli::JsonEvent waiting = make(EventKind::kProgress, "", 2'500'000);
    waiting.progress.target = 2;
    waiting.progress.step = app::RunStep::kEraseDecoderFlash;
    waiting.progress.step_elapsed = 1'499'999;
    events.push_back(waiting);

    cli::JsonEvent sending = make(EventKind::kProgress, "sim:a", 9'123'457);
    sending.progress.target = 0;
    sending.progress.step = app::RunStep::kSendProgram;
    sending.progress.status = "Loading DISPLAY Program ...";
    sending.progress.transfer = true;
    sending.progress.done = 2048;
    sending.progress.size = 6000;
    sending.progress.bytes_per_second = 5312;
    sending.progress.seconds_left = 0.7;
    events.push_back(sending);
    // events holds a copy, so events[3] keeps 5312 bytes per second and 0.7 seconds left; this
    // second copy covers the unknown values.
    sending.progress.bytes_per_second = 0;  // not known yet: null
    sending.progress.seconds_left = -1;
    events.push_back(sending);

    cli::JsonEvent line = make(EventKind::kLine, "", 7);
    // Quote, tab, backslash and a control byte each need escaping, and must come back unchanged.
    line.line.text = "break on \"250 ms\"\tnot\\seen\x01";
    events.push_back(line);

    cli::JsonEvent written = make(EventKind::kTargetEnd, "", 12'000'000);
    written.target_end = {"", 12'000'000, 1, 4128, 3'456'789};
    events.push_back(written);

    cli::JsonEvent failure = make(EventKind::kFailure, "sim:a", 13'000'000);
    failure.failure.code = 12;
    failure.failure.text = "Reply data check sum error !";
    failure.failure.caption = "VERIFY ERROR";
    failure.failure.target = 2;
    failure.failure.step = app::RunStep::kSendProgram;
    failure.failure.status = "Loading DECODER Program ...";
    failure.failure.block = 31;
    failure.failure.has_reason = true;
    failure.failure.reason = {"busy", "/dev/ttyUSB0", "/dev/ttyUSB0: busy; held by PID 42 (minicom)",
                              "Device or resource busy", 16, "close minicom", {{42, "minicom"}}, {"a", "b"}};
    events.push_back(failure);
    // Code and caption stay at their defaults; the read-back below shows the code as -1.
    cli::JsonEvent refused = make(EventKind::kFailure, "", 0);  // the command line's own: no code, no caption
    refused.failure.text = "--only names nothing the file holds";
    events.push_back(refused);

    cli::JsonEvent wait = make(EventKind::kWait, "", 14'000'000);
    wait.wait_seconds = 1.4;
    wait.wait_text = "Waiting for the amplifier to restart ...";
    events.push_back(wait);

    cli::JsonEvent end = make(EventKind::kRunEnd, "sim:a", 15'000'000);
    end.run_end.end = cli::RunOutcome::kInterrupted;
    end.run_end.signal = 2;
    end.run_end.status = "Loading DECODER Program ...";
    end.run_end.exit = 130;
    end.run_end.written = {0};
    end.run_end.targets = {{0, app::TargetState::kWritten, 189, 189, false},
                           {2, app::TargetState::kPartlyWritten, 30, 98305, true}};
    end.run_end.where_target = 2;
    end.run_end.where_step = app::RunStep::kSendProgram;
    end.run_end.where_block = 31;
    end.run_end.must_include = {0, 2};
    end.run_end.relay_open = true;
    events.push_back(end);
    cli::JsonEvent completed = make(EventKind::kRunEnd, "", 16'000'000);
    completed.run_end.completed = true;
    completed.run_end.end = cli::RunOutcome::kCompleted;
    completed.run_end.status = "Total time = 16 sec";
    events.push_back(completed);

    // The ninth kind, lost, is written for a unit only, with its text.
    cli::JsonEvent lost = make(EventKind::kLost, "sim:b", 0);
    lost.lost_text = "the unit's process was killed";
    events.push_back(lost);

    // Distinct kinds seen, so the count below proves the list covers nine kinds: run-start, step,
    // progress, line, target-end, failure, wait, run-end and lost.
    std::vector<EventKind> kinds;
    for (const cli::JsonEvent& e : events) {
        // Written, read back and written again: the second line must equal the first byte for
        // byte, so any field the reader drops or changes shows up as a difference.
        const std::string line = cli::JsonLine(cli::EventJson(e));
        cli::JsonEvent back;
        ASSERT_EQ(cli::ReadJsonLine(line, &back), "") << line;
        EXPECT_EQ(back.kind, e.kind) << line;
        EXPECT_EQ(back.unit, e.unit) << line;
        EXPECT_EQ(cli::JsonLine(cli::EventJson(back)), line);
        if (std::find(kinds.begin(), kinds.end(), e.kind) == kinds.end()) kinds.push_back(e.kind);
    }
    EXPECT_EQ(kinds.size(), 9u) << "every kind but the summary, which the report's test covers";
    // Fields the writer leaves out or nulls come back as their defaults.
    cli::JsonEvent back;
    // The refused failure carried no code and no reason; they come back as -1 and false.
    ASSERT_EQ(cli::ReadJsonLine(cli::JsonLine(cli::EventJson(refused)), &back), "");
    EXPECT_EQ(back.failure.code, -1);
    EXPECT_FALSE(back.failure.has_reason);
    // events[3] is the first sending progress, with 2048 of 6000 bytes done; 2048 / 6000 is 34.1
    // percent, so Percent gives 34.
    ASSERT_EQ(cli::ReadJsonLine(cli::JsonLine(cli::EventJson(events[3])), &back), "");
    // Compared exactly: 0.7 printed in its shortest form must parse back to the very same double.
    EXPECT_EQ(back.progress.seconds_left, 0.7);
    EXPECT_EQ(back.progress.Percent(), 34);
}

// The report of many units, as --report saves it and the summary prints it,
// reads back unit for unit.
TEST(JsonSchema, TheReportReadsBackAsItWasWritten) {
    // The report goes through ReportJson and JsonIndented, is parsed and read back, and must
    // render to the same text again.
    cli::ManyUnitsRun run;
    run.file = "u.BIN";
    run.path = "/tmp/u.BIN";
    run.sha256 = "ab12";
    run.model = "PXK4200LM";
    run.rate = 38400;
    run.targets = {1, 2};
    run.started = "2026-01-02T03:04:05Z";
    run.ended = "2026-01-02T03:05:06Z";
    run.exit = 1;
    std::vector<cli::Unit> units(2);
    units[0].name = "sim:a";
    units[0].device = "sim:a";
    units[0].end = "completed";
    units[0].exit = 0;
    units[0].targets = {1, 2};
    // Each state is target, state, blocks acked and blocks total, with an optional unconfirmed
    // flag as in the next unit.
    units[0].states = {{1, app::TargetState::kWritten, 129, 129}, {2, app::TargetState::kWritten, 257, 257}};
    units[1].name = "/dev/ttyUSB0";
    units[1].device = "/dev/ttyUSB0";
    units[1].end = "failed";
    units[1].exit = 22;
    units[1].error = 12;
    units[1].text = "Reply data check sum error !";
    units[1].targets = {1, 2};
    units[1].states = {{1, app::TargetState::kWritten, 129, 129}, {2, app::TargetState::kPartlyWritten, 40, 257, true}};
    units[1].must_include = {2};
    units[1].run_end.where_target = 2;
    units[1].run_end.where_step = app::RunStep::kSendProgram;
    units[1].run_end.where_block = 41;
    units[1].failure.has_reason = true;
    units[1].failure.reason.kind = "line-lost";
    units[1].failure.reason.summary = "/dev/ttyUSB0: gone";
    // The second unit's failure reason summary is what comes back as its reason below.
    const cli::Json report = cli::ReportJson(run, units);
    const std::string text = cli::JsonIndented(report);

    cli::Json parsed;
    ASSERT_EQ(cli::ParseJson(text, &parsed), "");
    cli::ManyUnitsRun run_back;
    std::vector<cli::Unit> units_back;
    ASSERT_EQ(cli::ReadReport(parsed, &run_back, &units_back), "");
    ASSERT_EQ(units_back.size(), 2u);
    EXPECT_EQ(units_back[1].reason, "/dev/ttyUSB0: gone");
    // Targets 1 and 2 print as control and decoder, and a partly written target gives its acked
    // and total blocks.
    EXPECT_EQ(units_back[1].StatesText(), "control written, decoder partly written (40 of 257 blocks)");
    EXPECT_EQ(cli::JsonIndented(cli::ReportJson(run_back, units_back)), text);

    // A unit with a state no run leaves is no report.
    parsed["units"][1]["targets"][1]["state"] = "melted";
    // Emptied first, so nothing from the earlier read remains when the refusal is checked.
    units_back.clear();
    EXPECT_NE(cli::ReadReport(parsed, &run_back, &units_back).find("\"melted\" is no target state"), std::string::npos);
}

// A line that is no JSON, an event no writer writes, a field of the wrong
// kind: each refused with its own reason, never taken half.
TEST(JsonSchema, WhatIsNotAnEventIsRefusedWithWhy) {
    struct Case {
        const char* line;
        const char* why;
    };
    const Case cases[] = {
        {R"({"event":"step","time":1,)", "not JSON: "},
        {"Loading DISPLAY Program ...", "not JSON: "},
        {"", "not JSON: "},
        {R"([{"event":"step"}])", "not a JSON object"},
        {R"({"event":"teleport","time":1})", "unknown event \"teleport\""},
        {R"({"event":7,"time":1})", "\"event\" is not a string"},
        {R"({"event":"line","time":"soon","text":"x"})", "line: \"time\" is not a number"},
        {R"({"event":"line","text":"x"})", "line: \"time\" is missing"},
        {R"({"event":"step","time":1,"target":"amplifier","step":"pause","status":""})",
         "step: \"target\" names no target"},
        {R"({"event":"step","time":1,"target":"control","step":"dance","status":""})", "step: \"dance\" is no step"},
        {R"({"event":"progress","time":1,"percent":5,"done":"half"})", "progress: \"done\" is not a number"},
        {R"({"event":"run-end","time":1,"status":"","exit":1,"end":"exploded"})",
         "run-end: \"exploded\" is no end of a run"},
        {R"({"event":"run-end","time":1,"status":"","exit":1.5})", "run-end: \"exit\" is not a whole number"},
        {R"({"event":"run-end","time":1,"status":"","exit":1,"must_include":["display",3]})",
         "run-end: \"must_include\" holds something that names no target"},
        {R"({"event":"failure","time":1,"status":"","reason":{"holders":[{"pid":"x"}]}})",
         "failure: \"reason\": a holder: \"pid\" is not a number"},
        // The first wrong field is the one told; a missing target only once
        // the rest reads.
        {R"({"event":"target-end","time":1,"size":"big"})", "target-end: \"size\" is not a number"},
        {R"({"event":"target-end","time":1,"size":5})", "target-end: \"target\" is missing"},
        {R"({"event":"failure","time":1,"code":"x","status":3})", "failure: \"code\" is not a number"},
    };
    for (const Case& c : cases) {
        cli::JsonEvent e;
        const std::string why = cli::ReadJsonLine(c.line, &e);
        // rfind at position 0 is a prefix test: the reason must begin with the expected text, e.g.
        // "not JSON: " followed by the parser's own detail.
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.line << " -> " << why;
    }
}

// Numbers print in their shortest form that reads back the same, whole ones
// without a fraction; strings keep UTF-8, escape what JSON requires and
// replace what is not UTF-8; an empty array still takes two lines when
// indented.
TEST(JsonText, NumbersAndStringsPrintAsBefore) {
    // Whole numbers print without a fraction, and -0.0 prints as 0. 2^53 and 2^53 + 2 print in
    // full, while 1.5e16 takes the exponent because "1.5e+16" is the shorter form.
    const std::pair<double, const char*> numbers[] = {
        {0.000123, "0.000123"},  {1.2e-05, "1.2e-05"},  {5.0, "5"},
        {-0.0, "0"},             {1e21, "1e+21"},       {123456.789, "123456.789"},
        {9007199254740992.0, "9007199254740992"},       {9007199254740994.0, "9007199254740994"},
        {1.5e16, "1.5e+16"},     {0.1, "0.1"},          {2.5e-7, "2.5e-07"},
        {1234567.0000001, "1234567.0000001"},
    };
    for (const auto& [d, text] : numbers) EXPECT_EQ(cli::JsonLine(cli::Json(d)), text) << d;
    cli::Json o;
    o["b"] = cli::Json::array();
    o["a"] = "x\x01\x7f\"\\\n\xe6\x97z";
    // "b" was set first yet "a" prints first, so object keys come out in sorted order; the empty
    // array still takes two lines when indented.
    EXPECT_EQ(cli::JsonIndented(o),
              "{\n    \"a\": \"x\\u0001\x7f\\\"\\\\\\n\xEF\xBF\xBD\xEF\xBF\xBDz\",\n    \"b\": [\n    ]\n}\n");
    EXPECT_EQ(cli::JsonLine(o), "{\"a\":\"x\\u0001\x7f\\\"\\\\\\n\xEF\xBF\xBD\xEF\xBF\xBDz\",\"b\":[]}");
}

}  // namespace
