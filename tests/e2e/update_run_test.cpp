// A firmware update as a person does it: build/ampflash-sim serves the
// amplifier over RFC 2217 on loopback, build/ampflash-gui runs in an X server
// of its own with COM1 pointed at it, and xdotool types and clicks. Alt+F,
// the file name into the dialog, Enter, a rate, Alt+S, the closing box, Enter,
// Alt+Q. Afterwards the amplifier's dumped flash is compared with the file.
//
// Screenshots are kept in <build>/e2e/ (the window at start, during the pause
// before CONTROL, at the completion box; with a fault, at the warning box and
// idle after it).
//
// One run reaches the amplifier on a pseudo-terminal that a fake device tree
// shows as a USB serial adapter: nothing names the port, COM1 stands for the
// adapter by itself.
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
#include <sstream>
#include <thread>

#include "tests/rfc2217/sim_process.h"
#include "tests/support/fake_device_tree.h"
#include "tests/support/fixtures.h"
#include "tests/support/portable/flash_dump.h"
#include "tests/support/x_session.h"
#include "updatefile/builder/update_file_builder.h"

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
const QRect kOverallBar(10, 42, 389, 16);    // inside ProgressBar2
const QPoint kRadio38400(164 + 45, 120 + 10);  // on the "38400bps" button
const QRect kRadio38400Mark(164, 120, 20, 21);
const QRect kRadio57600Mark(164, 90, 20, 21);
const QPoint kCheckDisplay(296 + 45, 105 + 10);  // on the "DISPLAY" check box
const QRect kCheckDisplayMark(296, 105, 20, 20);

Bytes Section(std::size_t n, unsigned salt) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 13 + i / 97 + salt * 71) % 255);
    return b;
}

using testsupport::FlashHolds;
using testsupport::ReadDump;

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

    // The amplifier, then the program pointed at it; the window's id. With
    // `on_pty`, the amplifier is on a pseudo-terminal behind a USB adapter
    // of a fake device tree, and nothing tells the program where.
    void StartPrograms(const std::string& name, const std::vector<std::string>& faults, bool on_pty = false) {
        name_ = name;
        dump_ = dir_ / (name + "-dump");
        std::filesystem::remove_all(dump_);
        std::filesystem::create_directories(dump_);
        // Shorter erases than the defaults keep the test short; the firmware
        // start-ups stay as they are, inside the tool's pauses.
        std::vector<std::string> args = {"--dump", dump_.string(), "--time", "erase=300", "--time",
                                         "decoder-erase=2000"};
        const std::vector<std::string> transport =
            on_pty ? std::vector<std::string>{"--pty"} : std::vector<std::string>{"--listen", "127.0.0.1:0"};
        args.insert(args.begin(), transport.begin(), transport.end());
        for (const std::string& f : faults) {
            args.push_back("--fault");
            args.push_back(f);
        }
        sim_.emplace(args);
        std::map<std::string, std::string> env = {
            {"DISPLAY", server_->display()},
            {"QT_QPA_PLATFORM", "xcb"},
            {"QT_ENABLE_HIGHDPI_SCALING", "0"},
            {"QT_FONT_DPI", "120"},  // the design resolution: window coordinates as laid out
        };
        if (on_pty) {
            ASSERT_FALSE(sim_->pty_path().empty()) << "ampflash-sim said: " << sim_->line();
            devices_.emplace();  // the program inherits the tree's root
            ampflash::test::FakeUsbAdapter adapter;
            adapter.node_target = sim_->pty_path();
            by_id_ = devices_->Plug(adapter);
        } else {
            ASSERT_GT(sim_->port(), 0) << "ampflash-sim said: " << sim_->line();
            env["AMPFLASH_COM1"] = "rfc2217://127.0.0.1:" + std::to_string(sim_->port());
        }

        const std::string program = x11::BuildDir() + "/ampflash-gui";
        ASSERT_EQ(access(program.c_str(), X_OK), 0) << program;
        gui_.emplace(program, std::vector<std::string>{}, env, dir_.string(), (dir_ / (name + "-gui.log")).string());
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
        devices_.reset();
    }

    std::filesystem::path dir_, dump_;
    std::string file_, name_, window_;
    Bytes display_, control_, decoder_;
    std::optional<x11::Xvfb> server_;
    std::optional<Desktop> desk_;
    std::optional<amptest::SimProcess> sim_;
    std::optional<x11::Child> gui_;
    std::optional<ampflash::test::FakeDeviceTree> devices_;
    std::string by_id_;  // the adapter's /dev/serial/by-id link, on a pty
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

    EXPECT_TRUE(FlashHolds(ReadDump(dump_ / "display.bin"), display_, 256 * 1024));
    EXPECT_TRUE(FlashHolds(ReadDump(dump_ / "control.bin"), control_, 256 * 1024));
    EXPECT_TRUE(FlashHolds(ReadDump(dump_ / "decoder.bin"), decoder_, 8 * 1024 * 1024));
    std::cout << "[ e2e      ] START to completion box: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

