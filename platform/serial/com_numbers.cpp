// COM numbers for the serial devices of this machine, kept in a small file.
#include "platform/serial/com_numbers.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/serial/port_catalog.h"
#include "platform/whole_file.h"

namespace platform {
namespace {

// An absolute XDG_STATE_HOME takes the place of $HOME/.local/state as the base of the kept file.
constexpr const char* kStateHomeVariable = "XDG_STATE_HOME";
constexpr const char* kDefaultStateHome = "/.local/state";  // under $HOME
constexpr const char* kStateDir = "/ampflash";
constexpr const char* kStateFile = "/com-ports";
constexpr const char* kDamagedSuffix = ".damaged";
constexpr const char* kLockSuffix = ".lock";
constexpr const char* kComWord = "COM";
constexpr const char* kAssignedWord = "assigned";
constexpr const char* kNoneWord = "none";
// The created directories are for the user alone.
constexpr mode_t kStateDirMode = 0700;  // the user's own state
// A kept file is a few lines; anything larger is not ours.
constexpr std::size_t kMaxFileBytes = 64 * 1024;
// Another ampflash holds the lock only while it rewrites the file: a few
// milliseconds. Tried every kLockPollMs for at most kLockWaitMs.
constexpr int kLockWaitMs = 2000;
// With a 2000 ms wait and a 10 ms poll, the lock is tried about 200 times before giving up.
constexpr int kLockPollMs = 10;

constexpr const char* kFileHeader =
    "# COM port numbers of this machine's serial devices, kept by ampflash\n"
    "# (see 'ampflash ports'). One line per number: COMn DEVICE [assigned];\n"
    "# 'none DEVICE' keeps a device without a number.\n";

// One line of the file. number 0: a "none" line.
struct Kept {
    // 1..kComPortCount for a COMn line. 0 keeps the device known without a number, so
    // NumberNewDevices leaves it alone.
    int number = 0;
    std::string device;
    bool assigned = false;
};

// Each warning once per process: the numbers are looked up at every open.
void WarnOnce(const std::string& text) {
    // Static so that the set of given texts lasts for the whole process; the mutex guards it
    // across threads.
    static std::mutex mutex;
    static std::set<std::string> given;
    std::lock_guard lock(mutex);
    if (!given.insert(text).second) return;
    // program_invocation_short_name is the GNU name of the running program, used as the prefix of
    // the warning.
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, text.c_str());
}

bool IsVisible(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Visible means above space and not DEL, so blanks and control characters fail.
    return u > 0x20 && u != 0x7F;
}

bool HasOnlyVisibleCharacters(const std::string& s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsVisible); }

// The lines of a kept file that read well. A damaged line is left out, and
// *why says what was wrong with the first one ("line 3: ..."); a file too
// large to be ours keeps nothing.
std::vector<Kept> Parse(const std::string& text, std::string* why) {
    why->clear();
    // An oversized text is refused whole: nothing is kept and the file counts as damaged.
    if (text.size() > kMaxFileBytes) {
        *why = "larger than " + std::to_string(kMaxFileBytes / 1024) + " KiB";
        return {};
    }
    std::vector<Kept> kept;
    std::istringstream lines(text);
    int line_number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++line_number;
        // Only the first bad line is reported; later faults leave *why as it is.
        auto fail = [&](const std::string& what) {
            if (why->empty()) *why = "line " + std::to_string(line_number) + ": " + what;
        };
        if (line.empty() || line[0] == '#') continue;
        // Spaces are the only separator allowed, so a tab or control character marks the line as
        // not text.
        if (!std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || IsVisible(c); })) {
            fail("not text");
            continue;
        }
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (w.empty()) continue;
        Kept k;
        if (w[0] == kNoneWord) {
            k.number = 0;
        } else if (w[0].size() == 4 && w[0].starts_with(kComWord) && w[0][3] >= '1' &&
                   w[0][3] < '1' + kComPortCount) {
            k.number = w[0][3] - '0';
        } else {
            fail("'" + w[0] + "' is not COM1..COM4 or none");
            continue;
        }
        // The device must be an absolute path.
        if (w.size() < 2 || !w[1].starts_with('/')) {
            fail("no device path");
            continue;
        }
        k.device = w[1];
        // "assigned" is allowed only as a third word on a COMn line. A "none" line with it, or any
        // fourth word, is damaged.
        if (w.size() == 3 && w[2] == kAssignedWord && k.number != 0) {
            k.assigned = true;
        } else if (w.size() != 2) {
            fail("unexpected '" + w.back() + "'");
            continue;
        }
        // The first of two lines for one number or one device holds.
        const auto clash = std::find_if(kept.begin(), kept.end(), [&k](const Kept& other) {
            // For example, "COM1 /dev/ttyS1" after "COM1 /dev/ttyUSB0" is dropped as "COM1 twice".
            // A device listed under two numbers keeps only its first.
            return (k.number != 0 && other.number == k.number) || other.device == k.device;
        });
        if (clash != kept.end()) {
            fail(clash->device == k.device ? k.device + " twice" : "COM" + std::to_string(k.number) + " twice");
            continue;
        }
        kept.push_back(std::move(k));
    }
    return kept;
}

