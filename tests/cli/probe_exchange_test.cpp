// The probe's exchange on a scripted line and the virtual clock: which rates
// it tries and in what order, how many 0x00 bytes it sends, what it counts as
// an answer, and the port's reason when the port does not open.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/ports/probe_exchange.h"
#include "platform/clock.h"
#include "tests/protocol/scripted_line.h"

namespace {

using ampflash::test::ScriptedLine;
using Outcome = cli::ProbeResult::Outcome;

constexpr platform::Micros kFirmwareDelay = 2'000;  // the firmware's time to answer

// Notes the order of what the exchange tells.
struct Steps final : cli::ProbeListener {
    std::vector<std::string> told;
    void LineReady() override { told.push_back("ready"); }
    void RateDone(const cli::ProbeRate& r) override {
        told.push_back(std::to_string(r.rate) + (r.Answered() ? " answered" : " silent"));
    }
};

TEST(ProbeExchange, TriesTheRatesInTurnAndStopsAtTheFirstAnswered) {
    struct Case {
        const char* name;
        int only_rate;        // the request's rate; 0 for all
        int answers_at;       // the firmware's rate
        int ignores_first;    // writes it lets pass before it answers
        std::uint8_t reply;   // what it answers with
        Outcome outcome;
        std::vector<std::string> told;
        int sent;
        int answered;         // answers at the last rate tried
    };
    const std::vector<Case> cases = {
        {"answers at 19200", 0, 19200, 0, 0x00, Outcome::kAnswered,
         {"ready", "57600 silent", "38400 silent", "19200 answered"}, 9, 3},
        // Once one byte is answered, two more measure the round trip.
        {"first byte unanswered", 9600, 9600, 1, 0x00, Outcome::kAnswered, {"ready", "9600 answered"}, 4, 3},
        // A garbled answer is no answer: every rate, three bytes each, fewer than a block.
        {"garbled at every rate", 0, 0, 0, 0xF8, Outcome::kNoAnswer,
         {"ready", "57600 silent", "38400 silent", "19200 silent", "9600 silent"}, 12, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ScopedVirtualClock clock;
        ScriptedLine line;
        int writes = 0;
        line.on_write = [&](const ScriptedLine::Bytes&) {
            if ((c.answers_at == 0 || static_cast<int>(line.rate) == c.answers_at) && writes++ >= c.ignores_first)
                line.Send(kFirmwareDelay, {c.reply});
        };
        // Left over from before the port opened: dropped and counted.
        line.Send(100'000, {0x55, 0xAA});

        Steps steps;
        const cli::ProbeResult r = cli::RunProbe({"script:probe", "script:probe", c.only_rate, nullptr}, &steps);

        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(steps.told, c.told);
        EXPECT_EQ(r.stray, 2);
        EXPECT_EQ(r.sent, c.sent);
        EXPECT_EQ(line.written, ScriptedLine::Bytes(c.sent, cli::kProbeByte));
        ASSERT_EQ(r.rates.size(), c.told.size() - 1);
        const cli::ProbeRate& last = r.rates.back();
        EXPECT_EQ(static_cast<int>(last.round_trips.size()), c.answered);
        for (platform::Micros t : last.round_trips) EXPECT_GE(t, kFirmwareDelay);
        if (c.reply != 0x00) {
            for (const cli::ProbeRate& rate : r.rates)
                EXPECT_EQ(rate.others, std::vector<std::uint8_t>(3, c.reply)) << rate.rate;
        }
    }
}

TEST(ProbeExchange, APortThatDoesNotOpenGivesItsReasonAndSendsNothing) {
    Steps steps;
    const cli::ProbeResult r = cli::RunProbe({"/nonexistent/ttyProbe", "/nonexistent/ttyProbe", 0, nullptr}, &steps);
    EXPECT_EQ(r.outcome, Outcome::kNotOpened);
    ASSERT_TRUE(r.failure.has_value());
    EXPECT_EQ(r.failure->error_number, ENOENT);
    EXPECT_TRUE(steps.told.empty());
    EXPECT_EQ(r.sent, 0);
}

}  // namespace
