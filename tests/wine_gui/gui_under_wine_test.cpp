// The window programs built for Windows (./run windows) under Wine, in an X
// server and a Wine prefix of their own:
// - test_windows_window.exe, the window toolkit's tests on user32;
// - ampflash-gui.exe driven by the keyboard as a person does it: Alt+F, the
//   file's name into the dialog, Enter, Alt+2 for COM2, Tab Tab to DISPLAY
//   and Space to take it off, Alt+S, the completion box, Enter, Alt+Q. COM2 is Wine's link to the pseudo-terminal
//   of build/ampflash-sim --pty, whose dumped flash is then compared with the
//   file. A pty carries no break, so the file holds CONTROL and DECODER only.
//
// Run by the Windows build's tests (tests/windows/windows_tests.cmake), which
// name its tree in AMPFLASH_WINDOWS_BUILD_DIR. Screenshots are kept in
// <build>/wine_gui/ (the window at start, with the file accepted, with
// DISPLAY off and COM2 chosen, while START runs, the whole screen at the
// completion box).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <QImage>

#include "tests/rfc2217/sim_process.h"
#include "tests/support/portable/flash_dump.h"
#include "tests/support/x_session.h"
#include "updatefile/builder/update_file_builder.h"

namespace ampflash::test {
namespace {

using namespace std::chrono_literals;
using updatefile::Bytes;

constexpr const char* kCaption = "VARN AV-AMP FLASH WRITER  Ver 0.4";
constexpr const char* kDialogTitle = "Select Flash Program File.";
constexpr const char* kTitle = "WINE UPDATE 1.00";
constexpr const char* kWine = "/usr/lib/wine/wine64";
constexpr const char* kWineServer = "/usr/lib/wine/wineserver64";
constexpr std::size_t kCpuFlashSize = 256 * 1024;
constexpr std::size_t kDecoderFlashSize = 8 * 1024 * 1024;
constexpr auto kWhileRunning = std::chrono::seconds(5);  // into the run: CONTROL's program is being sent
constexpr int kBottomStrip = 30;  // pixels: the status line and the step bar over it

// The Windows build tree: AMPFLASH_WINDOWS_BUILD_DIR, else build-win/ beside
// the sources.
std::filesystem::path WindowsBuildDir() {
    if (const char* dir = std::getenv("AMPFLASH_WINDOWS_BUILD_DIR"); dir && *dir) return dir;
    return std::filesystem::path(AMPFLASH_SOURCE_DIR) / "build-win";
}

Bytes Section(std::size_t n, unsigned salt) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + i / 89 + salt * 53) % 251);
    return b;
}

using testsupport::FlashHolds;
using testsupport::ReadDump;

