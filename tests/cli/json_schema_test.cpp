// The JSON events read back: what JsonEvents writes for every kind of event,
// ReadJsonEvent gives back field for field (states as the run report's
// states, targets as numbers), and the run's end is the last line.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <string>
#include <vector>

#include "cli/render/json_events.h"
#include "cli/render/output.h"
#include "platform/clock.h"

namespace {

class Lines final : public cli::TextOutput {
public:
    void Write(std::string text) override {
        for (std::size_t nl; (nl = text.find('\n')) != std::string::npos; text.erase(0, nl + 1))
            lines.push_back(text.substr(0, nl));
    }
    bool Flush(std::chrono::milliseconds) override { return true; }
    std::vector<std::string> lines;
};

cli::JsonEvent Read(const std::string& line) {
    cli::JsonEvent e;
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    EXPECT_TRUE(cli::ReadJsonEvent(o, &e)) << line;
    return e;
}

TEST(JsonSchema, WhatIsWrittenReadsBackForEveryEvent) {
    Lines out;
    cli::JsonEvents json(out);
    const platform::Micros t0 = platform::clock().Now();

    cli::RunStartEvent start{"sim:a", t0, "u.BIN", "COM1", "/dev/pts/3", 19200, {0, 2}, {6000, 0, 3000}};
    json.SetLeftOut({{1, 0, "empty"}});
    json.RunStart(start);
    json.StepStart({"sim:a", t0 + 1'000'000, 0, "erase-flash", "Erasing flash memory ..."});
    cli::ProgressEvent p;
    p.unit = "sim:a";
    p.time = t0 + 3'000'000;
    p.target = 0;
    p.step = "send-program";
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
    f.step = "send-program";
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
    json.RestartWait(platform::clock().Now() + 2'000'000);
    cli::RunEndEvent end;
    end.unit = "sim:a";
    end.time = t0 + 6'000'000;
    end.end = "failed";
    end.error = 12;
    end.status = "Loading DECODER Program ...";
    end.exit = 22;
    end.written = {0};
    end.targets = {{0, app::TargetState::kWritten, 189, 189, false},
                   {2, app::TargetState::kPartlyWritten, 30, 95, true}};
    end.where_target = 2;
    end.where_step = "send-program";
    end.where_block = 31;
    end.must_include = {0, 2};
    end.relay_open = true;
    json.RunEnd(end);

    ASSERT_EQ(out.lines.size(), 8u);
    const cli::JsonEvent rs = Read(out.lines[0]);
    EXPECT_EQ(rs.event, "run-start");
    EXPECT_EQ(rs.unit, "sim:a");
    EXPECT_EQ(rs.run_start.device, "/dev/pts/3");
    EXPECT_EQ(rs.run_start.rate, 19200);
    EXPECT_EQ(rs.run_start.targets, (std::vector<int>{0, 2}));
    EXPECT_EQ(rs.run_start.sizes[2], 3000);
    ASSERT_EQ(rs.left_out.size(), 1u);
    EXPECT_EQ(rs.left_out[0].target, 1);

    const cli::JsonEvent st = Read(out.lines[1]);
    EXPECT_EQ(st.step.target, 0);
    EXPECT_EQ(st.step.step, "erase-flash");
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
    EXPECT_EQ(fa.failure.block, 31u);
    ASSERT_TRUE(fa.failure.has_reason);
    EXPECT_EQ(fa.failure.reason.kind, "line-lost");
    EXPECT_EQ(fa.failure.reason.error_number, 5);
    EXPECT_EQ(fa.failure.reason.holders, (std::vector<std::pair<int, std::string>>{{42, "minicom"}}));
    EXPECT_EQ(fa.failure.reason.notes, std::vector<std::string>{"a note"});

    const cli::JsonEvent wa = Read(out.lines[6]);
    EXPECT_EQ(wa.event, "wait");
    EXPECT_NEAR(wa.wait_seconds, 2.0, 0.2);

    const cli::JsonEvent re = Read(out.lines[7]);
    EXPECT_EQ(re.event, "run-end");
    EXPECT_EQ(re.run_end.end, "failed");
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

TEST(JsonSchema, ARefusedRunReadsBackWithItsStatusAndEnd) {
    Lines out;
    cli::JsonEvents json(out);
    json.Refused(16, "File format error !", "FILE ERROR", 26);
    ASSERT_EQ(out.lines.size(), 2u);
    const cli::JsonEvent f = Read(out.lines[0]);
    EXPECT_EQ(f.failure.code, 16);
    const cli::JsonEvent e = Read(out.lines[1]);
    EXPECT_EQ(e.run_end.end, "refused");
    EXPECT_EQ(e.run_end.exit, 26);
}

TEST(JsonSchema, WhatIsNoEventOrHasAnUnknownStateIsRefused) {
    cli::JsonEvent e;
    const auto read = [&](const char* text) {
        return cli::ReadJsonEvent(QJsonDocument::fromJson(text).object(), &e);
    };
    EXPECT_FALSE(read(R"({"event":"teleport","time":1})"));
    EXPECT_FALSE(read(R"({"time":1})"));
    EXPECT_FALSE(read(R"({"event":"run-end","time":1,"status":"","exit":1,)"
                      R"("targets":[{"target":"display","state":"melted","blocks_acked":0,"blocks_total":3}]})"));
    EXPECT_FALSE(read(R"({"event":"target-end","time":1,"target":"DISPLAY","size":3})"));
    EXPECT_TRUE(read(R"({"event":"run-end","time":1,"status":"","exit":1,)"
                     R"("targets":[{"target":"display","state":"erased","blocks_acked":0,"blocks_total":3}]})"));
}

}  // namespace
