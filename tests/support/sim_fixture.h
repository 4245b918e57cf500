// SimFormTest: the main window against the in-process simulated amplifier on
// the virtual clock.
//
// Built on Form1Test (a fresh shown TForm1 in `form`, message boxes recorded in
// `boxes`). In addition it
//   - installs a virtual clock (platform::ScopedVirtualClock) for the test;
//   - registers the "sim" scheme and puts an amplifier::Amplifier behind
//     "sim:<unique name>"; AMPFLASH_COM1 points at it for the test and is
//     restored afterwards. SetUp starts one with the default Config; call
//     StartAmplifier(config) to replace it (before the operation under test);
//   - records a Sample of the window at every repaint (`samples`) and at every
//     message box (`at_box`): time, both bars, the per-step bar's visibility
//     and the status text.
//
// Helpers:
//   AcceptFile(builder)  writes the update file to a temporary file, answers
//                        the open dialog with it and clicks FILE SELECT
//                        (Button5Click); asserts that the file was accepted.
//   SeekToSection(t)     moves hWriteFile to the section's start, as START does.
//   ToAmp(), ToHost()    the amplifier's transcript: bytes in each direction
//                        with the time each reached its receiver; ToAmp(t)
//                        only those that arrived after t (a step's own
//                        bytes: t = Now() before the step).
//   WatchCalls(names)    also records a Sample at every call of the named
//                        Win32 functions (`calls`, with the handle), e.g. the
//                        bar as each block is written.
//   PortSessions()       each time the port was opened (DTR raised on a line
//                        that had it down) and closed (DTR dropped); a line
//                        the model dropped (fault `drop`) records no closing.
//   Breaks()             the times the break went on (a break sequence has
//                        two: 250 ms, then 1000 ms).
//   Now()                the virtual clock.
//   Box(code)            the text and caption the error table gives `code`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "amplifier/amplifier.h"
#include "platform/clock.h"
#include "tests/support/fixtures.h"
#include "updatefile/builder/update_file_builder.h"

namespace ampflash::test {

using platform::Micros;
using Bytes = std::vector<std::uint8_t>;

constexpr Micros kMs = 1000;
constexpr Micros kSecond = 1'000'000;

// The window as it stood at one moment.
struct Sample {
    Micros time = 0;
    int bar1 = 0, bar1_min = 0, bar1_max = 0, bar1_step = 0;
    bool bar1_visible = false;
    int bar2 = 0;
    std::string status;
};

// Bytes in one direction of the line, with the time each reached its receiver.
struct Traffic {
    Bytes bytes;
    std::vector<Micros> times;
};

struct PortSession {
    Micros opened = 0;
    Micros closed = -1;  // -1 while still open
};

struct CallSample {
    std::string function;
    HANDLE handle;
    Sample at;
};

struct ErrorBox {
    std::string text, caption;
};
// The box of error `code` of the window's error table.
ErrorBox Box(int code);

class SimFormTest : public Form1Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Replaces the amplifier behind COM1 with a new one made from `config`,
    // at the virtual clock's current time.
    void StartAmplifier(amplifier::Config config = {});

    // Accepts the update file made by `b` through FILE SELECT.
    void AcceptFile(const updatefile::UpdateFileBuilder& b);
    // Moves the accepted file's pointer to a section's start (0, 1, 2).
    void SeekToSection(int target);

    Traffic ToAmp(Micros since = -1) const;
    Traffic ToHost(Micros since = -1) const;
    void WatchCalls(std::vector<std::string> functions);
    std::vector<PortSession> PortSessions() const;
    std::vector<Micros> Breaks() const;
    Micros Now() { return vclock_.get().Now(); }
    platform::VirtualClock& clock() { return vclock_.get(); }
    // A sample of the window now.
    Sample Snapshot();

    std::shared_ptr<amplifier::Amplifier> amp;
    std::string port_name;  // "sim:<name>", what COM1 stands for
    RepaintCounter repaints;
    std::vector<Sample> samples;  // one per repaint
    std::vector<Sample> at_box;   // one per message box
    std::vector<CallSample> calls;  // see WatchCalls
    OpenDialogAnswerer dialogs;

private:
    platform::ScopedVirtualClock vclock_;
    std::string sim_name_;
    std::vector<std::string> file_paths_;
    bool had_com1_ = false;
    std::string old_com1_;
};

}  // namespace ampflash::test
