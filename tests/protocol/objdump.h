// h8300-hms-objdump (Debian package binutils-h8300-hms, which ./run
// installs) on a flat write-program image loaded at 0xFFE080, for the tests
// that check the images and the simulated CPU's decoder against it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/wait.h>

namespace wptest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kLoad = 0xFFE080;

inline bool HaveTool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs `command` through the shell; its output (stdout and stderr) in `out`.
inline int RunShell(const std::string& command, std::string* out) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out->append(buf, n);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "writeprograms-XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

struct Insn {
    uint32_t offset;
    size_t size;
    std::string text;  // mnemonic and operands, as objdump prints them
};

inline std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(line);
    while (std::getline(in, part, '\t')) parts.push_back(part);
    return parts;
}

// Disassembles a flat image loaded at 0xFFE080. objdump prints
// "  ffe080:\t7a 07 00 ff \tmov.l\t#0xfff000,er7", and the rest of a long
// instruction's bytes on a line of its own.
inline std::vector<Insn> Disassemble(const Bytes& image, const TempDir& dir, const std::string& name) {
    const fs::path file = dir.path() / (name + ".bin");
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                static_cast<std::streamsize>(image.size()));
    std::string out;
    const int rc = RunShell("h8300-hms-objdump -b binary -m h8300s --adjust-vma=0xFFE080 -D " + file.string(), &out);
    EXPECT_EQ(rc, 0) << out;
    std::vector<Insn> insns;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const auto parts = SplitTabs(line);
        if (parts.size() < 2 || parts[0].empty() || parts[0].back() != ':') continue;
        const std::string address = parts[0].substr(parts[0].find_first_not_of(' '));
        if (address.size() < 2 ||
            address.find_first_not_of("0123456789abcdef") != address.size() - 1)
            continue;
        std::istringstream byte_list(parts[1]);
        std::string byte;
        size_t bytes = 0;
        while (byte_list >> byte) ++bytes;
        std::string text;
        for (size_t i = 2; i < parts.size(); ++i) text += (i > 2 ? " " : "") + parts[i];
        if (!text.empty()) {
            insns.push_back({static_cast<uint32_t>(std::stoul(address, nullptr, 16) - kLoad), bytes, text});
        } else if (!insns.empty()) {
            insns.back().size += bytes;  // continuation line of a long instruction
        }
    }
    return insns;
}

}  // namespace wptest