// A registry file (UTF-16, as regedit reads it) that has Wine draw the
// window's Japanese font with IPAPGothic, link it behind the fonts of
// captions and boxes, and draw the window frames itself (there is no window
// manager to do it).
void WriteRegistry(const std::filesystem::path& path) {
    const std::u16string faces[] = {u"MS PGothic", u"\uFF2D\uFF33 \uFF30\u30B4\u30B7\u30C3\u30AF"};
    std::u16string text = u"Windows Registry Editor Version 5.00\r\n\r\n";
    text += u"[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\r\n";
    for (const auto& f : faces) text += u"\"" + f + u"\"=\"IPAPGothic\"\r\n";
    text += u"\r\n[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontLink\\SystemLink]\r\n";
    // REG_MULTI_SZ "ipagp.ttf,IPAPGothic", as hex(7): UTF-16 with two NULs.
    std::string link_hex;
    const std::u16string link = u"ipagp.ttf,IPAPGothic";
    char byte[4];
    for (char16_t c : link + std::u16string(2, u'\0')) {
        for (unsigned v : {static_cast<unsigned>(c & 0xFF), static_cast<unsigned>(c >> 8)}) {
            std::snprintf(byte, sizeof byte, "%02x", v);
            link_hex += link_hex.empty() ? "" : ",";
            link_hex += byte;
        }
    }
    for (const char16_t* f : {u"Tahoma", u"MS Shell Dlg", u"MS Shell Dlg 2"})
        text += u"\"" + std::u16string(f) + u"\"=hex(7):" + std::u16string(link_hex.begin(), link_hex.end()) + u"\r\n";
    text += u"\r\n[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]\r\n\"Managed\"=\"N\"\r\n";
    std::ofstream out(path, std::ios::binary);
    out.write("\xFF\xFE", 2);
    for (char16_t c : text) {
        const char pair[2] = {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
        out.write(pair, 2);
    }
}

// "/a/b" as Wine's Z: drive names it.
std::string WindowsPath(const std::filesystem::path& p) {
    std::string s = "Z:" + p.string();
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

// One X server and one Wine prefix for the tests here. The prefix's Wine
// server stays up from the start to the end (-p): Wine's device manager
// gives this machine's serial devices COM names each time a server starts,
// and those are taken away once, here, so that no COM name reaches a real
// device (/dev/ttyS0 is the kernel console on these machines).
class UnderWine : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (access(kWine, X_OK) != 0) {
            skip_ = std::string("Wine is not installed (") + kWine + ")";
            return;
        }
        const std::string xvfb = x11::FindProgram("Xvfb");
        if (xvfb.empty() || x11::FindProgram("xdotool").empty() || x11::FindProgram("import").empty()) {
            skip_ = "Xvfb, xdotool and ImageMagick's import are needed";
            return;
        }
        started_ = std::chrono::steady_clock::now();
        dir_ = std::filesystem::path(x11::BuildDir()) / "wine_gui";
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        server_.emplace(xvfb);
        if (server_->display().empty()) {
            failure_ = "Xvfb did not start";
            return;
        }
        env_ = {{"DISPLAY", server_->display()}, {"WINEPREFIX", (dir_ / "prefix").string()}, {"WINEDEBUG", "-all"}};
        failure_ = MakePrefix();
        prepared_ = std::chrono::steady_clock::now();
    }

    static void TearDownTestSuite() {
        if (!env_.empty()) Run(kWineServer, {"-k"}, "wineserver-end", 10s);
        server_.reset();
        env_.clear();
    }

    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        ASSERT_EQ(failure_, "");
    }

    // A program with the prefix's environment; its wait status, -1 if it
    // did not end within `timeout`.
    static int Run(const std::string& program, const std::vector<std::string>& args, const std::string& log,
                   std::chrono::milliseconds timeout) {
        x11::Child child(program, args, env_, dir_.string(), (dir_ / (log + ".log")).string());
        return child.Wait(timeout);
    }

    static std::string MakePrefix() {
        // A pty has no DTR for the port class to set: the modem lines are
        // kept in memory for Wine (tests/windows/pty_modem_lines.c).
        const std::string source = std::string(AMPFLASH_SOURCE_DIR) + "/tests/windows/pty_modem_lines.c";
        if (Run("/usr/bin/cc", {"-shared", "-fPIC", "-O2", "-o", ModemLines().string(), source, "-ldl"}, "cc", 60s) != 0)
            return "cannot build pty_modem_lines.so";
        if (Run(kWine, {"wineboot", "-i"}, "wineboot", 120s) != 0) return "wineboot -i failed";
        Run(kWineServer, {"-w"}, "wineserver-wait", 60s);
        if (Run(kWineServer, {"-p"}, "wineserver", 10s) != 0) return "the Wine server did not start";
        Run(kWine, {"cmd", "/c", "exit"}, "cmd", 60s);  // the device manager has made the COM names
        for (const auto& link : std::filesystem::directory_iterator(dir_ / "prefix" / "dosdevices"))
            if (link.path().filename().string().starts_with("com")) std::filesystem::remove(link.path());
        WriteRegistry(dir_ / "window.reg");
        if (Run(kWine, {"regedit", "/S", WindowsPath(dir_ / "window.reg")}, "regedit", 60s) != 0)
            return "regedit failed";
        return "";
    }

    static std::filesystem::path ModemLines() { return dir_ / "pty_modem_lines.so"; }

    static std::chrono::steady_clock::time_point started_, prepared_;
    static std::string skip_, failure_;
    static std::filesystem::path dir_;
    static std::optional<x11::Xvfb> server_;
    static std::map<std::string, std::string> env_;
};

std::chrono::steady_clock::time_point UnderWine::started_, UnderWine::prepared_;
std::string UnderWine::skip_, UnderWine::failure_;
std::filesystem::path UnderWine::dir_;
std::optional<x11::Xvfb> UnderWine::server_;
std::map<std::string, std::string> UnderWine::env_;

auto Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

