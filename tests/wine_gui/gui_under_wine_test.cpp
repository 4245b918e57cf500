// The window program built for Windows (ampflash-gui.exe from ./run windows)
// under Wine, in an X server of its own, driven by the keyboard as a person
// does it: Alt+F, the file's name into the dialog, Enter, Alt+2 for COM2,
// Alt+S, the completion box, Enter, Alt+Q. COM2 is Wine's link to the
// pseudo-terminal of build/ampflash-sim --pty, whose dumped flash is then
// compared with the file. A pty carries no break, so the file holds CONTROL
// and DECODER only.
//
// Screenshots are kept in <build>/wine_gui/ (the window at start, with the
// file accepted, the whole screen at the completion box).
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
#include <string>

#include "tests/rfc2217/sim_process.h"
#include "tests/support/x_session.h"
#include "updatefile/builder/UpdateFileBuilder.h"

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

TEST(WindowUnderWine, WritesControlAndDecoderThroughCom2ToTheCompletionBox) {
    const auto started = std::chrono::steady_clock::now();
    const std::string xvfb = x11::FindProgram("Xvfb");
    if (access(kWine, X_OK) != 0) GTEST_SKIP() << "Wine is not installed (" << kWine << ")";
    if (xvfb.empty() || x11::FindProgram("xdotool").empty() || x11::FindProgram("import").empty())
        GTEST_SKIP() << "Xvfb, xdotool and ImageMagick's import are needed";
    const std::filesystem::path exe = WindowsBuildDir() / "ampflash-gui.exe";
    if (!std::filesystem::exists(exe)) GTEST_SKIP() << exe << " is not built (./run windows builds it)";

    const std::filesystem::path dir = std::filesystem::path(x11::BuildDir()) / "wine_gui";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "dump");
    const std::filesystem::path prefix = dir / "prefix";
    const Bytes control = Section(2148, 2), decoder = Section(4113, 3);
    const std::filesystem::path file = dir / "WINE.BIN";
    ASSERT_EQ(updatefile::UpdateFileBuilder().ForFileType(1).Title(kTitle).Control(control).Decoder(decoder).Save(
                  file.string()),
              "");

    x11::Xvfb server(xvfb);
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    const x11::Desktop desk(server.display());
    const std::map<std::string, std::string> env = {
        {"DISPLAY", server.display()}, {"WINEPREFIX", prefix.string()}, {"WINEDEBUG", "-all"}};
    // The wine server of this prefix goes when the test does, whatever happened.
    struct WineServer {
        std::map<std::string, std::string> env;
        std::filesystem::path dir;
        ~WineServer() { x11::Child(kWineServer, {"-k"}, env, dir.string(), (dir / "wineserver.log").string()).Wait(10s); }
    } wine_server{env, dir};

    {
        x11::Child boot(kWine, {"wineboot", "-i"}, env, dir.string(), (dir / "wineboot.log").string());
        const int status = boot.Wait(120s);
        ASSERT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wineboot -i failed";
    }
    WriteRegistry(dir / "window.reg");
    {
        x11::Child reg(kWine, {"regedit", "/S", WindowsPath(dir / "window.reg")}, env, dir.string(),
                       (dir / "regedit.log").string());
        ASSERT_EQ(reg.Wait(60s), 0) << "regedit failed";
    }

    amptest::SimProcess sim({"--pty", "--dump", (dir / "dump").string()});
    ASSERT_FALSE(sim.pty_path().empty()) << "ampflash-sim said: " << sim.line();
    std::filesystem::create_symlink(sim.pty_path(), prefix / "dosdevices" / "com2");
    const auto prepared = std::chrono::steady_clock::now();

    x11::Child gui(kWine, {exe.string()}, env, dir.string(), (dir / "gui.log").string());
    const std::string window = desk.WaitWindow(kCaption, 60s);
    ASSERT_FALSE(window.empty()) << "no window captioned " << kCaption;
    desk.Shot(window, (dir / "1-start.png").string());

    ASSERT_TRUE(desk.Key(window, "alt+f"));
    const std::string dialog = desk.WaitWindow(kDialogTitle, 20s);
    ASSERT_FALSE(dialog.empty()) << "FILE SELECT opened no dialog";
    ASSERT_TRUE(desk.Type(dialog, WindowsPath(file)));
    ASSERT_TRUE(desk.Key(dialog, "Return"));
    ASSERT_TRUE(desk.WaitGone(kDialogTitle, 20s)) << "the dialog stayed";
    desk.Shot(window, (dir / "2-accepted.png").string());

    ASSERT_TRUE(desk.Key(window, "alt+2"));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(desk.Key(window, "alt+s"));
    const std::string box = desk.WaitWindow(kTitle, 120s);
    ASSERT_FALSE(box.empty()) << "no completion box captioned " << kTitle;
    const auto took = std::chrono::steady_clock::now() - start;
    desk.Shot("root", (dir / "3-completed.png").string());
    ASSERT_TRUE(desk.Key(box, "Return"));
    ASSERT_TRUE(desk.WaitGone(kTitle, 20s)) << "the completion box stayed";
    ASSERT_TRUE(desk.Key(window, "alt+q"));
    const int status = gui.Wait(30s);
    ASSERT_NE(status, -1) << "the program did not end after QUIT";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

    EXPECT_TRUE(Holds(ReadAll(dir / "dump" / "control.bin"), control, kCpuFlashSize));
    EXPECT_TRUE(Holds(ReadAll(dir / "dump" / "decoder.bin"), decoder, kDecoderFlashSize));
    const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    std::cout << "[ wine     ] prefix and amplifier ready: " << ms(prepared - started)
              << " ms; START to completion box: " << ms(took)
              << " ms; whole test: " << ms(std::chrono::steady_clock::now() - started) << " ms\n";
}

}  // namespace
}  // namespace ampflash::test
