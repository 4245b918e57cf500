// What the exchange tests share: faults by their command-line form, and the
// checks of a reported error.
#pragma once

#include <string>
#include <vector>

#include "amplifier/amplifier.h"
#include "amplifier/faults.h"
#include "tests/support/portable/environment.h"
#include "tests/support/sim_fixture.h"

namespace ampflash::test {

inline amplifier::Fault F(const std::string& text) {
    std::string error;
    auto f = amplifier::ParseFault(text, &error);
    EXPECT_TRUE(f.has_value()) << text << ": " << error;
    return f.value_or(amplifier::Fault{});
}

inline amplifier::Config WithFaults(const std::vector<std::string>& faults) {
    amplifier::Config c;
    for (const auto& f : faults) c.faults.push_back(F(f));
    return c;
}

// One byte's time on the line at `rate`, as the model and the scripted line count it.
inline Micros ByteTimeAt(std::uint32_t rate) { return amplifier::ByteTime(rate); }

inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class ExchangeTest : public SimFormTest {
protected:
    // The last box is error `code`'s, owned by the window, a warning with OK.
    void ExpectErrorBox(int code) {
        ASSERT_FALSE(boxes.calls.empty());
        const auto& last = boxes.calls.back();
        EXPECT_EQ(last.text, Box(code).text);
        EXPECT_EQ(last.caption, Box(code).caption);
        EXPECT_EQ(last.owner, form->Handle());
        EXPECT_EQ(last.type, static_cast<UINT>(MB_OK | MB_ICONWARNING));
    }
    // The window after the error: bars at zero, the per-step bar hidden, no
    // port object and no port left open, the status line still the step's.
    void ExpectReset(const std::string& status) {
        EXPECT_EQ(form->CommOpen, 0);
        EXPECT_EQ(static_cast<int>(form->ProgressBar1->Position), 0);
        EXPECT_EQ(static_cast<int>(form->ProgressBar2->Position), 0);
        EXPECT_FALSE(form->ProgressBar1->Visible);
        EXPECT_EQ(std::string(form->StatusBar1->SimpleText), status);
        // (A dropped line records no closing.)
        if (amp->drop_count() == 0) {
            for (const PortSession& s : PortSessions()) EXPECT_NE(s.closed, -1) << "a port was left open";
        }
    }
    // Exactly one box, error `code`, and the window reset.
    void ExpectError(int code, const std::string& status) {
        EXPECT_EQ(boxes.calls.size(), 1u);
        ExpectErrorBox(code);
        ExpectReset(status);
    }
    void ClearRecords() {
        boxes.calls.clear();
        at_box.clear();
        samples.clear();
        calls.clear();
    }
};

}  // namespace ampflash::test
