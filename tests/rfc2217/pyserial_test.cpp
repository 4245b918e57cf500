// A client no one here wrote against our server: Debian's python3-serial
// (serial_for_url("rfc2217://...")) drives build/ampflash-sim through the
// DISPLAY CPU's boot mode, the write program and a few data blocks; the
// simulator's flash must then hold the blocks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "protocol/write_programs.h"
#include "tests/rfc2217/sim_process.h"

namespace amptest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The session must run on the system interpreter; the module path the script reports is checked
// against kDebianModules further down.
constexpr const char* kDebianPython = "/usr/bin/python3";
constexpr const char* kDebianModules = "/usr/lib/python3/dist-packages/serial/";
// Byte offset inside the high-rate write program that holds its bit-rate value; the image saved
// for the script is patched there.
constexpr int kBitRateOffset = 43;     // of the high-rate write program
// Worked: 19660800 / (32 * 11) is about 55855 bit/s, roughly 3 % under 57600.
constexpr std::uint8_t kValue57600 = 10;  // 19.6608 MHz / (32 * (10 + 1)), within 3.5 % of 57600
constexpr std::size_t kFlashSize = 256 * 1024;
// Bounds each Python session; when it runs out the child is killed and the result carries "error"
// = "time-out".
constexpr int kSessionTimeoutS = 60;

// Lower-case, high nibble first, so {0x02, 0xE2} gives "02e2", the form the script's values are
// compared in.
std::string Hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::uint8_t x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

void Save(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes Load(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Runs argv in `cwd`; its "name=value" lines, or an "error" entry.
std::map<std::string, std::string> RunSession(const std::vector<std::string>& args, const std::string& cwd,
                                              std::string* all_output) {
    // The child's stdout and stderr both go to the one pipe; the descriptors dup2 makes do not
    // keep close-on-exec, so they survive execv.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {{"error", "pipe"}};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        // 126 marks a failed chdir and 127 a failed execv; they come back as the raw wait status,
        // so exit 127 reads "exit status 32512".
        if (chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<std::string> a = args;
        std::vector<char*> argv;
        for (auto& s : a) argv.push_back(s.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Closing the parent's write end lets read return 0 once the child closes its output, which is
    // what marks the session finished.
    close(out[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSessionTimeoutS);
    bool finished = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd p{out[0], POLLIN, 0};
        // A spent deadline, a poll time-out or a poll error leaves finished false, so the child is
        // killed below.
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[4096];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) {
            finished = true;
            break;
        }
        all_output->append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    if (!finished) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    std::map<std::string, std::string> values;
    std::istringstream lines(*all_output);
    // Each line is split at its first '='; a later line with the same name overwrites an earlier
    // one, and lines without '=' are skipped.
    for (std::string line; std::getline(lines, line);) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // Set after parsing, so it replaces any "error=" line the script printed itself.
    if (!finished) values["error"] = "time-out";
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) values["error"] = "exit status " + std::to_string(status);
    return values;
}

// The reply expected for a block: the byte that brings its sum to 0 mod 256. For 32 bytes of 0xFF
// the sum is 0x1FE0, so the reply is 0x20.
std::uint8_t NegatedSum(const std::uint8_t* b, std::size_t n) {
    unsigned s = 0;
    for (std::size_t i = 0; i < n; ++i) s += b[i];
    return static_cast<std::uint8_t>(-s);
}

// Blocks of 32 bytes: a pattern, all 0xFF, all 0x00 but one, a ramp.
Bytes Blocks(unsigned seed) {
    Bytes b;
    for (int i = 0; i < 32; ++i) b.push_back(static_cast<std::uint8_t>(i * 37 + seed));
    b.insert(b.end(), 32, 0xFF);
    Bytes zeros(32, 0x00);
    // The lone 0x01 sits at seed % 32, so offset 5 for seed 5 and offset 13 for seed 77.
    zeros[static_cast<std::size_t>(seed % 32)] = 0x01;
    b.insert(b.end(), zeros.begin(), zeros.end());
    for (int i = 0; i < 32; ++i) b.push_back(static_cast<std::uint8_t>(255 - i - seed));
    return b;
}

TEST(PythonSerialClient, DrivesTheDisplayCpuThroughTheSimulatorsServer) {
    ASSERT_EQ(access(kDebianPython, X_OK), 0) << kDebianPython << " is missing";
    const std::string script = std::string(AMPFLASH_SOURCE_DIR) + "/tests/rfc2217/pyserial_session.py";
    std::string dir = (std::filesystem::temp_directory_path() / "ampflash-pyserial.XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX inside dir's own buffer.
    ASSERT_TRUE(mkdtemp(dir.data()));

    Bytes image(HighRateWriteProgram, HighRateWriteProgram + kHighRateWriteProgramSize);
    image[kBitRateOffset] = kValue57600;
    Save(dir + "/image.bin", image);

    // Two sessions one after the other on one simulator: the second's break
    // takes the CPU out of the first one's write program.
    SimProcess sim({"--listen", "127.0.0.1:0", "--dump", dir + "/flash", "--time", "erase=100"});
    ASSERT_GT(sim.port(), 0) << sim.line();
    Bytes blocks;
    for (unsigned seed : {5u, 77u}) {
        SCOPED_TRACE(seed);
        // Only the last seed's blocks stay in `blocks` for the flash check after the loop.
        blocks = Blocks(seed);
        Save(dir + "/blocks.bin", blocks);
        std::string output;
        auto v = RunSession({kDebianPython, script, "rfc2217://127.0.0.1:" + std::to_string(sim.port()),
                             dir + "/image.bin", dir + "/blocks.bin"},
                            dir, &output);
        ASSERT_EQ(v.count("error"), 0u) << v["error"] << "\n" << output;
        // rfind with position 0 matches only at the start, which makes this a prefix test.
        EXPECT_EQ(v["module"].rfind(kDebianModules, 0), 0u) << "not Debian's python3-serial: " << v["module"];
        EXPECT_EQ(v["modem"], "11");
        EXPECT_EQ(v["bitrate"], "00");
        EXPECT_EQ(v["erase"], "aa");
        // 0x02E2 is 738.
        EXPECT_EQ(v["size"], Hex({0x02, 0xE2}));  // 738 bytes, echoed
        EXPECT_EQ(v["echo"], "ok");
        EXPECT_EQ(v["final"], "aa");
        EXPECT_EQ(v["rate"], "57600");
        Bytes replies;
        // One reply per 32-byte block, so four for the 128 bytes Blocks makes.
        for (std::size_t at = 0; at < blocks.size(); at += 32) replies.push_back(NegatedSum(&blocks[at], 32));
        EXPECT_EQ(v["replies"], Hex(replies));
    }

    // On the way out the simulator dumps its flash: the last session's
    // blocks, then erased bytes.
    EXPECT_EQ(sim.Stop(SIGTERM), 0);
    const Bytes flash = Load(dir + "/flash/display.bin");
    ASSERT_EQ(flash.size(), kFlashSize);
    Bytes want = blocks;
    // The last session's blocks followed by erased 0xFF bytes up to the full flash size.
    want.resize(kFlashSize, 0xFF);
    const auto diff = std::mismatch(flash.begin(), flash.end(), want.begin());
    // mismatch returns flash.end() when nothing differs, so the distance equals kFlashSize only
    // for identical contents; otherwise it is the offset of the first differing byte.
    EXPECT_EQ(diff.first - flash.begin(), static_cast<long>(kFlashSize)) << "first difference";
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace amptest
