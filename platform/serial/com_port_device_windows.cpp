// A COM port of Windows as a SerialDevice, through the routed Win32 calls
// (which hand a COM port to kernel32 and record why an open failed).
#include <algorithm>

#include "platform/serial/com_port_device.h"
#include "platform/serial/com_port_names.h"
#include "platform/win32/windows.h"

namespace platform {
namespace {

// "COM3" opens as it stands; COM10 and above only as "\\.\COM10".
constexpr std::size_t kLongestBareName = 4;
constexpr Micros kMicrosPerMilli = 1000;
// ReadIntervalTimeout and ReadTotalTimeoutMultiplier both MAXDWORD with a
// constant: ReadFile returns as soon as a byte is there, or after the
// constant with none.
constexpr DWORD kReturnOnFirstByte = MAXDWORD;

// Whole milliseconds until `deadline`, rounded up; 0 once it has passed.
DWORD MillisUntil(Micros deadline) {
    const Micros left = deadline - clock().Now();
    if (left <= 0) return 0;
    return static_cast<DWORD>(std::min<Micros>((left + kMicrosPerMilli - 1) / kMicrosPerMilli, MAXDWORD - 1));
}

class ComPortDevice final : public SerialDevice {
public:
    explicit ComPortDevice(HANDLE h) : h_(h) {}
    ~ComPortDevice() override { CloseHandle(h_); }
    ComPortDevice(const ComPortDevice&) = delete;
    ComPortDevice& operator=(const ComPortDevice&) = delete;

    bool SetLine(const LineSettings& s) override {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(h_, &dcb)) return false;
        dcb.fBinary = TRUE;
        dcb.BaudRate = s.baud_rate;
        dcb.ByteSize = s.data_bits;
        dcb.fParity = s.parity != Parity::kNone;
        dcb.Parity = kParities[static_cast<int>(s.parity)];
        dcb.StopBits = kStopBits[static_cast<int>(s.stop_bits)];
        dcb.fOutxCtsFlow = s.rts_cts;
        dcb.fRtsControl = s.rts_cts ? RTS_CONTROL_HANDSHAKE : (rts_ ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE);
        dcb.fDtrControl = dtr_ ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fOutX = dcb.fInX = s.xon_xoff;
        return SetCommState(h_, &dcb) != 0;
    }

    bool GetLine(LineSettings* s) override {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(h_, &dcb)) return false;
        s->baud_rate = dcb.BaudRate;
        s->data_bits = dcb.ByteSize;
        const auto parity = std::find(std::begin(kParities), std::end(kParities), dcb.Parity);
        s->parity = static_cast<Parity>(parity == std::end(kParities) ? 0 : parity - std::begin(kParities));
        const auto stop = std::find(std::begin(kStopBits), std::end(kStopBits), dcb.StopBits);
        s->stop_bits = static_cast<StopBits>(stop == std::end(kStopBits) ? 0 : stop - std::begin(kStopBits));
        s->rts_cts = dcb.fOutxCtsFlow;
        s->xon_xoff = dcb.fOutX && dcb.fInX;
        return true;
    }

    bool SetDtr(bool on) override {
        dtr_ = on;
        return EscapeCommFunction(h_, on ? SETDTR : CLRDTR) != 0;
    }
    bool SetRts(bool on) override {
        rts_ = on;
        return EscapeCommFunction(h_, on ? SETRTS : CLRRTS) != 0;
    }
    bool SetBreak(bool on) override { return (on ? SetCommBreak(h_) : ClearCommBreak(h_)) != 0; }
    bool Purge(bool rx, bool tx) override {
        const DWORD flags = (rx ? PURGE_RXCLEAR | PURGE_RXABORT : 0) | (tx ? PURGE_TXCLEAR | PURGE_TXABORT : 0);
        return flags == 0 || PurgeComm(h_, flags) != 0;
    }

    int ReadSome(std::uint8_t* buf, std::size_t n, Micros deadline) override {
        const DWORD wait = MillisUntil(deadline);
        // Nothing left to wait: take what is there and return at once.
        COMMTIMEOUTS t = timeouts_;
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutMultiplier = wait == 0 ? 0 : kReturnOnFirstByte;
        t.ReadTotalTimeoutConstant = wait;
        if (!Use(t)) return -1;
        DWORD got = 0;
        if (!ReadFile(h_, buf, static_cast<DWORD>(std::min<std::size_t>(n, MAXDWORD)), &got, nullptr)) return -1;
        return static_cast<int>(got);
    }

    int WriteSome(const std::uint8_t* buf, std::size_t n, Micros deadline) override {
        COMMTIMEOUTS t = timeouts_;
        t.WriteTotalTimeoutMultiplier = 0;
        t.WriteTotalTimeoutConstant = std::max<DWORD>(MillisUntil(deadline), 1);  // 0 would mean no time-out
        if (!Use(t)) return -1;
        DWORD put = 0;
        if (!WriteFile(h_, buf, static_cast<DWORD>(std::min<std::size_t>(n, MAXDWORD)), &put, nullptr) && put == 0)
            return -1;
        return static_cast<int>(put);
    }

private:
    static constexpr BYTE kParities[] = {NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY};
    static constexpr BYTE kStopBits[] = {ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS};

    // Sets the time-outs when they differ from those in force.
    bool Use(const COMMTIMEOUTS& t) {
        if (timeouts_set_ && t.ReadIntervalTimeout == timeouts_.ReadIntervalTimeout &&
            t.ReadTotalTimeoutMultiplier == timeouts_.ReadTotalTimeoutMultiplier &&
            t.ReadTotalTimeoutConstant == timeouts_.ReadTotalTimeoutConstant &&
            t.WriteTotalTimeoutMultiplier == timeouts_.WriteTotalTimeoutMultiplier &&
            t.WriteTotalTimeoutConstant == timeouts_.WriteTotalTimeoutConstant)
            return true;
        COMMTIMEOUTS copy = t;
        if (!SetCommTimeouts(h_, &copy)) return false;
        timeouts_ = t;
        timeouts_set_ = true;
        return true;
    }

    HANDLE h_;
    bool dtr_ = true, rts_ = true;
    COMMTIMEOUTS timeouts_{};
    bool timeouts_set_ = false;
};

}  // namespace

std::unique_ptr<SerialDevice> OpenComPort(const std::string& name, std::uint32_t* error) {
    // A short name is kept as given, so that a failure names it so.
    const std::string path = name.size() <= kLongestBareName ? name : ComPortPath(name);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (error) *error = GetLastError();
        return nullptr;
    }
    return std::make_unique<ComPortDevice>(h);
}

}  // namespace platform
