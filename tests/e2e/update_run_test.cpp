// A firmware update as a person does it: build/ampflash-sim serves the
// amplifier over RFC 2217 on loopback, build/ampflash-gui runs in an X server
// of its own with COM1 pointed at it, and xdotool types and clicks. Alt+F,
// the file name into the dialog, Enter, a rate, Alt+S, the closing box, Enter,
// Alt+Q. Afterwards the amplifier's dumped flash is compared with the file.
//
// Screenshots are kept in <build>/e2e/ (the window at start, during the pause
// before CONTROL, at the completion box; with a fault, at the warning box and
// idle after it).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <thread>

#include "tests/rfc2217/sim_process.h"
#include "tests/support/fixtures.h"
#include "tests/support/x_session.h"
#include "updatefile/builder/UpdateFileBuilder.h"

namespace ampflash::test {
namespace {

using namespace std::chrono_literals;
using updatefile::Bytes;
using x11::Desktop;

constexpr const char* kCaption = "VARN AV-AMP FLASH WRITER  Ver 0.4";
constexpr const char* kDialogTitle = "Select Flash Program File.";
constexpr const char* kTitle = "E2E UPDATE 1.00";

// Places in the window at the design resolution (120 dpi), window coordinates.
const QRect kStartLabel(163, 229, 85, 15);   // the caption of START
const QRect kStepBar(242, 274, 157, 15);     // inside ProgressBar1, over the status line
const QPoint kRadio38400(164 + 45, 120 + 10);  // on the "38400bps" button
const QRect kRadio38400Mark(164, 120, 20, 21);
const QRect kRadio57600Mark(164, 90, 20, 21);

Bytes Section(std::size_t n, unsigned salt) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 13 + i / 97 + salt * 71) % 255);
    return b;
}

