// The units' processes on Windows.
//
// The checked copy: the update file is read once, through a handle that lets
// others read but nobody write, into a temporary file, which is then held
// open by one inheritable handle that only reads and lets nobody write
// (FILE_SHARE_READ only, no write access) for the whole run. It is hashed and
// checked through that handle, and every unit's process inherits it and is
// told its number (inherited_file.h): no process can change the bytes between
// the check and the last unit's write. A read-only section would do as well,
// but the window's code reads its file with ReadFile: a file is what it
// needs.
//
// Each unit is `ampflash.exe write ... --json` started with CreateProcess,
// its standard output and error on pipes, each pipe read by a thread of its
// own; the loop wakes on their data, reaps ended processes with
// WaitForMultipleObjects, and draws the view at least every tick. The units
// share this console: a Ctrl-C there reaches each of them from Windows itself
// (each stops and says what it left, as on POSIX); this process only notes
// it, goes on reading them until they end, and exits as a stop does.
#include <windows.h>

#include <bcrypt.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "cli/many_units/many_units.h"
#include "cli/many_units/unit_processes.h"
#include "platform/win32/inherited_file.h"
#include "platform/win32/native/error_text.h"

namespace cli {
namespace {

constexpr DWORD kChunk = 1 << 16;
constexpr std::uint64_t kMaxFile = 0xFFFFFFFFull;  // a larger file is no update file
constexpr const char* kTempPrefix = "amp";       // GetTempFileNameA takes three letters
constexpr DWORD kTickMs = static_cast<DWORD>(ManyUnitsView::kTick / 1000);
// One wait takes the wake-up event and at most this many processes.
constexpr DWORD kMaxReapedAtOnce = MAXIMUM_WAIT_OBJECTS - 1;
constexpr DWORD kSha256Bytes = 32;

std::string Reason() { return platform::win32::WindowsErrorText(::GetLastError()); }

// ---- The checked copy ----

struct Copy {
    HANDLE file = INVALID_HANDLE_VALUE;  // reads; inheritable
    std::string path;                    // the temporary file
    ~Copy() {
        if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
        if (!path.empty()) ::DeleteFileA(path.c_str());
    }
};

struct HandleCloser {
    HANDLE h;
    ~HandleCloser() {
        if (h != INVALID_HANDLE_VALUE && h != nullptr) ::CloseHandle(h);
    }
};

// Reads `h` from where it stands to its end.
bool ReadAll(HANDLE h, std::string* bytes) {
    std::string buf(kChunk, '\0');
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(h, buf.data(), kChunk, &got, nullptr)) return false;
        if (got == 0) return true;
        bytes->append(buf.data(), got);
        if (bytes->size() > kMaxFile) return true;
    }
}

bool WriteAll(HANDLE h, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        DWORD put = 0;
        const DWORD n = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - at, kChunk));
        if (!::WriteFile(h, bytes.data() + at, n, &put, nullptr) || put == 0) return false;
        at += put;
    }
    return true;
}

// SHA-256 through Windows's own provider. "" when it is not there.
std::string Sha256Hex(const std::string& bytes) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return {};
    BCRYPT_HASH_HANDLE hash = nullptr;
    unsigned char digest[kSha256Bytes];
    bool ok = BCRYPT_SUCCESS(::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
    for (std::size_t at = 0; ok && at < bytes.size(); at += kChunk) {
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(bytes.size() - at, kChunk));
        ok = BCRYPT_SUCCESS(::BCryptHashData(
            hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data() + at)), n, 0));
    }
    ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest, kSha256Bytes, 0));
    if (hash) ::BCryptDestroyHash(hash);
    ::BCryptCloseAlgorithmProvider(alg, 0);
    if (!ok) return {};
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : digest) {
        hex += kHex[b >> 4];
        hex += kHex[b & 0xF];
    }
    return hex;
}

// The file's bytes, read while nobody may write it.
std::string ReadSource(const std::string& path, std::string* bytes) {
    HANDLE in = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        // A reader that lets others read, as FILE SELECT's handles keep it: a
        // program that holds the file for itself keeps this one out.
        if (::GetLastError() == ERROR_SHARING_VIOLATION)
            return path + ": another program holds the file open for itself";
        return path + ": " + Reason();
    }
    const HandleCloser close_in{in};
    if (::GetFileType(in) != FILE_TYPE_DISK) return path + ": not a regular file";
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(in, &size)) return path + ": " + Reason();
    if (static_cast<std::uint64_t>(size.QuadPart) > kMaxFile) return path + ": 4 GiB or more: not an update file";
    if (!ReadAll(in, bytes)) return path + ": " + Reason();
    if (bytes->size() > kMaxFile) return path + ": 4 GiB or more: not an update file";
    return {};
}

