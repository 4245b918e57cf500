// The exchanges on the real clock, through build/ampflash-sim over RFC 2217
// on 127.0.0.1 and through a pseudo-terminal: each step takes the time it
// takes on the virtual clock against the in-process amplifier, within 10 %.
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "amplifier/sim_device.h"
#include "platform/clock.h"
#include "tests/rfc2217/sim_process.h"
#include "tests/support/fixtures.h"
#include "updatefile/builder/update_file_builder.h"

namespace ampflash::test {
namespace {

using platform::Micros;
constexpr Micros kMs = 1000;

struct Step {
    const char* name;
    std::function<int(TForm1*)> run;
    int result;
};

class RealClockTest : public Form1Test {
protected:
    void SetUp() override {
        Form1Test::SetUp();
        const char* old = std::getenv("AMPFLASH_COM1");
        if (old) old_com1_ = old;
        had_com1_ = old != nullptr;
        amplifier::RegisterSimScheme();
    }
    void TearDown() override {
        Form1Test::TearDown();
        if (had_com1_)
            ::setenv("AMPFLASH_COM1", old_com1_.c_str(), 1);
        else
            ::unsetenv("AMPFLASH_COM1");
    }

    // Runs the steps in order against COM1 and returns how long each took on
    // the clock in use. Leaves no port object behind.
    std::vector<Micros> Run(const std::vector<Step>& steps) {
        std::vector<Micros> took;
        for (const Step& s : steps) {
            const Micros t0 = platform::clock().Now();
            const int result = s.run(form);
            took.push_back(platform::clock().Now() - t0);
            EXPECT_EQ(result, s.result) << s.name;
            if (result != s.result) break;
        }
        form->ReportError(99);
        return took;
    }

    // The same steps on the virtual clock against an in-process amplifier
    // with these faults.
    std::vector<Micros> RunVirtual(const std::vector<Step>& steps, const std::vector<std::string>& faults) {
        platform::ScopedVirtualClock vc;
        amplifier::Config c;
        for (const std::string& f : faults) c.faults.push_back(*amplifier::ParseFault(f, nullptr));
        const std::string name = "real-clock-twin-" + std::to_string(::getpid());
        amplifier::SetSimAmplifier(name, std::make_shared<amplifier::Amplifier>(c, vc.get().Now()));
        ::setenv("AMPFLASH_COM1", ("sim:" + name).c_str(), 1);
        std::vector<Micros> took = Run(steps);
        amplifier::SetSimAmplifier(name, nullptr);
        return took;
    }

    void Compare(const std::vector<Step>& steps, const std::vector<Micros>& real, const std::vector<Micros>& virt,
                 const std::vector<std::size_t>& timed) {
        ASSERT_EQ(real.size(), steps.size());
        ASSERT_EQ(virt.size(), steps.size());
        for (std::size_t i : timed) {
            std::printf("  %-40s real %8.1f ms, virtual %8.1f ms\n", steps[i].name, real[i] / 1000.0, virt[i] / 1000.0);
            EXPECT_NEAR(static_cast<double>(real[i]), static_cast<double>(virt[i]), 0.10 * static_cast<double>(virt[i]))
                << steps[i].name;
        }
    }

    bool had_com1_ = false;
    std::string old_com1_;
};

// Over RFC 2217: boot mode with the break, then a silent erase answer:
// error 4 after 20 one-byte reads (4.1 s).
TEST_F(RealClockTest, Rfc2217SilentErase) {
    const std::vector<Step> steps = {
        {"AdjustBaudRate with break", [](TForm1* f) { return f->AdjustBaudRate(0, 19200, 0); }, 1},
        {"EraseFlash, no answer (error 4)", [](TForm1* f) { return f->EraseFlash(); }, 0},
    };
    const std::vector<Micros> virt = RunVirtual(steps, {"silent:display:erase"});
    amptest::SimProcess sim({"--listen", "127.0.0.1:0", "--fault", "silent:display:erase"});
    ASSERT_GT(sim.port(), 0) << sim.line();
    ::setenv("AMPFLASH_COM1", ("rfc2217:" + sim.url()).c_str(), 1);
    boxes.calls.clear();

    const std::vector<Micros> real = Run(steps);

    ASSERT_EQ(boxes.calls.size(), 1u);
    EXPECT_EQ(boxes.calls[0].text, "No response from CPU");
    Compare(steps, real, virt, {0, 1});
}

// Over RFC 2217: the DISPLAY sequence with a short section, each step timed.
TEST_F(RealClockTest, Rfc2217DisplaySequence) {
    OpenDialogAnswerer dialogs;
    updatefile::UpdateFileBuilder b;
    std::vector<std::uint8_t> section(200);
    for (std::size_t i = 0; i < section.size(); ++i) section[i] = static_cast<std::uint8_t>(i * 13 + 5);
    b.ForFileType(1).Title("REAL LINE").Display(section).Control({1}).Decoder({2});
    const std::string path = "/tmp/ampflash-realline-" + std::to_string(::getpid()) + ".BIN";
    ASSERT_EQ(b.Save(path), "");
    dialogs.Choose(path);
    form->Button5Click(form->Button5);
    ASSERT_NE(form->FileType, 0);
    const long start = form->FileInfo.DisplayStart;
    const auto seek_and_send = [start](TForm1* f) {
        SetFilePointer(f->hWriteFile, start, nullptr, FILE_BEGIN);
        return f->SendProgram(0, 57600, 0, 200);
    };
    const std::vector<Step> steps = {
        {"AdjustBaudRate with break", [](TForm1* f) { return f->AdjustBaudRate(0, 19200, 0); }, 1},
        {"EraseFlash", [](TForm1* f) { return f->EraseFlash(); }, 1},
        {"LoadWriteProgram at 57600", [](TForm1* f) { return f->LoadWriteProgram(57600); }, 1},
        {"SendProgram, 200 bytes at 57600", seek_and_send, 1},
    };
    const std::vector<Micros> virt = RunVirtual(steps, {});
    amptest::SimProcess sim({"--listen", "127.0.0.1:0"});
    ASSERT_GT(sim.port(), 0) << sim.line();
    ::setenv("AMPFLASH_COM1", ("rfc2217:" + sim.url()).c_str(), 1);

    const std::vector<Micros> real = Run(steps);

    EXPECT_TRUE(boxes.calls.empty());
    Compare(steps, real, virt, {0, 1, 2, 3});
    ::unlink(path.c_str());
}

// Through a pseudo-terminal (no break reaches the amplifier): the firmware
// answers the 0x00, then ignores 0x55: error 4 after 4.1 s.
TEST_F(RealClockTest, PtyFirmwareIgnoresErase) {
    const std::vector<Step> steps = {
        {"AdjustBaudRate without break", [](TForm1* f) { return f->AdjustBaudRate(0, 19200, 1); }, 1},
        {"EraseFlash, firmware ignores (error 4)", [](TForm1* f) { return f->EraseFlash(); }, 0},
    };
    const std::vector<Micros> virt = RunVirtual(steps, {});
    amptest::SimProcess sim({"--pty"});
    ASSERT_FALSE(sim.pty_path().empty()) << sim.line();
    ::setenv("AMPFLASH_COM1", sim.pty_path().c_str(), 1);
    boxes.calls.clear();

    const std::vector<Micros> real = Run(steps);

    ASSERT_EQ(boxes.calls.size(), 1u);
    EXPECT_EQ(boxes.calls[0].text, "No response from CPU");
    Compare(steps, real, virt, {0, 1});
}

}  // namespace
}  // namespace ampflash::test