TEST_F(EndToEnd, COM1IsTheUsbAdapterPluggedIn) {
    // An MQDX318KPZ file: no DECODER. A pty carries no break, so DISPLAY is
    // unchecked; CONTROL goes through the running DISPLAY firmware.
    updatefile::UpdateFileBuilder b;
    b.ForFileType(2).Title(kTitle).Display(display_).Control(control_);
    file_ = (dir_ / "E2E-MQDX.BIN").string();
    ASSERT_EQ(b.Save(file_), "");
    StartPrograms("pty", {}, /*on_pty=*/true);
    Shot("1-start");
    SelectFile();
    const QImage before = Shot("accepted");
    ASSERT_TRUE(desk_->Click(window_, kCheckDisplay.x(), kCheckDisplay.y()));
    std::this_thread::sleep_for(300ms);
    const QImage after = Shot("display-unchecked");
    EXPECT_GT(x11::ChangedPixels(before, after, kCheckDisplayMark), 4) << "DISPLAY kept its mark";

    ASSERT_TRUE(desk_->Key(window_, "alt+s"));
    const std::string box = desk_->WaitWindow(kTitle, 60s);
    ASSERT_FALSE(box.empty()) << "no completion box captioned " << kTitle;
    Shot("2-completed", "root");
    Confirm(box, kTitle);
    Quit();

    EXPECT_TRUE(FlashHolds(ReadDump(dump_ / "control.bin"), control_, 256 * 1024));
    // The window's platform layer kept the number with the adapter.
    std::ifstream kept(devices_->NumbersFile());
    std::string line, numbered;
    while (std::getline(kept, line))
        if (!line.starts_with("#")) numbered += line + "\n";
    EXPECT_EQ(numbered, "COM1 " + by_id_ + "\n");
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
    EXPECT_TRUE(FlashHolds(ReadDump(dump_ / "display.bin"), display_, 256 * 1024));
    const Bytes sent(control_.begin(), control_.begin() + (kBadBlock + 1) * 32);
    EXPECT_TRUE(FlashHolds(ReadDump(dump_ / "control.bin"), sent, 256 * 1024));
}

