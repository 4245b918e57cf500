// One open serial line, whatever carries it: a local tty, an RFC 2217
// connection or the in-process simulated amplifier.
//
// The Win32 serial layer (platform/win32) builds the COMMTIMEOUTS semantics on
// top of ReadSome/WriteSome and the program clock; a device only has to wait
// for bytes up to a deadline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/clock.h"

namespace platform {

enum class Parity : std::uint8_t { kNone, kOdd, kEven, kMark, kSpace };
enum class StopBits : std::uint8_t { kOne, kOneAndHalf, kTwo };

struct LineSettings {
    std::uint32_t baud_rate = 9600;
    std::uint8_t data_bits = 8;
    Parity parity = Parity::kNone;
    StopBits stop_bits = StopBits::kOne;
    bool rts_cts = false;   // hardware flow control
    bool xon_xoff = false;  // software flow control
    bool operator==(const LineSettings&) const = default;
};

class SerialDevice {
public:
    virtual ~SerialDevice() = default;

    // Applies the settings. False if the device refuses them; the caller reads
    // them back with GetLine and compares.
    virtual bool SetLine(const LineSettings& s) = 0;
    virtual bool GetLine(LineSettings* s) = 0;
    virtual bool SetDtr(bool on) = 0;
    virtual bool SetRts(bool on) = 0;
    virtual bool SetBreak(bool on) = 0;
    // Discards received bytes not yet read (rx) and bytes queued but not yet
    // sent (tx).
    virtual bool Purge(bool rx, bool tx) = 0;

    // Waits until at least one byte can be read or the clock reaches
    // `deadline` (absolute, program clock), then reads up to `n` bytes.
    // Returns the count read, 0 when the deadline passed with nothing, -1 on a
    // device error (the line is gone).
    virtual int ReadSome(std::uint8_t* buf, std::size_t n, Micros deadline) = 0;

    // Sends up to `n` bytes, waiting for room until `deadline`. Returns when
    // the bytes have left for the line, as a serial driver completes a write.
    // Returns the count accepted (fewer than `n` when the deadline passed), -1
    // on a device error.
    virtual int WriteSome(const std::uint8_t* buf, std::size_t n, Micros deadline) = 0;
};

// Opens the device behind a port name ("COM1".."COM4", a device path,
// rfc2217://host:port[?options], or over TLS rfc2217s://host:port[?options]). On failure returns nullptr and puts a Win32
// error code (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED...) in *error; the
// reason, as the user should read it, is recorded (port_failure.h). Opening
// clears the previous record.
std::unique_ptr<SerialDevice> OpenSerialDevice(const std::string& name, std::uint32_t* error);

// What a port name stands for: "COM1".."COM4" stand for the serial devices
// numbered in com_numbers.h, or for what AMPFLASH_COM1..AMPFLASH_COM4 name (a
// device path, a bare /dev name, rfc2217://host:port or sim:). Any other name
// is returned as it stands. Empty for a COM port with no device behind it and
// for a name that is neither a COM port nor a path or URL. On Windows a COM
// port is Windows's own ("\\.\COM7" and "com7" read "COM7"); COM1..COM4 stand
// for what AMPFLASH_COM1..AMPFLASH_COM4 name (COMn, rfc2217://, sim:), and
// are empty when the variable names none of these.
std::string ResolvePortName(const std::string& name);

// True for names that CreateFileA must treat as serial ports. On Windows only
// the names this program serves itself (rfc2217://, sim:): a COM port there
// is Windows's own (serial_device_windows.cpp).
bool IsSerialPortName(const std::string& name);

}  // namespace platform

namespace platform {

// Schemes other than local paths ("rfc2217", "sim") are served by factories
// registered here, so that the platform layer needs no knowledge of the
// simulated amplifier. `target` is what follows "scheme:" (for rfc2217,
// "//host:port"). A factory returns nullptr and sets *error on failure.
using SerialDeviceFactory =
    std::unique_ptr<SerialDevice> (*)(const std::string& target, std::uint32_t* error);
void RegisterSerialScheme(const std::string& scheme, SerialDeviceFactory factory);

}  // namespace platform
