// The bytes written are the bytes checked: whatever another program does to
// the accepted file after FILE SELECT has checked it (before START, during a
// pause, while a section goes out, or between FILE SELECT's two opens), the
// amplifier ends with the checked sections, or the file is refused before
// anything is erased.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/win32/call_hooks.h"
#include "tests/app/run_support.h"

extern char** environ;

namespace ampflash::test {
namespace {

using amplifier::Target;

constexpr std::size_t kSize = 1000;

std::string BuildDir() {
    const char* dir = std::getenv("AMPFLASH_BUILD_DIR");
    return dir && *dir ? dir : AMPFLASH_BUILD_DIR;
}

void WriteBytes(const std::string& path, const Bytes& b, int flags) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    ::close(fd);
}

// `ampflash pack` as its own process, making an update file of other
// sections at `out`.
void PackOver(const std::string& out) {
    const std::string dir = std::filesystem::path(out).parent_path().string();
    const std::string display = dir + "/other-display.bin", control = dir + "/other-control.bin";
    WriteBytes(display, SectionBytes(kSize, 7), O_CREAT | O_TRUNC);
    WriteBytes(control, SectionBytes(kSize, 8), O_CREAT | O_TRUNC);
    const std::string program = BuildDir() + "/ampflash";
    std::vector<std::string> args = {program, "pack", "--model", "PX-K4200LM", "--title", "other",
                                     "--display", display, "--control", control, "-o", out};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ampflash pack";
}

enum class Moment {
    kBeforeStart,     // after FILE SELECT, before START
    kDuringPause,     // the pause before CONTROL
    kDuringDisplay,   // while the DISPLAY section goes out
    kBetweenOpens,    // between FILE SELECT's check and its second open
};

struct Change {
    const char* what;
    Moment when;
    std::function<void(const std::string& path)> apply;
};

class FileChangeTest : public RunTest {
protected:
    // FILE SELECT of `path` with `change` applied at the second open (when
    // that is its moment); true if the file was accepted.
    bool Select(const std::string& path, const Change& change) {
        int opens = 0;
        platform::SetWin32CallObserver([&](const std::string& f, HANDLE) {
            if (f == "CreateFileA" && ++opens == 2 && change.when == Moment::kBetweenOpens) change.apply(path);
        });
        dialogs.Choose(path);
        form->Button5Click(form->Button5);
        platform::ClearWin32CallHooks();
        return form->FileType != 0;
    }
};

TEST_F(FileChangeTest, TheAmplifierGetsTheCheckedBytesOrNothing) {
    // A file that fails the check: right model, wrong header check byte.
    const Bytes failing =
        updatefile::UpdateFileBuilder().Title("B").Display(SectionBytes(kSize, 5)).WrongHeaderCheck().Build().bytes;
    const Bytes valid = updatefile::UpdateFileBuilder()
                            .Title("C")
                            .Display(SectionBytes(kSize, 6))
                            .Control(SectionBytes(kSize, 6))
                            .Build()
                            .bytes;
    auto overwrite = [failing](const std::string& p) { WriteBytes(p, failing, O_TRUNC); };  // as cp does
    auto truncate = [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 1100), 0); };  // inside CONTROL
    auto append = [](const std::string& p) { WriteBytes(p, Bytes(64, 0x00), O_APPEND); };
    auto rename_over = [valid](const std::string& p) {
        WriteBytes(p + ".new", valid, O_CREAT | O_TRUNC);
        ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
    };
    auto remove = [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); };
    const Change changes[] = {
        {"overwritten in place with a file that fails the check", Moment::kBeforeStart, overwrite},
        {"truncated before START", Moment::kBeforeStart, truncate},
        {"truncated during the pause", Moment::kDuringPause, truncate},
        {"appended to while DISPLAY goes out", Moment::kDuringDisplay, append},
        {"renamed over during the pause", Moment::kDuringPause, rename_over},
        {"deleted while DISPLAY goes out", Moment::kDuringDisplay, remove},
        {"packed over by ampflash pack while DISPLAY goes out", Moment::kDuringDisplay, PackOver},
        {"overwritten in place between the two opens", Moment::kBetweenOpens, overwrite},
        {"renamed over between the two opens", Moment::kBetweenOpens, rename_over},
        {"deleted between the two opens", Moment::kBetweenOpens, remove},
    };
    const std::string dir = (std::filesystem::temp_directory_path() / ("ampflash-change-" + std::to_string(::getpid())))
                                .string();
    std::filesystem::create_directories(dir);
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        StartAmplifier();
        boxes.calls.clear();
        samples.clear();
        // A fresh window state: no file accepted.
        if (form->hWriteFile != INVALID_HANDLE_VALUE) CloseHandle(form->hWriteFile);
        form->hWriteFile = INVALID_HANDLE_VALUE;
        form->FileType = 0;

        display = SectionBytes(kSize, 1);
        control = SectionBytes(kSize, 2);
        const std::string path = dir + "/A.BIN";
        ASSERT_EQ(updatefile::UpdateFileBuilder().Title("A").Display(display).Control(control).Save(path), "");
        const Bytes flash_before(amp->Flash(Target::kDisplay).begin(), amp->Flash(Target::kDisplay).end());

        const bool accepted = Select(path, c);
        if (c.when == Moment::kBetweenOpens) {
            // Not the file that was checked: refused as a file that cannot
            // be opened, and START has nothing to write.
            EXPECT_FALSE(accepted);
            ASSERT_EQ(boxes.calls.size(), 1u);
            EXPECT_EQ(boxes.calls[0].text, Box(15).text);
            Check(true, true, false);
            Start();
            EXPECT_TRUE(ToAmp().bytes.empty()) << "nothing reached the amplifier";
            EXPECT_TRUE(std::ranges::equal(amp->Flash(Target::kDisplay), flash_before));
            continue;
        }
        ASSERT_TRUE(accepted);
        Check(true, true, false);
        if (c.when == Moment::kBeforeStart) c.apply(path);
        auto sample = repaints.on_repaint;
        bool applied = c.when == Moment::kBeforeStart;
        repaints.on_repaint = [&, sample](const RepaintCounter::Call& call) {
            sample(call);
            const std::string& status = samples.back().status;
            if (!applied && ((c.when == Moment::kDuringPause && status == "Plese wait 8 second ...") ||
                             (c.when == Moment::kDuringDisplay && status == "Loading DISPLAY Program ..."))) {
                applied = true;
                c.apply(path);
            }
        };

        Start();

        repaints.on_repaint = sample;
        EXPECT_TRUE(applied);
        EXPECT_TRUE(ErrorBoxes().empty()) << ErrorBoxes()[0].text;
        EXPECT_TRUE(FlashHolds(Target::kDisplay, display));
        EXPECT_TRUE(FlashHolds(Target::kControl, control));
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ampflash::test
