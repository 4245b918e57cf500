// Why a local serial device could not be opened: the system's reason and,
// for a port this user may not open or another program holds, what to do.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/serial/port_failure.h"

namespace platform {
namespace {

constexpr const char* kPortsHint = "'ampflash ports' lists the serial ports of this machine";
constexpr const char* kNotSerialHint = "name a serial port: 'ampflash ports' lists them";

std::string GroupName(gid_t gid) {
    const group* g = getgrgid(gid);
    return g ? g->gr_name : std::to_string(gid);
}

std::string UserName(uid_t uid) {
    const passwd* p = getpwuid(uid);
    return p ? p->pw_name : std::to_string(uid);
}

bool ProcessInGroup(gid_t gid) {
    if (getegid() == gid) return true;
    const int n = getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    const int got = getgroups(n, groups.data());
    return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// The user is a member of the group in the group database (perhaps since
// after this login began).
bool UserListedInGroup(gid_t gid) {
    const passwd* p = getpwuid(geteuid());
    if (!p) return false;
    if (p->pw_gid == gid) return true;
    const group* g = getgrgid(gid);
    if (!g) return false;
    const std::string user = p->pw_name;
    for (char** m = g->gr_mem; m && *m; ++m)
        if (user == *m) return true;
    return false;
}

// The udev rule that gives the logged-in user one adapter without the group;
// installed as an example (README.Debian explains it).
constexpr const char* kUaccessExample =
    "this one adapter without the group: /usr/share/doc/ampflash/examples/70-ampflash-uaccess.rules";

// What a user who may not open `path` can do: join the group that owns it.
std::string PermissionHint(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {};
    const std::string group = GroupName(st.st_gid);
    const bool group_rw = (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    if (!group_rw)
        return "only its owner " + UserName(st.st_uid) + " may open it for reading and writing";
    if (ProcessInGroup(st.st_gid)) return {};
    if (UserListedInGroup(st.st_gid))
        return "you are in the group " + group + " now, but this login is not yet: log out and in again (or run 'newgrp " +
               group + "')";
    return "the port belongs to the group " + group + ": add yourself with 'sudo usermod -aG " + group + " " +
           UserName(geteuid()) + "', then log out and in again (a new login is needed); or give the desktop's user " +
           kUaccessExample;
}

}  // namespace

PortFailure TtyOpenFailure(const std::string& path, int error) {
    PortFailure f;
    f.device = path;
    f.error_number = error;
    f.reason = std::strerror(error);
    switch (error) {
        case ENOENT:
        case ENXIO:  // the driver knows the name, but no port answers to it
        case ENODEV:
            f.kind = PortFailureKind::kNoSuchDevice;
            f.hint = kPortsHint;
            break;
        case ENOTDIR:
        case EISDIR:
        case ENOTTY:
            f.kind = PortFailureKind::kNotASerialDevice;
            f.hint = kNotSerialHint;
            break;
        case EACCES:
        case EPERM:
            f.kind = PortFailureKind::kPermissionDenied;
            f.hint = PermissionHint(path);
            break;
        case EBUSY:  // held with TIOCEXCL
        case EWOULDBLOCK:  // held with flock
            f.kind = PortFailureKind::kBusy;
            f.holders = FindPortHolders(path);
            f.reason = error == EBUSY ? "in use by another program (it holds the port exclusively)"
                                      : "in use by another program (it holds the port's lock)";
            f.hint = f.holders.empty()
                         ? "the program that holds it is not one this user may see; close it, or ask who runs it"
                         : "close it first, then try again";
            break;
        default:
            f.kind = PortFailureKind::kOther;
            break;
    }
    return f;
}

}  // namespace platform