// COM lines are written in number order and then the "none" lines, so a rewrite always produces
// the same layout.
std::string Format(const std::vector<Kept>& kept) {
    std::string text = kFileHeader;
    for (int n = 1; n <= kComPortCount; ++n) {
        for (const Kept& k : kept) {
            if (k.number == n)
                text += kComWord + std::to_string(n) + " " + k.device + (k.assigned ? std::string(" ") + kAssignedWord : "") + "\n";
        }
    }
    for (const Kept& k : kept) {
        if (k.number == 0) text += std::string(kNoneWord) + " " + k.device + "\n";
    }
    return text;
}

std::string DirName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // "/a/b" gives "/a"; "/a" and a name without a slash give "/".
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::string Reason(const std::string& what, int error) { return what + ": " + std::strerror(error); }

bool MakeDirectories(const std::string& dir, std::string* error) {
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        *error = Reason(dir, ENOTDIR);
        return false;
    }
    // Parents are created first, by recursion, up to the root.
    if (dir != "/" && !MakeDirectories(DirName(dir), error)) return false;
    // EEXIST is accepted, in case another process created the directory between stat and mkdir.
    if (mkdir(dir.c_str(), kStateDirMode) != 0 && errno != EEXIST) {
        *error = Reason("cannot create " + dir, errno);
        return false;
    }
    return true;
}

// kMissing: no file yet. kDamaged: parsed with faults, keeping the good lines. kUnreadable: the
// system refused the open or a read.
enum class LoadResult { kLoaded, kMissing, kDamaged, kUnreadable };

LoadResult Load(const std::string& file, std::vector<Kept>* kept, std::string* why) {
    kept->clear();
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is not an error; it just holds no numbers.
        if (errno == ENOENT) return LoadResult::kMissing;
        *why = Reason("cannot read " + file, errno);
        return LoadResult::kUnreadable;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() <= kMaxFileBytes) text.append(buf, static_cast<std::size_t>(n));
    const int read_error = n < 0 ? errno : 0;
    close(fd);
    if (read_error != 0) {
        *why = Reason("cannot read " + file, read_error);
        return LoadResult::kUnreadable;
    }
    *kept = Parse(text, why);
    return why->empty() ? LoadResult::kLoaded : LoadResult::kDamaged;
}