Bytes ReadAll(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

::testing::AssertionResult Holds(const Bytes& flash, const Bytes& section, std::size_t flash_size) {
    if (flash.size() != flash_size) return ::testing::AssertionFailure() << "dump of " << flash.size() << " bytes";
    if (!std::equal(section.begin(), section.end(), flash.begin()))
        return ::testing::AssertionFailure() << "the flash does not start with the section";
    if (!std::all_of(flash.begin() + static_cast<std::ptrdiff_t>(section.size()), flash.end(),
                     [](std::uint8_t b) { return b == 0xFF; }))
        return ::testing::AssertionFailure() << "the flash is not erased after the section";
    return ::testing::AssertionSuccess();
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string xvfb = x11::FindProgram("Xvfb");
        if (xvfb.empty() || x11::FindProgram("xdotool").empty() || x11::FindProgram("import").empty())
            GTEST_SKIP() << "Xvfb, xdotool and ImageMagick's import are needed";
        dir_ = std::filesystem::path(x11::BuildDir()) / "e2e";
        std::filesystem::create_directories(dir_);
        server_.emplace(xvfb);
        ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
        desk_.emplace(server_->display());

        display_ = Section(3000, 1);
        control_ = Section(2148, 2);
        decoder_ = Section(4113, 3);
        updatefile::UpdateFileBuilder b;
        b.ForFileType(1).Title(kTitle).Display(display_).Control(control_).Decoder(decoder_);
        file_ = (dir_ / "E2E.BIN").string();
        ASSERT_EQ(b.Save(file_), "");
    }

    // The amplifier, then the program pointed at it; the window's id.
    void StartPrograms(const std::string& name, const std::vector<std::string>& faults) {
        name_ = name;
        dump_ = dir_ / (name + "-dump");
        std::filesystem::remove_all(dump_);
        std::filesystem::create_directories(dump_);
        // Shorter erases than the defaults keep the test short; the firmware
        // start-ups stay as they are, inside the tool's pauses.
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--dump", dump_.string(),
                                         "--time",   "erase=300",   "--time", "decoder-erase=2000"};
        for (const std::string& f : faults) {
            args.push_back("--fault");
            args.push_back(f);
        }
        sim_.emplace(args);
        ASSERT_GT(sim_->port(), 0) << "ampflash-sim said: " << sim_->line();

        const std::string program = x11::BuildDir() + "/ampflash-gui";
        ASSERT_EQ(access(program.c_str(), X_OK), 0) << program;
        gui_.emplace(program, std::vector<std::string>{},
                     std::map<std::string, std::string>{
                         {"DISPLAY", server_->display()},
                         {"QT_QPA_PLATFORM", "xcb"},
                         {"QT_ENABLE_HIGHDPI_SCALING", "0"},
                         {"QT_FONT_DPI", "120"},  // the design resolution: window coordinates as laid out
                         {"AMPFLASH_COM1", "rfc2217://127.0.0.1:" + std::to_string(sim_->port())}},
                     dir_.string(), (dir_ / (name + "-gui.log")).string());
        window_ = desk_->WaitWindow(kCaption, 20s);
        ASSERT_FALSE(window_.empty()) << "no window captioned " << kCaption;
        std::this_thread::sleep_for(500ms);  // the first paint
    }

    QImage Shot(const std::string& what, const std::string& id = "") {
        const std::string path = (dir_ / (name_ + "-" + what + ".png")).string();
        QImage image = desk_->Shot(id.empty() ? window_ : id, path);
        EXPECT_FALSE(image.isNull()) << path;
        return image;
    }

    // Alt+F, the name typed into the dialog, Enter.
    void SelectFile() {
        ASSERT_TRUE(desk_->Key(window_, "alt+f"));
        const std::string dialog = desk_->WaitWindow(kDialogTitle, 10s);
        ASSERT_FALSE(dialog.empty()) << "FILE SELECT opened no dialog";
        ASSERT_TRUE(desk_->Type(dialog, file_));
        ASSERT_TRUE(desk_->Key(dialog, "Return"));
        ASSERT_TRUE(desk_->WaitGone(kDialogTitle, 10s));
        std::this_thread::sleep_for(300ms);
    }

    void ChooseRate38400() {
        const QImage before = Shot("rate-before");
        ASSERT_TRUE(desk_->Click(window_, kRadio38400.x(), kRadio38400.y()));
        std::this_thread::sleep_for(300ms);
        const QImage after = Shot("rate-after");
        EXPECT_GT(x11::ChangedPixels(before, after, kRadio38400Mark), 4) << "38400 did not get the mark";
        EXPECT_GT(x11::ChangedPixels(before, after, kRadio57600Mark), 4) << "57600 kept the mark";
    }

    // Presses Enter on the box named `caption` and waits for it to go.
    void Confirm(const std::string& box, const std::string& caption) {
        ASSERT_TRUE(desk_->Key(box, "Return"));
        ASSERT_TRUE(desk_->WaitGone(caption, 10s)) << "the box stayed";
        std::this_thread::sleep_for(300ms);
    }

    // Alt+Q; the program ends with 0. Then the amplifier is stopped (its
    // dump written on the way out).
    void Quit() {
        ASSERT_TRUE(desk_->Key(window_, "alt+q"));
        const int status = gui_->Wait(15s);
        ASSERT_NE(status, -1) << "the program did not end after Alt+Q";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(sim_->Stop(), 0);
    }

    bool WaitForFile(const std::filesystem::path& p, std::chrono::seconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (std::filesystem::exists(p)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    void TearDown() override {
        gui_.reset();  // killed by pid if still running
        sim_.reset();
        desk_.reset();
        server_.reset();
    }

    std::filesystem::path dir_, dump_;
    std::string file_, name_, window_;
    Bytes display_, control_, decoder_;
    std::optional<x11::Xvfb> server_;
    std::optional<Desktop> desk_;
    std::optional<amptest::SimProcess> sim_;
    std::optional<x11::Child> gui_;
};

TEST_F(EndToEnd, UpdatesAllThreeTargets) {
    StartPrograms("run", {});
    const QImage start = Shot("1-start");
    EXPECT_LT(x11::DarkPixels(start, kStartLabel), 5) << "START is enabled before a file is chosen";

    SelectFile();
    const QImage accepted = Shot("accepted");
    EXPECT_GT(x11::DarkPixels(accepted, kStartLabel), 20) << "START is not enabled: the file was not accepted";
    ChooseRate38400();

    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(desk_->Key(window_, "alt+s"));
    // The DISPLAY CPU restarts into its new firmware (and the amplifier dumps
    // it) during the 8 s pause before CONTROL.
    ASSERT_TRUE(WaitForFile(dump_ / "display.bin", 60s)) << "the DISPLAY section never ended";
    const QImage pause = Shot("2-control-pause");
    EXPECT_GT(x11::BluePixels(pause, kStepBar), 50) << "the per-step bar shows no progress during the pause";

    const std::string box = desk_->WaitWindow(kTitle, 90s);
    ASSERT_FALSE(box.empty()) << "no completion box captioned " << kTitle;
    const auto took = std::chrono::steady_clock::now() - started;
    Shot("3-completed", "root");
    EXPECT_EQ(desk_->WaitWindow("VERIFY ERROR", 0ms), "");
    Confirm(box, kTitle);
    const QImage idle = Shot("4-idle");
    EXPECT_GT(x11::DarkPixels(idle, kStartLabel), 20) << "START is not enabled after the run";
    EXPECT_EQ(x11::BluePixels(idle, kStepBar), 0) << "the per-step bar is still shown";
    Quit();

    EXPECT_TRUE(Holds(ReadAll(dump_ / "display.bin"), display_, 256 * 1024));
    EXPECT_TRUE(Holds(ReadAll(dump_ / "control.bin"), control_, 256 * 1024));
    EXPECT_TRUE(Holds(ReadAll(dump_ / "decoder.bin"), decoder_, 8 * 1024 * 1024));
    std::cout << "[ e2e      ] START to completion box: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

TEST_F(EndToEnd, WrongChecksumInControlShowsTheWarningAndLeavesTheWindowIdle) {
    constexpr int kBadBlock = 3;
    StartPrograms("fault", {"wrong:control:checksum:" + std::to_string(kBadBlock)});
    Shot("1-start");
    SelectFile();
    ASSERT_TRUE(desk_->Key(window_, "alt+s"));

    const std::string box = desk_->WaitWindow("VERIFY ERROR", 90s);
    ASSERT_FALSE(box.empty()) << "no warning box";
    Shot("2-warning", "root");
    EXPECT_EQ(desk_->WaitWindow(kTitle, 0ms), "") << "a completion box as well";
    Confirm(box, "VERIFY ERROR");
    const QImage idle = Shot("3-idle");
    EXPECT_GT(x11::DarkPixels(idle, kStartLabel), 20) << "START is not enabled again";
    EXPECT_EQ(x11::BluePixels(idle, kStepBar), 0) << "the per-step bar is still shown";
    Quit();

    // DISPLAY stays written; CONTROL holds the blocks up to the one whose
    // reply was wrong, and nothing after it.
    EXPECT_TRUE(Holds(ReadAll(dump_ / "display.bin"), display_, 256 * 1024));
    const Bytes sent(control_.begin(), control_.begin() + (kBadBlock + 1) * 32);
    EXPECT_TRUE(Holds(ReadAll(dump_ / "control.bin"), sent, 256 * 1024));
}

// SIGTERM during a run: the window's program does what `ampflash write` does
// on SIGTERM. Here it comes in the pause before CONTROL (DISPLAY written): the
// run stops at the pause's next half second, the state of each target goes to
// standard error, and the program ends with 143 and the port closed.
TEST_F(EndToEnd, SigtermStopsTheRunAndSaysWhatItLeft) {
    StartPrograms("sigterm", {});
    SelectFile();
    ASSERT_TRUE(desk_->Key(window_, "alt+s"));
    ASSERT_TRUE(WaitForFile(dump_ / "display.bin", 60s)) << "the DISPLAY section never ended";
    ASSERT_EQ(::kill(gui_->pid(), SIGTERM), 0);
    const int status = gui_->Wait(15s);
    ASSERT_NE(status, -1) << "the program did not end after SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << status;

    std::ifstream log(dir_ / "sigterm-gui.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);)
        if (line.starts_with("ampflash-gui: ")) lines.push_back(line);
    const std::vector<std::string> expected = {
        "ampflash-gui: SIGTERM: stopping at the next point between two exchanges (a second SIGTERM ends at once)",
        "ampflash-gui: Stopped on SIGTERM in CONTROL during the pause before it.",
        "ampflash-gui: DISPLAY: written",
        "ampflash-gui: CONTROL: untouched",
        "ampflash-gui: DECODER: untouched",
        "ampflash-gui: A new run must include CONTROL and DECODER (--only control,decoder).",
    };
    EXPECT_EQ(lines, expected);

    EXPECT_EQ(sim_->Stop(), 0);
    EXPECT_TRUE(Holds(ReadAll(dump_ / "display.bin"), display_, 256 * 1024));
    EXPECT_FALSE(Holds(ReadAll(dump_ / "control.bin"), control_, 256 * 1024)) << "CONTROL was not to be written";
}

}  // namespace
}  // namespace ampflash::test
