/*
 * Finds the processes, other than this one, that hold a character device or a regular file open,
 * by walking each numeric /proc entry and every fd symlink in it. Entries returns sorted numbers,
 * so results come out in pid order, and Comm supplies each holder's name. For a pseudo-terminal
 * slave, a process that also holds the matching master through /dev/ptmx is the line's far end and
 * is dropped; MasterIndex reads that master's slave index from fdinfo. An unreadable directory
 * yields nothing.
 */
#include "platform/serial/port_holders.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>

namespace platform {
namespace {

constexpr const char* kProc = "/proc/";
constexpr char kDevPrefix[] = "/dev/";
// Pseudo-terminal slaves (/dev/pts/N) have majors 136..143, 256 minors each.
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;
// Slave index = (major - 136) * 256 + minor: major 137 with minor 4 gives 260.
constexpr unsigned kMinorsPerMajor = 256;
// The kernel names the slave a pty master belongs to in the master's fdinfo.
constexpr std::string_view kTtyIndexField = "tty-index:";
// /dev/ptmx (and /dev/pts/ptmx): every pty master is opened through it.
const dev_t kPtmx = makedev(5, 2);

// Accepts only a whole non-negative decimal, so ".", ".." and names such as "self" in /proc are
// skipped.
std::optional<int> Number(const char* s) {
    if (!*s) return std::nullopt;
    char* end = nullptr;
    const long n = std::strtol(s, &end, 10);
    if (*end || n < 0) return std::nullopt;
    return static_cast<int>(n);
}

std::vector<int> Entries(const std::string& dir) {
    std::vector<int> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;  // gone, or not ours to see
    while (dirent* e = readdir(d))
        if (auto n = Number(e->d_name)) out.push_back(*n);
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// getline drops the newline, and an unreadable file yields an empty name.
std::string Comm(int pid) {
    std::ifstream f(kProc + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

// The slave index of the pty master open as /proc/PID/fd/FD.
std::optional<int> MasterIndex(int pid, int fd) {
    std::ifstream info(kProc + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    std::string line;
    while (std::getline(info, line)) {
        // atoi skips the whitespace after the field name; an fdinfo without the field gives
        // nullopt, as a non-master does.
        if (line.rfind(kTtyIndexField, 0) == 0) return std::atoi(line.c_str() + kTtyIndexField.size());
    }
    return std::nullopt;
}

}  // namespace

std::vector<PortHolder> FindPortHolders(const std::string& path) {
    struct stat dev {};
    if (stat(path.c_str(), &dev) != 0 || !S_ISCHR(dev.st_mode)) return {};
    const unsigned major_no = major(dev.st_rdev);
    const bool pty = major_no >= kPtySlaveMajorFirst && major_no <= kPtySlaveMajorLast;
    const int pty_index = static_cast<int>((major_no - kPtySlaveMajorFirst) * kMinorsPerMajor + minor(dev.st_rdev));
    const int self = static_cast<int>(getpid());

    std::vector<PortHolder> holders;
    for (int pid : Entries(kProc)) {
        if (pid == self) continue;
        const std::string fd_dir = kProc + std::to_string(pid) + "/fd/";
        bool holds = false;
        bool far_end = false;
        for (int fd : Entries(fd_dir)) {
            const std::string link = fd_dir + std::to_string(fd);
            // Device nodes live under /dev; sockets, pipes and files
            // elsewhere are passed over without the cost of a stat.
            char target[sizeof kDevPrefix] = {};
            // readlink fills at most five bytes, so a match means the target starts with exactly
            // "/dev/". A "socket:[...]" target reads as "socke", and a shorter target returns
            // fewer bytes.
            if (readlink(link.c_str(), target, sizeof target - 1) != sizeof target - 1 ||
                std::string_view(target) != kDevPrefix) {
                continue;
            }
            struct stat st {};
            // stat follows the link to the open object, so its rdev can be compared with the
            // port's.
            if (stat(link.c_str(), &st) != 0) continue;
            if (S_ISCHR(st.st_mode) && st.st_rdev == dev.st_rdev) holds = true;
            if (pty && S_ISCHR(st.st_mode) && st.st_rdev == kPtmx && MasterIndex(pid, fd) == pty_index)
                far_end = true;
        }
        // Every fd is scanned before deciding, because the master may come after the slave in the
        // listing.
        if (holds && !far_end) holders.push_back({pid, Comm(pid)});
    }
    return holders;
}

std::vector<PortHolder> FindFileHolders(const std::string& path) {
    struct stat file {};
    if (stat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return {};
    const int self = static_cast<int>(getpid());
    std::vector<PortHolder> holders;
    for (int pid : Entries(kProc)) {
        if (pid == self) continue;
        const std::string fd_dir = kProc + std::to_string(pid) + "/fd/";
        for (int fd : Entries(fd_dir)) {
            struct stat st {};
            if (stat((fd_dir + std::to_string(fd)).c_str(), &st) != 0) continue;
            // A device-and-inode match finds the same file under any path or hard link, and the
            // break lists each process once.
            if (S_ISREG(st.st_mode) && st.st_dev == file.st_dev && st.st_ino == file.st_ino) {
                holders.push_back({pid, Comm(pid)});
                break;
            }
        }
    }
    return holders;
}

}  // namespace platform
