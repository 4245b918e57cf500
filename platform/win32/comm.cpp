// The Win32 serial communications functions over a SerialDevice.
//
// ReadFile and WriteFile on a port follow COMMTIMEOUTS as Win32 defines them,
// with every deadline on the program clock:
//   - a read of n bytes ends when n bytes have arrived, when
//     ReadTotalTimeoutMultiplier * n + ReadTotalTimeoutConstant ms have passed
//     since it started (if either is non-zero), or when, after a byte, more
//     than ReadIntervalTimeout ms pass without the next (if non-zero);
//   - ReadIntervalTimeout = MAXDWORD with both totals 0: return at once with
//     whatever has arrived;
//   - ReadIntervalTimeout = ReadTotalTimeoutMultiplier = MAXDWORD and
//     0 < ReadTotalTimeoutConstant < MAXDWORD: wait up to the constant for a
//     first byte, then return at once with what is there;
//   - all read values 0: wait until n bytes have arrived;
//   - a write of n bytes ends after WriteTotalTimeoutMultiplier * n +
//     WriteTotalTimeoutConstant ms (both 0: no limit).
// A time-out is not an error: the call succeeds with the count transferred.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>
#include <string>

#include "platform/clock.h"
#include "platform/serial/line_observer.h"
#include "platform/serial/port_failure.h"
#include "platform/serial/serial_device.h"
#include "platform/win32/comm_read_times.h"
#include "platform/win32/handle_table.h"

namespace platform::win32 {
namespace {

constexpr DWORD kMaxDword = 0xFFFFFFFFu;
constexpr Micros kNoDeadline = std::numeric_limits<Micros>::max();

// DCB values windows.h does not name, because the system never sets them.
constexpr DWORD kDtrControlHandshake = 2;
constexpr DWORD kRtsControlHandshake = 2;
constexpr BYTE kMarkParity = 3;
constexpr BYTE kSpaceParity = 4;
constexpr BYTE kOne5StopBits = 1;
constexpr char kXonChar = 0x11;
constexpr char kXoffChar = 0x13;
constexpr WORD kXonLim = 2048;
constexpr WORD kXoffLim = 512;
constexpr DWORD kPurgeAll = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;

// Ports held by this process, by resolved name. A tty guards itself with a
// lock, but a remote or simulated port can only be guarded here.
struct HeldPorts {
    std::mutex mutex;
    std::set<std::string> names;
};

HeldPorts& held() {
    static HeldPorts* h = new HeldPorts;
    return *h;
}

bool ClaimPort(const std::string& name) {
    HeldPorts& h = held();
    std::lock_guard lock(h.mutex);
    return h.names.insert(name).second;
}

void ReleasePort(const std::string& name) {
    HeldPorts& h = held();
    std::lock_guard lock(h.mutex);
    h.names.erase(name);
}

// start + ms milliseconds, or no deadline when that lies beyond the clock.
Micros AddMillis(Micros start, std::uint64_t ms) {
    if (ms > static_cast<std::uint64_t>(kNoDeadline - start) / kMicrosPerMilli) return kNoDeadline;
    return start + static_cast<Micros>(ms) * kMicrosPerMilli;
}

class CommObject final : public KernelObject {
public:
    CommObject(std::unique_ptr<SerialDevice> device, std::string name, DWORD access)
        : device_(std::move(device)), name_(std::move(name)), access_(access) {
        // What the stored DCB holds beyond the line settings of the device.
        // The device comes up with DTR and RTS on, as a port does when it opens.
        dcb.DCBlength = sizeof(DCB);
        dcb.fBinary = TRUE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.fTXContinueOnXoff = TRUE;
        dcb.XonLim = kXonLim;
        dcb.XoffLim = kXoffLim;
        dcb.XonChar = kXonChar;
        dcb.XoffChar = kXoffChar;
    }

    ~CommObject() override {
        device_.reset();  // closes the line first, so the name is free only when the port is
        ReleasePort(name_);
    }

    BOOL Read(void* buf, DWORD n, DWORD* done) override;
    BOOL Write(const void* buf, DWORD n, DWORD* done) override;

    SerialDevice& device() { return *device_; }