// Held while the file is read, changed and written, so that two programs
// numbering at once do not lose each other's numbers.
class FileLock {
public:
    // The lock is taken on a separate file beside the kept one, so that rename and rewrite of the
    // kept file do not touch the locked file.
    FileLock(const std::string& file, std::string* error) {
        fd_ = open((file + kLockSuffix).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            *error = Reason("cannot lock " + file, errno);
            return;
        }
        for (int waited = 0;; waited += kLockPollMs) {
            if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
            // Only contention is retried; any other flock error, or the end of the wait, gives up
            // with that errno.
            if (errno != EWOULDBLOCK || waited >= kLockWaitMs) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(kLockPollMs));
        }
        *error = Reason("cannot lock " + file, errno);
        close(fd_);
        fd_ = -1;
    }
    ~FileLock() {
        // Closing the descriptor releases the flock.
        if (fd_ >= 0) close(fd_);  // releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The same text, or two names that the catalogue resolves to the same entry (a stable name and the
// device path it points to, for instance).
bool KeptFor(const Kept& k, const std::string& device, const std::vector<SerialPortInfo>& ports) {
    if (k.device == device) return true;
    const SerialPortInfo* a = FindSerialPortIn(ports, k.device);
    return a && a == FindSerialPortIn(ports, device);
}

// Gives the lowest free number to every device here that has none yet, in
// catalogue order. True when a line was added.
bool NumberNewDevices(std::vector<Kept>* kept, const std::vector<SerialPortInfo>& ports) {
    bool added = false;
    for (const SerialPortInfo& p : ports) {
        // Only present hardware ports that are not the console get a number automatically.
        if (!p.present || !p.hardware || p.console) continue;
        // A device already on any line, "none" lines included, is skipped.
        if (std::any_of(kept->begin(), kept->end(),
                        [&](const Kept& k) { return FindSerialPortIn(ports, k.device) == &p; }))
            continue;
        // A name with blanks cannot be kept in the file (the names of the
        // kernel and of udev have none).
        if (!HasOnlyVisibleCharacters(p.StableName())) continue;
        int free = 0;
        // Counting down and keeping the last free number gives the lowest one. With COM1 and COM3
        // taken, free is 4 and then 2, so 2 is used.
        for (int n = kComPortCount; n >= 1; --n) {
            if (std::none_of(kept->begin(), kept->end(), [n](const Kept& k) { return k.number == n; })) free = n;
        }
        // With every number taken, no later device can get one either.
        if (free == 0) break;
        kept->push_back({free, p.StableName(), false});
        added = true;
    }
    return added;
}

// Reads the kept numbers, lets `change` alter them and numbers new devices,
// and writes the file when anything changed (or it was damaged). Returns the
// numbers in force; *error is set when they could not be kept (they then hold
// for this run only).
template <typename Change>
std::vector<Kept> Update(const std::string& file, const std::vector<SerialPortInfo>& ports, Change change,
                         std::string* error) {
    std::vector<Kept> kept;
    std::string why;
    // The first pass is without the lock; it only decides whether anything needs writing.
    LoadResult loaded = Load(file, &kept, &why);
    // Most looks change nothing: no lock, no write.
    std::vector<Kept> trial = kept;
    const bool changed_by_user = change(&trial);
    const bool numbered = NumberNewDevices(&trial, ports);
    if (loaded == LoadResult::kUnreadable) {
        *error = why;
        // A file that cannot be read is never overwritten; the numbers of this pass hold for this
        // run only.
        return trial;
    }
    // Nothing to write: a missing file stays missing when no device needs a number.
    if (loaded != LoadResult::kDamaged && !changed_by_user && !numbered) return trial;

    if (!MakeDirectories(DirName(file), error)) return trial;
    FileLock lock(file, error);
    if (!lock.held()) return trial;
    // Read again under the lock, because another process may have rewritten the file since the
    // first read; the change is then applied to what is there now.
    loaded = Load(file, &kept, &why);
    if (loaded == LoadResult::kUnreadable) {
        *error = why;
        return trial;
    }
    if (loaded == LoadResult::kDamaged) {
        WarnOnce("the COM port numbers in " + file + " are damaged (" + why + "); kept aside as " + file +
                 kDamagedSuffix + "; the lines that still read are kept, the rest numbered again");
        // The damaged file is renamed aside before the good lines are written back in its place.
        rename(file.c_str(), (file + kDamagedSuffix).c_str());
    }
    // change runs a second time, on the fresh contents, so it must give the same result when run
    // twice and reset its outputs at the start.
    change(&kept);
    NumberNewDevices(&kept, ports);
    if (const std::string why = WriteFileWhole(file, Format(kept)); !why.empty()) *error = why;
    return kept;
}

ComNumber FromEnvironment(int number, const std::string& variable, const std::string& value) {
    ComNumber c;
    c.number = number;
    c.source = ComNumber::Source::kEnvironment;
    c.variable = variable;
    // A bare name becomes its /dev node. A URL or simulator name stays as it is, and its presence
    // is left unknown.
    c.target = DevicePathOfName(value);
    if (c.target.starts_with('/')) {
        struct stat st {};
        c.present = stat(c.target.c_str(), &st) == 0;
    }
    return c;
}

ComNumber FromKept(int number, const std::vector<Kept>& kept, const std::vector<SerialPortInfo>& ports) {
    ComNumber c;
    c.number = number;
    const auto k = std::find_if(kept.begin(), kept.end(), [number](const Kept& k) { return k.number == number; });
    if (k == kept.end()) return c;
    // A number without a kept line comes back with only the number set.
    c.source = k->assigned ? ComNumber::Source::kAssigned : ComNumber::Source::kAutomatic;
    c.kept = k->device;
    if (const SerialPortInfo* p = FindSerialPortIn(ports, k->device)) {
        c.console = p->console;
        c.present = p->present;
        c.target = p->device;
    } else {
        // Not in the catalogue: an adapter unplugged, or a device the user
        // assigned that sysfs does not list (a pseudo-terminal). Opening it
        // fails as opening any missing device does.
        struct stat st {};
        c.present = stat(k->device.c_str(), &st) == 0;
        // present is known here, so dereferencing it is defined.
        c.console = *c.present && IsKernelConsole(k->device);
        c.target = k->device;
    }
    // The console is never a target: a number kept for it opens nothing.
    if (c.console) c.target.clear();
    return c;
}

std::optional<std::string> EnvironmentValue(int number, std::string* variable) {
    *variable = kComVariablePrefix + std::to_string(number);
    const char* value = std::getenv(variable->c_str());
    // An empty variable counts as unset.
    if (value && *value) return std::string(value);
    return std::nullopt;
}

std::vector<Kept> KeptNumbers(const std::vector<SerialPortInfo>& ports) {
    std::string error;
    // The change does nothing, so this only loads the file and numbers new devices.
    std::vector<Kept> kept = Update(ComNumbersFile(), ports, [](std::vector<Kept>*) { return false; }, &error);
    if (!error.empty()) WarnOnce("COM port numbers hold for this run only: " + error);
    return kept;
}

}  // namespace