std::string MakeCopy(const std::string& path, Copy* copy) {
    std::string bytes;
    if (std::string why = ReadSource(path, &bytes); !why.empty()) return why;
    char dir[MAX_PATH + 1], name[MAX_PATH + 1];
    const DWORD n = ::GetTempPathA(sizeof dir, dir);
    if (n == 0 || n > sizeof dir) return "a temporary folder for the checked copy: " + Reason();
    if (::GetTempFileNameA(dir, kTempPrefix, 0, name) == 0) return "the checked copy: " + Reason();
    copy->path = name;
    {
        HANDLE out = ::CreateFileA(name, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_TEMPORARY,
                                   nullptr);
        if (out == INVALID_HANDLE_VALUE) return "the checked copy: " + Reason();
        const HandleCloser close_out{out};
        if (!WriteAll(out, bytes)) return "the checked copy: " + Reason();
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    copy->file = ::CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, &inherit, OPEN_EXISTING,
                               FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (copy->file == INVALID_HANDLE_VALUE) return "the checked copy: " + Reason();
    // What is hashed (and then checked) is what the copy holds now that
    // nobody can write it.
    std::string held;
    if (!ReadAll(copy->file, &held)) return "the checked copy: " + Reason();
    if (held != bytes) return path + ": the checked copy was changed while it was made";
    return {};
}

// ---- The units' processes ----

// One argument as the C runtime of the child splits its command line back.
std::string Quoted(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string q = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        q.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        q += c;
    }
    q.append(backslashes * 2, '\\');
    return q + "\"";
}

// What the pipe threads hand the loop.
struct Shared {
    std::mutex mutex;
    HANDLE wake = nullptr;  // auto-reset: something came
};

struct Pipe {
    HANDLE read = INVALID_HANDLE_VALUE;
    std::string got;  // under Shared::mutex
    bool ended = false;
    std::thread reader;
};

struct Child {
    HANDLE process = nullptr;
    Pipe out, err;
    std::string out_buf, err_tail;
    bool started = false, reaped = false;
};

void ReadPipe(Shared* shared, Pipe* pipe) {
    std::string buf(kChunk, '\0');
    for (;;) {
        DWORD got = 0;
        // Blocks until the unit writes or its end of the pipe closes, which
        // its end closes: no time-out needed.
        const BOOL ok = ::ReadFile(pipe->read, buf.data(), kChunk, &got, nullptr);
        std::lock_guard lock(shared->mutex);
        if (ok && got > 0) pipe->got.append(buf.data(), got);
        if (!ok) pipe->ended = true;
        ::SetEvent(shared->wake);
        if (!ok) return;
    }
}

std::atomic<int> g_stop_signal{0};
std::atomic<HANDLE> g_wake{nullptr};

BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    g_stop_signal = event == CTRL_C_EVENT ? SIGINT : SIGTERM;
    if (HANDLE wake = g_wake.load()) ::SetEvent(wake);
    return TRUE;
}

// While units run: Ctrl-C and Ctrl-Break are theirs to act on; this process
// keeps reading them.
struct StopNoted {
    explicit StopNoted(HANDLE wake) {
        g_stop_signal = 0;
        g_wake = wake;
        ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    }
    ~StopNoted() {
        ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
        g_wake = nullptr;
    }
    StopNoted(const StopNoted&) = delete;
    StopNoted& operator=(const StopNoted&) = delete;
};

// Closes the reading ends of a unit's pipes that never got their thread.
void ClosePipes(Child* c) {
    for (Pipe* p : {&c->out, &c->err}) {
        if (p->read != INVALID_HANDLE_VALUE && p->read != nullptr) ::CloseHandle(p->read);
        p->read = INVALID_HANDLE_VALUE;
    }
}

