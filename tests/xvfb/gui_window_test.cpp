// The real program in a real X server: its window found by caption, sized
// by the layout at the screen's resolution, photographed, and closed by Esc
// (QUIT), after which the program ends with 0.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QColor>
#include <QImage>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "tests/rfc2217/sim_process.h"
#include "tests/support/fixtures.h"
#include "tests/support/x_session.h"
#include "updatefile/builder/update_file_builder.h"

namespace ampflash::test {
namespace {

constexpr const char* kCaption = "VARN AV-AMP FLASH WRITER  Ver 0.4";

using x11::BuildDir;
using x11::FindProgram;
using x11::WaitFor;

struct DpiCase {
    int dpi;  // the screen resolution the program sees
    int width, height;
};

class GuiWindow : public ::testing::TestWithParam<DpiCase> {};

TEST_P(GuiWindow, OpensSizedCaptionedAndQuitsWithEsc) {
    const std::string xvfb = FindProgram("Xvfb"), xdotool = FindProgram("xdotool");
    if (xvfb.empty() || xdotool.empty()) GTEST_SKIP() << "Xvfb or xdotool is not installed";
    const std::string import = FindProgram("import");
    ASSERT_FALSE(import.empty()) << "ImageMagick's import is needed for the screenshot";
    const std::string program = BuildDir() + "/ampflash-gui";
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << program;

    x11::Xvfb server(xvfb);
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    const DpiCase c = GetParam();

    const pid_t gui = fork();
    ASSERT_GE(gui, 0);
    if (gui == 0) {
        setenv("DISPLAY", server.display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        // The resolution in logical pixels, without Qt's own scaling on top.
        setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
        setenv("QT_FONT_DPI", std::to_string(c.dpi).c_str(), 1);
        execl(program.c_str(), "ampflash-gui", static_cast<char*>(nullptr));
        _exit(127);
    }
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper{gui};

    int status = 0;
    const x11::Desktop desktop(server.display());
    const std::string id =
        desktop.Shell("timeout 20 " + xdotool + " search --sync --name '^" + std::string(kCaption) + "$' | head -n 1", &status);
    ASSERT_FALSE(id.empty()) << "no window captioned \"" << kCaption << "\"";

    EXPECT_EQ(desktop.Shell(xdotool + " getwindowname " + id, &status), kCaption);
    const std::string geometry = desktop.Shell(xdotool + " getwindowgeometry --shell " + id, &status);
    int width = 0, height = 0;
    for (size_t at = 0; at < geometry.size();) {
        size_t end = geometry.find('\n', at);
        if (end == std::string::npos) end = geometry.size();
        const std::string line = geometry.substr(at, end - at);
        if (line.rfind("WIDTH=", 0) == 0) width = std::atoi(line.c_str() + 6);
        if (line.rfind("HEIGHT=", 0) == 0) height = std::atoi(line.c_str() + 7);
        at = end + 1;
    }
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);

    // Let the first paint settle, then photograph the client area.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string shot = BuildDir() + "/xvfb_window_" + std::to_string(c.dpi) + "dpi.png";
    std::filesystem::remove(shot);
    desktop.Shell(import + " -window " + id + " " + shot, &status);
    ASSERT_EQ(status, 0) << "import failed";
    QImage image(QString::fromStdString(shot));
    ASSERT_FALSE(image.isNull()) << shot;
    EXPECT_EQ(image.size(), QSize(c.width, c.height));
    // Something is drawn where the file title and the status line are.
    auto dark_pixels = [&image](int top, int bottom) {
        int n = 0;
        for (int y = top; y < bottom; ++y)
            for (int x = 0; x < image.width(); ++x) n += qGray(image.pixel(x, y)) < 96;
        return n;
    };
    const double s = c.dpi / 120.0;
    EXPECT_GT(dark_pixels(int(5 * s), int(35 * s)), 20) << "the \"( No file selected )\" panel";
    EXPECT_GT(dark_pixels(int(265 * s), c.height), 20) << "the status line";

    // Esc clicks QUIT wherever the focus is; the program then ends with 0.
    desktop.Shell(xdotool + " windowfocus --sync " + id + " key Escape", &status);
    const int exit_status = WaitFor(gui, std::chrono::seconds(10));
    reaper.pid = -1;
    ASSERT_NE(exit_status, -1) << "the program did not end after Esc";
    EXPECT_TRUE(WIFEXITED(exit_status));
    EXPECT_EQ(WEXITSTATUS(exit_status), 0);
}

INSTANTIATE_TEST_SUITE_P(Resolutions, GuiWindow,
                         ::testing::Values(DpiCase{120, 408, 295},  // the design resolution
                                           DpiCase{96, 326, 236}),  // scaled by 96/120
                         [](const auto& info) { return std::to_string(info.param.dpi) + "dpi"; });

// The command line runs on the platform QT_QPA_PLATFORM names when it can
// start: with an X server behind DISPLAY, the window it drives is on that
// server while a write runs (here against an amplifier that never answers
// the bit-rate adjustment), and no fallback is announced.
TEST(CommandLine, RunsOnTheNamedPlatformWhenItStarts) {
    const std::string xvfb = FindProgram("Xvfb"), xdotool = FindProgram("xdotool");
    if (xvfb.empty() || xdotool.empty()) GTEST_SKIP() << "Xvfb or xdotool is not installed";
    x11::Xvfb server(xvfb);
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    const x11::Desktop desktop(server.display());

    const std::string dir = BuildDir() + "/xvfb_cli";
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/u.BIN";
    ASSERT_EQ(updatefile::UpdateFileBuilder().Title("xcb").Display(updatefile::Bytes(64, 0x11)).Save(file), "");
    amptest::SimProcess sim({"--listen", "127.0.0.1:0", "--fault", "silent:display:bitrate:*"});
    ASSERT_GT(sim.port(), 0) << sim.line();

    const std::string log = dir + "/write.log";
    x11::Child cli(BuildDir() + "/ampflash",
                   {"write", file, "--only", "display", "--port", "rfc2217://127.0.0.1:" + std::to_string(sim.port())},
                   {{"DISPLAY", server.display()}, {"QT_QPA_PLATFORM", "xcb"}}, dir, log);
    EXPECT_FALSE(desktop.WaitWindow(kCaption, std::chrono::seconds(20)).empty()) << "no window on the X server";
    const int status = cli.Wait(std::chrono::seconds(120));
    ASSERT_NE(status, -1) << "ampflash did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) >= 10) << "not a failure the window reported";
    std::ifstream in(log);
    const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(output.find("did not start"), std::string::npos) << output;
    EXPECT_NE(output.find("Check COM-PORT Connection !"), std::string::npos) << output;
}

}  // namespace
}  // namespace ampflash::test