bool IsBareDeviceName(const std::string& name) {
    // For example, "ttyUSB0" and "ttyS0" pass. ".", "..", "0tty", or anything with a slash or
    // blank fail.
    if (name.empty() || name == "." || name == ".." || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    });
}

std::string DevicePathOfName(const std::string& name) { return IsBareDeviceName(name) ? DeviceNode(name) : name; }

std::string ComNumbersFile() {
    std::string base;
    // Only an absolute XDG_STATE_HOME counts; a relative one is to be ignored.
    if (const char* state = std::getenv(kStateHomeVariable); state && state[0] == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) {
            const passwd* pw = getpwuid(getuid());
            // Without $HOME, the home directory comes from the password database, and "/" is used
            // when there is no entry.
            home = pw ? pw->pw_dir : "/";
        }
        base = std::string(home) + kDefaultStateHome;
    }
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return base + kStateDir + kStateFile;
}

std::string DescribeComNumbering() { return "kept in " + ComNumbersFile(); }

ComNumber LookupComNumber(int number) {
    std::string variable;
    // An environment variable for the number wins over the kept file, and the catalogue is then
    // not even read.
    if (auto value = EnvironmentValue(number, &variable)) return FromEnvironment(number, variable, *value);
    const std::vector<SerialPortInfo> ports = ListSerialPorts();
    return FromKept(number, KeptNumbers(ports), ports);
}