bool Spawn(const std::string& exe, const std::vector<std::string>& args, Shared* shared, Child* c,
           std::string* why) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out_write = nullptr, err_write = nullptr;
    if (!::CreatePipe(&c->out.read, &out_write, &inherit, 0)) {
        *why = Reason();
        c->out.read = INVALID_HANDLE_VALUE;
        return false;
    }
    if (!::CreatePipe(&c->err.read, &err_write, &inherit, 0)) {
        *why = Reason();
        ::CloseHandle(out_write);
        ClosePipes(c);
        return false;
    }
    const HandleCloser close_out{out_write}, close_err{err_write};
    ::SetHandleInformation(c->out.read, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(c->err.read, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                               nullptr);
    const HandleCloser close_nul{nul};

    std::string line = Quoted(exe);
    for (const std::string& a : args) line += " " + Quoted(a);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = out_write;
    si.hStdError = err_write;
    PROCESS_INFORMATION pi{};
    // Started one at a time on this thread, so each inherits only its own
    // pipes' ends (and the copy): the others' were closed already.
    if (!::CreateProcessA(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        *why = Reason();
        ClosePipes(c);
        return false;
    }
    ::CloseHandle(pi.hThread);
    c->process = pi.hProcess;
    c->started = true;
    c->out.reader = std::thread(ReadPipe, shared, &c->out);
    c->err.reader = std::thread(ReadPipe, shared, &c->err);
    return true;
}

std::string ThisProgram() {
    char path[MAX_PATH + 1];
    const DWORD n = ::GetModuleFileNameA(nullptr, path, sizeof path);
    return n > 0 && n < sizeof path ? std::string(path, n) : std::string();
}

}  // namespace

std::string MakeCheckedCopy(const std::string& path, CheckedCopy* copy) {
    auto held = std::make_shared<Copy>();
    if (std::string why = MakeCopy(path, held.get()); !why.empty()) return why;
    std::string bytes;
    ::SetFilePointer(held->file, 0, nullptr, FILE_BEGIN);
    if (!ReadAll(held->file, &bytes)) return "the checked copy: " + Reason();
    copy->sha256 = Sha256Hex(bytes);
    if (copy->sha256.empty()) return "the checked copy: Windows's SHA-256 is not available";
    copy->name = platform::win32::InheritedFileName(held->file);
    copy->unit_name = copy->name;  // inherited under the same number
    copy->held = held;
    return {};
}

int RunUnitProcesses(const std::vector<std::vector<std::string>>& unit_args, const CheckedCopy&, UnitSink& sink) {
    Shared shared;
    shared.wake = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const HandleCloser close_wake{shared.wake};
    const StopNoted stop(shared.wake);
    const std::string exe = ThisProgram();
    // Each Child is referred to by its threads: none moves.
    std::vector<std::unique_ptr<Child>> children;
    for (std::size_t i = 0; i < unit_args.size(); ++i) {
        children.push_back(std::make_unique<Child>());
        std::string why;
        if (!shared.wake || exe.empty() || !Spawn(exe, unit_args[i], &shared, children[i].get(), &why)) {
            sink.NotStarted(i, why.empty() ? Reason() : why);
            children[i]->reaped = true;
        }
    }
    for (;;) {
        // What the pipes brought, to each unit in turn.
        std::vector<std::size_t> drained;
        for (std::size_t i = 0; i < children.size(); ++i) {
            Child& c = *children[i];
            if (c.reaped) continue;
            std::string out, err;
            bool ended;
            {
                std::lock_guard lock(shared.mutex);
                out.swap(c.out.got);
                err.swap(c.err.got);
                ended = c.out.ended && c.err.ended;
            }
            if (!out.empty()) {
                c.out_buf += out;
                sink.Output(i, &c.out_buf);
            }
            c.err_tail += err;
            if (c.err_tail.size() > kStderrTail) c.err_tail.erase(0, c.err_tail.size() - kStderrTail);
            if (ended) drained.push_back(i);
        }
        bool running = false;
        for (const auto& c : children) running = running || !c->reaped;
        if (!running) break;

        // Wait for the wake-up, or for a drained unit's process to end.
        std::vector<HANDLE> waits = {shared.wake};
        for (std::size_t k = 0; k < drained.size() && k < kMaxReapedAtOnce; ++k)
            waits.push_back(children[drained[k]]->process);
        const DWORD r = ::WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, kTickMs);
        if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + waits.size()) {
            const std::size_t i = drained[r - WAIT_OBJECT_0 - 1];
            Child& c = *children[i];
            DWORD code = 0;
            const bool known = ::GetExitCodeProcess(c.process, &code);
            c.out.reader.join();
            c.err.reader.join();
            ::CloseHandle(c.out.read);
            ::CloseHandle(c.err.read);
            ::CloseHandle(c.process);
            c.reaped = true;
            sink.Ended(i, known ? static_cast<int>(code) : -1, c.err_tail);
        }
        sink.Tick();
    }
    return g_stop_signal.load();
}

}  // namespace cli