    // What the comm functions keep per handle.
    DCB dcb{};
    COMMTIMEOUTS timeouts{};  // all 0 until SetCommTimeouts: a read waits for every byte
    DWORD event_mask = 0;
    DWORD in_queue = 0;
    DWORD out_queue = 0;
    ReadByteTimes latest_read;  // of the latest Read

private:
    std::unique_ptr<SerialDevice> device_;
    std::string name_;
    DWORD access_;
};

BOOL CommObject::Read(void* buf, DWORD n, DWORD* done) {
    *done = 0;
    if (!(access_ & GENERIC_READ)) {
        SetLastErrorCode(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (n == 0) return TRUE;

    const COMMTIMEOUTS t = timeouts;
    const Micros start = clock().Now();
    Micros total = kNoDeadline;   // the read ends here at the latest
    Micros interval = 0;          // after a byte, the next must follow within this; 0 = unused
    bool return_on_any = false;   // after the first bytes, take what is there and return
    if (t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == 0 &&
        t.ReadTotalTimeoutConstant == 0) {
        total = start;
    } else if (t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == kMaxDword &&
               t.ReadTotalTimeoutConstant > 0 && t.ReadTotalTimeoutConstant < kMaxDword) {
        total = AddMillis(start, t.ReadTotalTimeoutConstant);
        return_on_any = true;
    } else {
        if (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0) {
            total = AddMillis(start, static_cast<std::uint64_t>(t.ReadTotalTimeoutMultiplier) * n +
                                         t.ReadTotalTimeoutConstant);
        }
        interval = static_cast<Micros>(t.ReadIntervalTimeout) * kMicrosPerMilli;
    }

    auto* p = static_cast<std::uint8_t*>(buf);
    std::size_t got = 0;
    Micros last_byte = start;
    latest_read = {};
    while (got < n) {
        Micros deadline = total;
        if (got > 0 && return_on_any) deadline = std::min(deadline, clock().Now());
        if (got > 0 && interval > 0) deadline = std::min(deadline, last_byte + interval);
        int r = device_->ReadSome(p + got, std::min<std::size_t>(n - got, INT_MAX), deadline);
        if (r < 0) {
            *done = static_cast<DWORD>(got);
            SetLastErrorCode(ERROR_GEN_FAILURE);
            return FALSE;
        }
        if (r == 0) break;  // the deadline passed
        got += static_cast<std::size_t>(r);
        last_byte = clock().Now();
        if (latest_read.first < 0) latest_read.first = last_byte;
        latest_read.last = last_byte;
    }
    *done = static_cast<DWORD>(got);
    return TRUE;
}

BOOL CommObject::Write(const void* buf, DWORD n, DWORD* done) {
    *done = 0;
    if (!(access_ & GENERIC_WRITE)) {
        SetLastErrorCode(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (n == 0) return TRUE;
    const COMMTIMEOUTS t = timeouts;
    Micros deadline = kNoDeadline;
    if (t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0) {
        deadline = AddMillis(clock().Now(), static_cast<std::uint64_t>(t.WriteTotalTimeoutMultiplier) * n +
                                                t.WriteTotalTimeoutConstant);
    }
    auto* p = static_cast<const std::uint8_t*>(buf);
    std::size_t put = 0;
    while (put < n) {
        std::size_t chunk = std::min<std::size_t>(n - put, INT_MAX);
        int r = device_->WriteSome(p + put, chunk, deadline);
        if (r < 0) {
            *done = static_cast<DWORD>(put);
            SetLastErrorCode(ERROR_GEN_FAILURE);
            return FALSE;
        }
        put += static_cast<std::size_t>(r);
        if (static_cast<std::size_t>(r) < chunk) break;  // the deadline passed
    }
    *done = static_cast<DWORD>(put);
    return TRUE;
}

std::shared_ptr<CommObject> Enter(const char* function, HANDLE h) {
    if (!EnterCall(function, h)) return nullptr;
    return LookupHandleAs<CommObject>(h);
}

BOOL Fail(DWORD error) {
    SetLastErrorCode(error);
    return FALSE;
}

}  // namespace

bool LineFromDcb(const DCB& d, LineSettings* s) {
    if (d.BaudRate == 0 || d.ByteSize < 5 || d.ByteSize > 8) return false;
    switch (d.Parity) {
        case NOPARITY: s->parity = Parity::kNone; break;
        case ODDPARITY: s->parity = Parity::kOdd; break;
        case EVENPARITY: s->parity = Parity::kEven; break;
        case kMarkParity: s->parity = Parity::kMark; break;
        case kSpaceParity: s->parity = Parity::kSpace; break;
        default: return false;
    }
    switch (d.StopBits) {
        case ONESTOPBIT: s->stop_bits = StopBits::kOne; break;
        case kOne5StopBits: s->stop_bits = StopBits::kOneAndHalf; break;
        case TWOSTOPBITS: s->stop_bits = StopBits::kTwo; break;
        default: return false;
    }
    if (d.fOutxDsrFlow || d.fDsrSensitivity || d.fNull || d.fAbortOnError || d.fErrorChar) return false;
    if (d.fDtrControl != DTR_CONTROL_ENABLE && d.fDtrControl != DTR_CONTROL_DISABLE) return false;
    bool rts_handshake = d.fRtsControl == kRtsControlHandshake;
    if (!rts_handshake && d.fRtsControl != RTS_CONTROL_ENABLE && d.fRtsControl != RTS_CONTROL_DISABLE) return false;
    if (rts_handshake != static_cast<bool>(d.fOutxCtsFlow)) return false;
    if (d.fOutX != d.fInX) return false;
    s->baud_rate = d.BaudRate;
    s->data_bits = d.ByteSize;
    s->rts_cts = rts_handshake;
    s->xon_xoff = d.fOutX;
    return true;
}

HANDLE OpenCommPort(const char* name, DWORD access) {
    std::string resolved = ResolvePortName(name);
    if (resolved.empty()) {
        SetLastErrorCode(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (!ClaimPort(resolved)) {
        PortFailure f;
        f.kind = PortFailureKind::kBusy;
        f.device = resolved;
        f.reason = "already open in this program";
        RecordPortFailure(std::move(f));
        SetLastErrorCode(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    std::uint32_t error = ERROR_FILE_NOT_FOUND;
    auto device = OpenSerialDevice(name, &error);
    if (!device) {
        ReleasePort(resolved);
        SetLastErrorCode(error != ERROR_SUCCESS ? error : ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    device = ObserveLine(std::move(device), resolved);
    return AddHandle(std::make_shared<CommObject>(std::move(device), std::move(resolved), access));
}

}  // namespace platform::win32

namespace platform {

ReadByteTimes LatestReadByteTimes(HANDLE h) {
    const auto port = win32::LookupHandleAs<win32::CommObject>(h);
    return port ? port->latest_read : win32::OtherReadByteTimes(h);
}

}  // namespace platform

using platform::win32::Enter;
using platform::win32::Fail;

BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue) {
    auto port = Enter("SetupComm", hFile);
    if (!port) return FALSE;
    // Recommended queue sizes; the device's own buffers are what they are.
    port->in_queue = dwInQueue;
    port->out_queue = dwOutQueue;
    return TRUE;
}

BOOL GetCommState(HANDLE hFile, DCB* lpDCB) {
    auto port = Enter("GetCommState", hFile);
    if (!port) return FALSE;
    if (!lpDCB) return Fail(ERROR_INVALID_PARAMETER);
    platform::LineSettings s;
    if (!port->device().GetLine(&s)) return Fail(ERROR_GEN_FAILURE);
    DCB d = port->dcb;
    d.BaudRate = s.baud_rate;
    d.ByteSize = s.data_bits;
    switch (s.parity) {
        case platform::Parity::kNone: d.Parity = NOPARITY; break;
        case platform::Parity::kOdd: d.Parity = ODDPARITY; break;
        case platform::Parity::kEven: d.Parity = EVENPARITY; break;
        case platform::Parity::kMark: d.Parity = platform::win32::kMarkParity; break;
        case platform::Parity::kSpace: d.Parity = platform::win32::kSpaceParity; break;
    }
    switch (s.stop_bits) {
        case platform::StopBits::kOne: d.StopBits = ONESTOPBIT; break;
        case platform::StopBits::kOneAndHalf: d.StopBits = platform::win32::kOne5StopBits; break;
        case platform::StopBits::kTwo: d.StopBits = TWOSTOPBITS; break;
    }
    d.fOutxCtsFlow = s.rts_cts;
    if (s.rts_cts) {
        d.fRtsControl = platform::win32::kRtsControlHandshake;
    } else if (d.fRtsControl == platform::win32::kRtsControlHandshake) {
        d.fRtsControl = RTS_CONTROL_ENABLE;
    }
    d.fOutX = s.xon_xoff;
    d.fInX = s.xon_xoff;
    *lpDCB = d;
    return TRUE;
}

BOOL SetCommState(HANDLE hFile, DCB* lpDCB) {
    auto port = Enter("SetCommState", hFile);
    if (!port) return FALSE;
    if (!lpDCB) return Fail(ERROR_INVALID_PARAMETER);
    platform::LineSettings want;
    if (!platform::win32::LineFromDcb(*lpDCB, &want)) return Fail(ERROR_INVALID_PARAMETER);
    platform::SerialDevice& dev = port->device();
    if (!dev.SetLine(want)) return Fail(ERROR_INVALID_PARAMETER);
    // The device may take a request and apply something else: only what it
    // reports back counts.
    platform::LineSettings got;
    if (!dev.GetLine(&got) || !(got == want)) return Fail(ERROR_INVALID_PARAMETER);
    if (!dev.SetDtr(lpDCB->fDtrControl == DTR_CONTROL_ENABLE)) return Fail(ERROR_GEN_FAILURE);
    if (lpDCB->fRtsControl != platform::win32::kRtsControlHandshake &&
        !dev.SetRts(lpDCB->fRtsControl == RTS_CONTROL_ENABLE)) {
        return Fail(ERROR_GEN_FAILURE);
    }
    port->dcb = *lpDCB;
    port->dcb.fBinary = TRUE;  // the only mode there is
    return TRUE;
}

BOOL EscapeCommFunction(HANDLE hFile, DWORD dwFunc) {
    auto port = Enter("EscapeCommFunction", hFile);
    if (!port) return FALSE;
    platform::SerialDevice& dev = port->device();
    bool ok = false;
    switch (dwFunc) {
        case SETDTR: ok = dev.SetDtr(true); break;
        case CLRDTR: ok = dev.SetDtr(false); break;
        case SETRTS: ok = dev.SetRts(true); break;
        case CLRRTS: ok = dev.SetRts(false); break;
        case SETBREAK: ok = dev.SetBreak(true); break;
        case CLRBREAK: ok = dev.SetBreak(false); break;
        default: return Fail(ERROR_INVALID_PARAMETER);
    }
    return ok ? TRUE : Fail(ERROR_GEN_FAILURE);
}

BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask) {
    auto port = Enter("SetCommMask", hFile);
    if (!port) return FALSE;
    // Kept for the record; nothing here waits for comm events.
    port->event_mask = dwEvtMask;
    return TRUE;
}

BOOL SetCommTimeouts(HANDLE hFile, COMMTIMEOUTS* lpCommTimeouts) {
    auto port = Enter("SetCommTimeouts", hFile);
    if (!port) return FALSE;
    if (!lpCommTimeouts) return Fail(ERROR_INVALID_PARAMETER);
    const COMMTIMEOUTS& t = *lpCommTimeouts;
    if (t.ReadIntervalTimeout == platform::win32::kMaxDword &&
        t.ReadTotalTimeoutMultiplier == platform::win32::kMaxDword &&
        t.ReadTotalTimeoutConstant == platform::win32::kMaxDword) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    port->timeouts = t;
    return TRUE;
}

BOOL PurgeComm(HANDLE hFile, DWORD dwFlags) {
    auto port = Enter("PurgeComm", hFile);
    if (!port) return FALSE;
    if (dwFlags & ~platform::win32::kPurgeAll) return Fail(ERROR_INVALID_PARAMETER);
    // Transfers are synchronous, so nothing is pending to abort: aborting
    // and clearing both come down to emptying the queue.
    bool rx = dwFlags & (PURGE_RXABORT | PURGE_RXCLEAR);
    bool tx = dwFlags & (PURGE_TXABORT | PURGE_TXCLEAR);
    if (!rx && !tx) return TRUE;
    return port->device().Purge(rx, tx) ? TRUE : Fail(ERROR_GEN_FAILURE);
}

BOOL ClearCommError(HANDLE hFile, LPDWORD lpErrors, COMSTAT*) {
    auto port = Enter("ClearCommError", hFile);
    if (!port) return FALSE;
    // The devices report no line errors (a framing error arrives as the byte
    // the UART made of it), so there are none to clear. No status record is
    // kept either; the system passes none.
    if (lpErrors) *lpErrors = 0;
    return TRUE;
}

BOOL SetCommBreak(HANDLE hFile) {
    auto port = Enter("SetCommBreak", hFile);
    if (!port) return FALSE;
    return port->device().SetBreak(true) ? TRUE : Fail(ERROR_GEN_FAILURE);
}

BOOL ClearCommBreak(HANDLE hFile) {
    auto port = Enter("ClearCommBreak", hFile);
    if (!port) return FALSE;
    return port->device().SetBreak(false) ? TRUE : Fail(ERROR_GEN_FAILURE);
}