std::vector<ComNumber> ListComNumbers() {
    const std::vector<SerialPortInfo> ports = ListSerialPorts();
    const std::vector<Kept> kept = KeptNumbers(ports);
    std::vector<ComNumber> out;
    for (int n = 1; n <= kComPortCount; ++n) {
        std::string variable;
        if (auto value = EnvironmentValue(n, &variable)) {
            out.push_back(FromEnvironment(n, variable, *value));
        } else {
            out.push_back(FromKept(n, kept, ports));
        }
    }
    return out;
}

bool AssignComNumber(int number, const std::string& device, std::string* error, std::string* kept_as,
                     std::string* replaced) {
    replaced->clear();
    // A bare name becomes a /dev path; anything else must already be an absolute path.
    const std::string path = DevicePathOfName(device);
    if (!path.starts_with('/')) {
        *error = "give a device path or a name of /dev, not '" + device + "'";
        return false;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        *error = Reason(path, errno);
        return false;
    }
    const std::vector<SerialPortInfo> ports = ListSerialPorts();
    std::string key;
    // A catalogued port is kept under its stable name, which stays with it across renumbering.
    // Other character devices, such as a pseudo-terminal, are kept by path.
    if (const SerialPortInfo* p = FindSerialPortIn(ports, path)) {
        if (p->console) {
            *error = path + " is the kernel console, which gets no COM number";
            return false;
        }
        if (!p->hardware) {
            *error = path + " has no UART behind it";
            return false;
        }
        key = p->StableName();
    } else if (!S_ISCHR(st.st_mode)) {
        *error = path + " is not a serial device";
        return false;
    } else if (IsKernelConsole(path)) {
        *error = path + " is the kernel console, which gets no COM number";
        return false;
    } else {
        key = path;
    }
    if (!HasOnlyVisibleCharacters(key)) {
        *error = "a device name with blanks or control characters cannot be kept: '" + key + "'";
        return false;
    }
    *kept_as = key;
    std::string failure;
    Update(
        ComNumbersFile(), ports,
        [&](std::vector<Kept>* kept) {
            // Reset at the start because Update may call this twice, and only the pass on the
            // locked contents should report.
            replaced->clear();
            for (auto it = kept->begin(); it != kept->end();) {
                if (it->number == number && !KeptFor(*it, key, ports)) *replaced = it->device;
                // The number's old line and any line for the same device are removed, so the
                // device ends with this number only. For example, assigning COM2 to a device kept
                // as COM1 frees COM1.
                if (it->number == number || KeptFor(*it, key, ports)) {
                    it = kept->erase(it);
                } else {
                    ++it;
                }
            }
            // Marked assigned, so the line reads "COMn DEVICE assigned".
            kept->push_back({number, key, true});
            return true;
        },
        &failure);
    if (!failure.empty()) {
        *error = failure;
        return false;
    }
    return true;
}

bool UnassignComNumber(int number, std::string* error, std::string* was) {
    was->clear();
    const std::vector<SerialPortInfo> ports = ListSerialPorts();
    std::string failure;
    Update(
        ComNumbersFile(), ports,
        [&](std::vector<Kept>* kept) {
            was->clear();
            for (Kept& k : *kept) {
                if (k.number != number) continue;
                *was = k.device;
                // The device stays on a "none" line, so automatic numbering does not give it a
                // number again.
                k.number = 0;
                k.assigned = false;
            }
            // An unused number changes nothing, so the file is rewritten only if a new device
            // needs a number.
            return !was->empty();
        },
        &failure);
    if (!failure.empty()) {
        *error = failure;
        return false;
    }
    return true;
}

}  // namespace platform