// A file (MQDX318KPZ: no DECODER) with an empty title and a DISPLAY section
// shorter than one block:
// ProgressBar1 gets the range 0..0 while that section goes out and, with a
// CONTROL section of one block, ProgressBar2 the range 1..1. An empty range
// is drawn as the stock control draws it, an empty bar (Qt would draw its
// busy indicator), and the completion box has the empty title as its
// caption (Qt would put the program's name there).
TEST_F(EndToEnd, EmptyRangesShowEmptyBarsAndAnEmptyTitleAnEmptyCaption) {
    display_ = Section(20, 4);
    control_ = Section(40, 5);
    updatefile::UpdateFileBuilder b;
    b.ForFileType(2).Title("").Display(display_).Control(control_);  // no DECODER to write
    file_ = (dir_ / "EMPTY-TITLE.BIN").string();
    ASSERT_EQ(b.Save(file_), "");

    // The window at the warning box of the DISPLAY block: the box comes
    // before the bars are reset, so they still show their ranges.
    StartPrograms("empty-range", {"wrong:display:checksum:0"});
    SelectFile();
    ASSERT_TRUE(desk_->Key(window_, "alt+s"));
    const std::string warning = desk_->WaitWindow("VERIFY ERROR", 60s);
    ASSERT_FALSE(warning.empty()) << "no warning box";
    std::this_thread::sleep_for(300ms);
    Shot("1-warning", "root");
    const QImage at_warning = Shot("2-window-at-warning");
    EXPECT_EQ(x11::BluePixels(at_warning, kStepBar), 0) << "ProgressBar1 (0..0) is not drawn empty";
    EXPECT_EQ(x11::BluePixels(at_warning, kOverallBar), 0) << "ProgressBar2 (1..1) is not drawn empty";
    // Shown all the same: the empty groove, whiter than the status line.
    int groove = 0;
    for (int y = kStepBar.top(); y <= kStepBar.bottom(); ++y)
        for (int x = kStepBar.left(); x <= kStepBar.right(); ++x) groove += qGray(at_warning.pixel(x, y)) > 250;
    EXPECT_GT(groove, kStepBar.width() * kStepBar.height() * 9 / 10) << "ProgressBar1 is not shown";
    Confirm(warning, "VERIFY ERROR");
    Quit();

    // The whole run: the completion box carries the empty title. A window
    // without a name is found as the program's visible window that is not
    // its main window (the root window has no name either).
    StartPrograms("empty-title", {});
    SelectFile();
    ASSERT_TRUE(desk_->Key(window_, "alt+s"));
    auto other_window = [this] {
        const std::string ids = desk_->Shell("xdotool search --onlyvisible --class '^ampflash-gui$'");
        std::istringstream in(ids);
        for (std::string id; in >> id;)
            if (id != window_) return id;
        return std::string();
    };
    std::string box;
    for (const auto end = std::chrono::steady_clock::now() + 90s; box.empty() && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(200ms);
        box = other_window();
    }
    ASSERT_FALSE(box.empty()) << "no completion box";
    std::this_thread::sleep_for(300ms);
    Shot("3-completed", "root");
    for (const char* property : {"WM_NAME", "_NET_WM_NAME"}) {
        const std::string value = desk_->Shell("xprop -id " + box + " " + property);
        SCOPED_TRACE(value);
        // Either not set or an empty string.
        EXPECT_TRUE(value.ends_with("not found.") || value.ends_with(" = ") || value.ends_with(" = \"\""));
    }
    EXPECT_NE(desk_->Shell("xprop -id " + box + " WM_TRANSIENT_FOR").find("window id #"), std::string::npos)
        << "the box is not owned by the main window";
    ASSERT_TRUE(desk_->Key(box, "Return"));
    for (const auto end = std::chrono::steady_clock::now() + 10s; !other_window().empty();) {
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the box stayed";
        std::this_thread::sleep_for(100ms);
    }
    Quit();
    EXPECT_TRUE(FlashHolds(ReadDump(dump_ / "display.bin"), display_, 256 * 1024));
    EXPECT_TRUE(FlashHolds(ReadDump(dump_ / "control.bin"), control_, 256 * 1024));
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
    EXPECT_TRUE(FlashHolds(ReadDump(dump_ / "display.bin"), display_, 256 * 1024));
    EXPECT_FALSE(FlashHolds(ReadDump(dump_ / "control.bin"), control_, 256 * 1024)) << "CONTROL was not to be written";
}

}  // namespace
}  // namespace ampflash::test
