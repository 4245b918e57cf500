// A serial port reached over the network with RFC 2217 (telnet COM-PORT-OPTION).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/serial/serial_device.h"

namespace platform {

// `target` is "//host:port" (what follows "rfc2217:"), optionally followed by
// options: "?ign_set_control" (no SET-CONTROL answer waited for), "?strict"
// (every SET-CONTROL answered as asked, or the call fails), "?timeout=SECONDS"
// (for the answers that must come). Without either, DTR, RTS and break get a
// short wait for their answer and go on without one; the line settings are
// always confirmed. Connects, negotiates the option and returns the device;
// nullptr with *error set, and the reason recorded (port_failure.h), on
// failure.
std::unique_ptr<SerialDevice> OpenRfc2217Device(const std::string& target, std::uint32_t* error);

// The same over TLS: `target` is what follows "rfc2217s:". Besides the
// options above, "?ca=FILE" (the CA the server's certificate must come from;
// without it, the system's store), "?name=NAME" (the name the certificate
// must hold, when not HOST), "?cert=FILE&key=FILE" (a client certificate for
// a server that demands one; key= may be left out when the key is in the
// certificate's file). The handshake has its own time-out (tls_stream.h).
std::unique_ptr<SerialDevice> OpenRfc2217sDevice(const std::string& target, std::uint32_t* error);

// What to warn about before a run on the port `name` (a resolved port name):
// for rfc2217s:// with a client key that other users may read, that; empty
// otherwise.
std::string RemotePortWarning(const std::string& name);

// "" when `address` (the whole rfc2217://... or rfc2217s://... address) has
// a well-formed host, port and known options for its scheme; else what is
// wrong with it. Nothing is resolved or connected.
std::string Rfc2217AddressProblem(const std::string& address);

}  // namespace platform

// The telnet and COM-PORT-OPTION (44) codes, and a byte-stream decoder, shared
// by the client above and the simulated amplifier's server.
namespace platform::telnet {

constexpr std::uint8_t kIac = 255;   // "interpret as command"; doubled for a data byte 0xFF
constexpr std::uint8_t kDont = 254;
constexpr std::uint8_t kDo = 253;
constexpr std::uint8_t kWont = 252;
constexpr std::uint8_t kWill = 251;
constexpr std::uint8_t kSb = 250;    // sub-negotiation begins
constexpr std::uint8_t kSe = 240;    // sub-negotiation ends
constexpr std::uint8_t kOptionBinary = 0;
constexpr std::uint8_t kOptionComPort = 44;

// COM-PORT-OPTION commands, client to server; the server answers each with
// the command + kServerOffset and the value in force.
constexpr std::uint8_t kSignature = 0;
constexpr std::uint8_t kSetBaudRate = 1;        // 4 bytes, network order; 0 asks
constexpr std::uint8_t kSetDataSize = 2;        // 5..8; 0 asks
constexpr std::uint8_t kSetParity = 3;          // see kParity*; 0 asks
constexpr std::uint8_t kSetStopSize = 4;        // see kStop*; 0 asks
constexpr std::uint8_t kSetControl = 5;         // see kControl*
constexpr std::uint8_t kNotifyLineState = 6;
constexpr std::uint8_t kNotifyModemState = 7;
constexpr std::uint8_t kFlowControlSuspend = 8;
constexpr std::uint8_t kFlowControlResume = 9;
constexpr std::uint8_t kSetLineStateMask = 10;
constexpr std::uint8_t kSetModemStateMask = 11;
constexpr std::uint8_t kPurgeData = 12;         // see kPurge*
constexpr std::uint8_t kServerOffset = 100;

constexpr std::uint8_t kParityNone = 1, kParityOdd = 2, kParityEven = 3, kParityMark = 4, kParitySpace = 5;
constexpr std::uint8_t kStopOne = 1, kStopTwo = 2, kStopOneAndHalf = 3;
constexpr std::uint8_t kControlNoFlow = 1, kControlXonXoff = 2, kControlHardware = 3;
constexpr std::uint8_t kControlBreakAsk = 4, kControlBreakOn = 5, kControlBreakOff = 6;
constexpr std::uint8_t kControlDtrAsk = 7, kControlDtrOn = 8, kControlDtrOff = 9;
constexpr std::uint8_t kControlRtsAsk = 10, kControlRtsOn = 11, kControlRtsOff = 12;
constexpr std::uint8_t kPurgeRx = 1, kPurgeTx = 2, kPurgeBoth = 3;

// Splits a received telnet stream into data, option requests and
// sub-negotiations; keeps its state across calls. A sub-negotiation longer
// than kMaxSubnegotiation bytes is dropped whole.
class Decoder {
public:
    class Handler {
    public:
        virtual ~Handler() = default;
        virtual void OnData(const std::uint8_t* data, std::size_t n) = 0;
        // verb: kWill, kWont, kDo or kDont.
        virtual void OnOption(std::uint8_t verb, std::uint8_t option) = 0;
        virtual void OnSubnegotiation(std::uint8_t option, const std::uint8_t* value, std::size_t n) = 0;
    };
    static constexpr std::size_t kMaxSubnegotiation = 64;

    void Feed(const std::uint8_t* p, std::size_t n, Handler& h);
    void Reset();

private:
    enum class State : std::uint8_t { kData, kIac, kVerb, kSbOption, kSb, kSbIac };
    State state_ = State::kData;
    std::uint8_t verb_ = 0;
    std::uint8_t sb_option_ = 0;
    bool sb_overflow_ = false;
    std::vector<std::uint8_t> sb_;
};

// Appends data with every 0xFF doubled.
void AppendData(std::vector<std::uint8_t>* out, const std::uint8_t* data, std::size_t n);
// Appends IAC <verb> <option>.
void AppendOption(std::vector<std::uint8_t>* out, std::uint8_t verb, std::uint8_t option);
// Appends IAC SB 44 <command> <value, 0xFF doubled> IAC SE.
void AppendComPort(std::vector<std::uint8_t>* out, std::uint8_t command, const std::uint8_t* value, std::size_t n);

}  // namespace platform::telnet