TEST_F(UnderWine, WindowToolkitTestsPass) {
    const std::filesystem::path exe = WindowsBuildDir() / "test_windows_window.exe";
    if (!std::filesystem::exists(exe)) GTEST_SKIP() << exe << " is not built (./run windows builds it)";
    const int status = Run(kWine, {exe.string()}, "toolkit", 120s);
    std::ifstream log(dir_ / "toolkit.log");
    const std::string output((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ]"), std::string::npos) << output;
}

TEST_F(UnderWine, WritesControlAndDecoderThroughCom2ToTheCompletionBox) {
    const std::filesystem::path exe = WindowsBuildDir() / "ampflash-gui.exe";
    if (!std::filesystem::exists(exe)) GTEST_SKIP() << exe << " is not built (./run windows builds it)";
    const auto test_start = std::chrono::steady_clock::now();
    std::filesystem::create_directories(dir_ / "dump");
    const Bytes control = Section(2148, 2), decoder = Section(4113, 3);
    const std::filesystem::path file = dir_ / "WINE.BIN";
    ASSERT_EQ(updatefile::UpdateFileBuilder().ForFileType(1).Title(kTitle).Control(control).Decoder(decoder).Save(
                  file.string()),
              "");
    const x11::Desktop desk(server_->display());

    amptest::SimProcess sim({"--pty", "--dump", (dir_ / "dump").string()});
    ASSERT_FALSE(sim.pty_path().empty()) << "ampflash-sim said: " << sim.line();
    const std::filesystem::path com2 = dir_ / "prefix" / "dosdevices" / "com2";
    std::filesystem::create_symlink(sim.pty_path(), com2);
    struct Unlink {
        std::filesystem::path link;
        ~Unlink() { std::filesystem::remove(link); }
    } unlink{com2};

    auto gui_env = env_;
    gui_env["LD_PRELOAD"] = ModemLines().string();
    x11::Child gui(kWine, {exe.string()}, gui_env, dir_.string(), (dir_ / "gui.log").string());
    const std::string window = desk.WaitWindow(kCaption, 60s);
    ASSERT_FALSE(window.empty()) << "no window captioned " << kCaption;
    desk.Shot(window, (dir_ / "1-start.png").string());

    ASSERT_TRUE(desk.Key(window, "alt+f"));
    const std::string dialog = desk.WaitWindow(kDialogTitle, 20s);
    ASSERT_FALSE(dialog.empty()) << "FILE SELECT opened no dialog";
    ASSERT_TRUE(desk.Type(dialog, WindowsPath(file)));
    ASSERT_TRUE(desk.Key(dialog, "Return"));
    ASSERT_TRUE(desk.WaitGone(kDialogTitle, 20s)) << "the dialog stayed";
    desk.Shot(window, (dir_ / "2-accepted.png").string());

    // COM2 by its accelerator, which also gives it the focus. The file has
    // no DISPLAY section: DISPLAY off. Tab goes from the checked COM port to
    // the checked bit rate and on to DISPLAY, and Space takes its mark away.
    ASSERT_TRUE(desk.Key(window, "alt+2"));
    ASSERT_TRUE(desk.Key(window, "Tab Tab space"));
    desk.Shot(window, (dir_ / "3-display-off-com2.png").string());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(desk.Key(window, "alt+s"));
    // The window is painted while START runs: the step bar over the status
    // line fills (it is hidden before the run).
    std::this_thread::sleep_for(kWhileRunning);
    const QImage running = desk.Shot(window, (dir_ / "4-running.png").string());
    EXPECT_GT(x11::BluePixels(running, QRect(0, running.height() - kBottomStrip, running.width(), kBottomStrip)), 50)
        << "no step bar drawn while START runs (4-running.png)";
    const std::string box = desk.WaitWindow(kTitle, 120s);
    if (box.empty()) desk.Shot("root", (dir_ / "5-no-completion.png").string());
    ASSERT_FALSE(box.empty()) << "no completion box captioned " << kTitle << " (see 5-no-completion.png)";
    const auto took = std::chrono::steady_clock::now() - start;
    desk.Shot("root", (dir_ / "5-completed.png").string());
    ASSERT_TRUE(desk.Key(box, "Return"));
    ASSERT_TRUE(desk.WaitGone(kTitle, 20s)) << "the completion box stayed";
    ASSERT_TRUE(desk.Key(window, "alt+q"));
    const int status = gui.Wait(30s);
    ASSERT_NE(status, -1) << "the program did not end after QUIT";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

    // The amplifier writes its whole flash as it ends.
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_TRUE(FlashHolds(ReadDump(dir_ / "dump" / "control.bin"), control, kCpuFlashSize));
    EXPECT_TRUE(FlashHolds(ReadDump(dir_ / "dump" / "decoder.bin"), decoder, kDecoderFlashSize));
    std::cout << "[ wine     ] X server and prefix ready: " << Ms(prepared_ - started_)
              << " ms; START to completion box: " << Ms(took)
              << " ms; this test: " << Ms(std::chrono::steady_clock::now() - test_start) << " ms\n";
}

}  // namespace
}  // namespace ampflash::test
