// Writing a file whole (the report, the COM numbers, pack's output) and the
// steady copy of a file that others write (the snapshot, the checked copy of
// a run on many units).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/steady_copy.h"
#include "platform/whole_file.h"

namespace {

namespace fs = std::filesystem;

class WholeFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "ampflash-whole-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string File(const std::string& name) const { return (dir_ / name).string(); }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void Write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> n;
        for (const auto& e : fs::directory_iterator(dir_)) n.push_back(e.path().filename());
        std::sort(n.begin(), n.end());
        return n;
    }
    static mode_t Mode(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }

    fs::path dir_;
};

TEST_F(WholeFile, KeepsTheModeFollowsALinkAndLeavesNothingBeside) {
    const mode_t mask = ::umask(022);
    // A new file: as any new file, 0666 less the umask.
    ASSERT_EQ(platform::WriteFileWhole(File("new"), "one"), "");
    EXPECT_EQ(Read(File("new")), "one");
    EXPECT_EQ(Mode(File("new")), 0644u);

    // An existing one keeps its mode, however narrow or wide.
    for (mode_t mode : {0600u, 0640u, 0755u}) {
        ASSERT_EQ(::chmod(File("new").c_str(), mode), 0);
        ASSERT_EQ(platform::WriteFileWhole(File("new"), "two"), "");
        EXPECT_EQ(Read(File("new")), "two");
        EXPECT_EQ(Mode(File("new")), mode);
    }

    // Through a symbolic link: the target is replaced, the link stays.
    ASSERT_EQ(::symlink("new", File("link").c_str()), 0);
    ASSERT_EQ(platform::WriteFileWhole(File("link"), "three"), "");
    EXPECT_TRUE(fs::is_symlink(File("link")));
    EXPECT_EQ(Read(File("new")), "three");
    EXPECT_EQ(Names(), (std::vector<std::string>{"link", "new"}));
    ::umask(mask);
}

// A reader that keeps looking at the name sees the old file or the new one,
// whole, never a part; one that has the old file open keeps its bytes.
TEST_F(WholeFile, NoReaderEverSeesAPart) {
    const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
    ASSERT_EQ(platform::WriteFileWhole(File("f"), a), "");
    const int old = ::open(File("f").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old, 0);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, parts{0};
    std::thread reader([&] {
        while (!done) {
            const std::string seen = Read(File("f"));
            if (seen != a && seen != b) ++parts;
            ++reads;
        }
    });
    for (int i = 0; i < 20; ++i) ASSERT_EQ(platform::WriteFileWhole(File("f"), i % 2 ? a : b), "");
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(parts.load(), 0);
    char first = 0;
    EXPECT_EQ(::pread(old, &first, 1, 0), 1);
    EXPECT_EQ(first, 'a');
    ::close(old);
    EXPECT_EQ(Names(), std::vector<std::string>{"f"});
}

// A write that fails half way (the file size limit), a folder that is not
// there, a device that takes nothing: why, with the system's reason, and
// the old file as it was with nothing beside it.
TEST_F(WholeFile, AFailureLeavesTheOldFileAndNoOther) {
    Write(File("f"), "the old file");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{512, 512};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const std::string why = platform::WriteFileWhole(File("f"), std::string(4000, 'x'));
        ::_exit(why == "cannot write " + File("f") + ": File too large" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Read(File("f")), "the old file");
    EXPECT_EQ(Names(), std::vector<std::string>{"f"});

    EXPECT_EQ(platform::WriteFileWhole(File("none/f"), "x"),
              "cannot create a file in " + File("none") + ": No such file or directory");
    EXPECT_EQ(platform::WriteFileWhole("/dev/full", "x"), "cannot write /dev/full: No space left on device");
    EXPECT_EQ(platform::WriteFileWhole("/dev/null", "x"), "");  // written in place, never renamed over
}

// ---- The steady copy ----

TEST_F(WholeFile, ASteadyCopyIsOfOneMomentOfTheFile) {
    // Sparse: a hole between two bytes stays a hole in the copy.
    const std::string source = File("src");
    {
        const int fd = ::open(source.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "A", 1, 0), 1);
        ASSERT_EQ(::pwrite(fd, "Z", 1, 8 << 20), 1);
        ::close(fd);
    }
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(in, &st), 0);
    auto scratch = [this](int n) {
        return ::open(File("copy" + std::to_string(n)).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    };

    platform::FileStamp stamp = platform::FileStamp::Of(st);
    int made = 0;
    int copy = platform::CopySteadily(in, &stamp, [&] { return scratch(made++); });
    ASSERT_GE(copy, 0);
    EXPECT_EQ(made, 1);
    struct stat cs {};
    ASSERT_EQ(::fstat(copy, &cs), 0);
    EXPECT_EQ(cs.st_size, (8 << 20) + 1);
    EXPECT_LT(cs.st_blocks * 512, 1 << 20) << "the hole was written out";
    ::close(copy);

    // Changed under the first copy: copied again, and the stamp is the new one.
    stamp = platform::FileStamp::Of(st);
    made = 0;
    copy = platform::CopySteadily(in, &stamp, [&] {
        if (made == 0) std::ofstream(source, std::ios::binary | std::ios::app) << "more";
        return scratch(made++);
    });
    ASSERT_GE(copy, 0);
    EXPECT_EQ(made, 2);
    ASSERT_EQ(::fstat(copy, &cs), 0);
    EXPECT_EQ(cs.st_size, (8 << 20) + 5);
    char tail[4] = {};
    EXPECT_EQ(::pread(copy, tail, 4, (8 << 20) + 1), 4);
    EXPECT_EQ(std::string(tail, 4), "more");
    EXPECT_EQ(stamp.size, (8 << 20) + 5);
    ::close(copy);

    // Changed under every copy: given up after the attempts, each copy closed.
    made = 0;
    std::vector<int> copies;
    copy = platform::CopySteadily(in, &stamp, [&] {
        std::ofstream(source, std::ios::binary | std::ios::app) << "x";
        copies.push_back(scratch(made++));
        return copies.back();
    });
    EXPECT_EQ(copy, -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(made, platform::kSteadyCopyAttempts);
    for (int fd : copies) EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "copy " << fd << " left open";

    // No file for the copy: the factory's reason.
    errno = 0;
    EXPECT_EQ(platform::CopySteadily(in, &stamp, [] {
                  errno = EMFILE;
                  return -1;
              }),
              -1);
    EXPECT_EQ(errno, EMFILE);
    ::close(in);
}

}  // namespace
