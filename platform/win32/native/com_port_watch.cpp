#include "platform/win32/native/com_port_watch.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/clock.h"
#include "platform/serial/line_observer.h"
#include "platform/win32/handle_table.h"

namespace platform::win32 {
namespace {

// A watched port: its observer, and its opening, told with the first call
// that reports anything.
struct Watch {
    std::shared_ptr<LineObserver> observer;
    std::string name;
    Micros opened = 0;
    bool told = false;
};

struct Watched {
    std::mutex mutex;
    std::unordered_map<HANDLE, Watch> ports;
};

Watched& watched() {
    static Watched* w = new Watched;
    return *w;
}

// The observer to report a call on `h` to, its opening told first; nullptr
// when `h` is not watched, or when an observed device (a COM port opened as a
// SerialDevice and wrapped by ObserveLine) made the call and reports it.
std::shared_ptr<LineObserver> ObserverOf(HANDLE h) {
    if (InObservedDeviceCall()) return nullptr;
    Watched& w = watched();
    std::unique_lock lock(w.mutex);
    auto it = w.ports.find(h);
    if (it == w.ports.end()) return nullptr;
    Watch& watch = it->second;
    auto observer = watch.observer;
    if (!watch.told) {
        watch.told = true;
        const Micros opened = watch.opened;
        const std::string name = watch.name;
        lock.unlock();
        observer->Opened(opened, name);
    }
    return observer;
}

const std::uint8_t* Bytes(const void* data) { return static_cast<const std::uint8_t*>(data); }

// An observer writes files (the trace): the caller of the call reported must
// still find that call's own last error.
class KeepLastError {
public:
    KeepLastError() : error_(::GetLastError()) {}
    ~KeepLastError() { ::SetLastError(error_); }
    KeepLastError(const KeepLastError&) = delete;
    KeepLastError& operator=(const KeepLastError&) = delete;

private:
    DWORD error_;
};

}  // namespace

void WatchComPort(HANDLE h, const std::string& name) {
    auto observer = ThreadLineObserver();
    if (!observer) return;
    Watched& w = watched();
    std::lock_guard lock(w.mutex);
    w.ports[h] = Watch{std::move(observer), name, clock().Now(), false};
}

void UnwatchComPort(HANDLE h) {
    const KeepLastError keep;
    Watch watch;
    {
        Watched& w = watched();
        std::lock_guard lock(w.mutex);
        auto it = w.ports.find(h);
        if (it == w.ports.end()) return;
        watch = std::move(it->second);
        w.ports.erase(it);
    }
    if (InObservedDeviceCall()) return;
    if (!watch.told) watch.observer->Opened(watch.opened, watch.name);
    watch.observer->Closed(clock().Now());
}

void WatchedRead(HANDLE h, const void* data, DWORD got, BOOL ok) {
    const KeepLastError keep;
    auto observer = ObserverOf(h);
    if (!observer) return;
    if (ok) {
        observer->Received(clock().Now(), Bytes(data), got);
    } else {
        observer->Lost(clock().Now(), true);
    }
}

void WatchedWrite(HANDLE h, const void* data, DWORD sent, BOOL ok) {
    const KeepLastError keep;
    auto observer = ObserverOf(h);
    if (!observer) return;
    if (ok) {
        observer->Sent(clock().Now(), Bytes(data), sent);
    } else {
        observer->Lost(clock().Now(), false);
    }
}

void WatchedCommState(HANDLE h, const DCB& dcb, BOOL ok) {
    const KeepLastError keep;
    auto observer = ObserverOf(h);
    if (!observer) return;
    const Micros t = clock().Now();
    // A DCB that asks for more than our line settings say is still what the
    // port was given: its rate and framing are shown.
    LineSettings s;
    LineFromDcb(dcb, &s);
    s.baud_rate = dcb.BaudRate;
    s.data_bits = dcb.ByteSize;
    observer->LineSet(t, s, ok);
    if (!ok) return;
    // A DCB also sets the modem lines, as our own ports do after the settings.
    observer->Dtr(t, dcb.fDtrControl == DTR_CONTROL_ENABLE, true);
    if (dcb.fRtsControl != RTS_CONTROL_HANDSHAKE) observer->Rts(t, dcb.fRtsControl == RTS_CONTROL_ENABLE, true);
}

void WatchedEscape(HANDLE h, DWORD function, BOOL ok) {
    const KeepLastError keep;
    auto observer = ObserverOf(h);
    if (!observer) return;
    const Micros t = clock().Now();
    switch (function) {
        case SETDTR: observer->Dtr(t, true, ok); break;
        case CLRDTR: observer->Dtr(t, false, ok); break;
        case SETRTS: observer->Rts(t, true, ok); break;
        case CLRRTS: observer->Rts(t, false, ok); break;
        case SETBREAK: observer->Break(t, true, ok); break;
        case CLRBREAK: observer->Break(t, false, ok); break;
        default: break;  // XON/XOFF and the rest change nothing on the line
    }
}

void WatchedBreak(HANDLE h, bool on, BOOL ok) {
    const KeepLastError keep;
    if (auto observer = ObserverOf(h)) observer->Break(clock().Now(), on, ok);
}

void WatchedPurge(HANDLE h, DWORD flags, BOOL ok) {
    const KeepLastError keep;
    auto observer = ObserverOf(h);
    if (!observer) return;
    const bool rx = flags & (PURGE_RXABORT | PURGE_RXCLEAR);
    const bool tx = flags & (PURGE_TXABORT | PURGE_TXCLEAR);
    // Nothing to empty is no purge, as on our own ports.
    if (rx || tx) observer->Purge(clock().Now(), rx, tx, ok);
}

}  // namespace platform::win32
