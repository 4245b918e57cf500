// A serial port on a device server, reached over TCP with RFC 2217
// (telnet COM-PORT-OPTION).
//
// The bytes travel over a stream: plain TCP (rfc2217://) or TLS over TCP
// (rfc2217s://), each its own layer below this one.
//
// Every line setting is sent as a COM-PORT-OPTION command and counts only
// once the server has confirmed it: GetLine reports the values the server
// answered with. The modem lines and break are taken as real servers answer
// them (some not at all), unless the URL asks otherwise. Data goes both ways
// with 0xFF doubled. A write returns once the bytes would have left the
// server's port at the line rate, as a local driver's write does.
#include "platform/serial/rfc2217_device.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/serial/port_failure.h"
#include "platform/serial/tcp_stream.h"
#include "platform/serial/tls_stream.h"
#include "platform/win32/windows.h"

namespace platform {

// ---- Telnet stream helpers ----
namespace telnet {

void Decoder::Reset() {
    state_ = State::kData;
    sb_.clear();
    sb_overflow_ = false;
}

void Decoder::Feed(const std::uint8_t* p, std::size_t n, Handler& h) {
    std::size_t run = 0;  // start of the current run of plain data
    auto flush = [&](std::size_t end) {
        if (end > run) h.OnData(p + run, end - run);
    };
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = p[i];
        switch (state_) {
            case State::kData:
                if (b == kIac) {
                    flush(i);
                    state_ = State::kIac;
                }
                continue;
            case State::kIac:
                if (b == kIac) {
                    h.OnData(&kIac, 1);
                    state_ = State::kData;
                } else if (b == kWill || b == kWont || b == kDo || b == kDont) {
                    verb_ = b;
                    state_ = State::kVerb;
                } else if (b == kSb) {
                    state_ = State::kSbOption;
                } else {
                    state_ = State::kData;  // NOP, GA and the like carry nothing for us
                }
                break;
            case State::kVerb:
                h.OnOption(verb_, b);
                state_ = State::kData;
                break;
            case State::kSbOption:
                sb_option_ = b;
                sb_.clear();
                sb_overflow_ = false;
                state_ = State::kSb;
                break;
            case State::kSb:
                if (b == kIac)
                    state_ = State::kSbIac;
                else if (sb_.size() < kMaxSubnegotiation)
                    sb_.push_back(b);
                else
                    sb_overflow_ = true;
                break;
            case State::kSbIac:
                if (b == kIac) {
                    if (sb_.size() < kMaxSubnegotiation)
                        sb_.push_back(kIac);
                    else
                        sb_overflow_ = true;
                    state_ = State::kSb;
                } else if (b == kSe) {
                    if (!sb_overflow_) h.OnSubnegotiation(sb_option_, sb_.data(), sb_.size());
                    state_ = State::kData;
                } else {
                    // IAC and anything but SE or IAC inside a sub-negotiation:
                    // the sender broke it off; take the byte as a new command.
                    state_ = State::kIac;
                    --i;
                }
                break;
        }
        run = i + 1;
    }
    if (state_ == State::kData) flush(n);
}

void AppendData(std::vector<std::uint8_t>* out, const std::uint8_t* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        out->push_back(data[i]);
        if (data[i] == kIac) out->push_back(kIac);
    }
}

void AppendOption(std::vector<std::uint8_t>* out, std::uint8_t verb, std::uint8_t option) {
    out->insert(out->end(), {kIac, verb, option});
}

void AppendComPort(std::vector<std::uint8_t>* out, std::uint8_t command, const std::uint8_t* value, std::size_t n) {
    out->insert(out->end(), {kIac, kSb, kOptionComPort});
    AppendData(out, &command, 1);
    AppendData(out, value, n);
    out->insert(out->end(), {kIac, kSe});
}

}  // namespace telnet

namespace {

using namespace telnet;

// Time-outs on the program clock.
constexpr Micros kNegotiateTimeout = 3'000'000;  // the server's DO COM-PORT-OPTION and its first answers
constexpr Micros kReplyTimeout = 2'000'000;      // the answer to one group of commands that must be confirmed
// The short wait for an answer about DTR, RTS or break before carrying on:
// servers differ there (a pty behind the server has no modem lines and may
// leave them unanswered), and the line works all the same.
constexpr Micros kLenientReplyWait = 300'000;
constexpr Micros kBusyRetryTime = 1'000'000;     // a server that closes at once: ask again this long
constexpr Micros kBusyRetryPause = 50'000;       // between two such attempts
constexpr double kMaxTimeoutSeconds = 600;       // ?timeout= takes up to this
constexpr std::size_t kRecvChunk = 4096;
constexpr std::size_t kMaxServerText = 80;  // of what a server says before it closes
constexpr int kBitsPerByte = 10;  // start, 8 data bits, stop
constexpr int kCommandCount = kPurgeData + 1;

// URL options, "rfc2217://HOST:PORT?option&option=value".
constexpr std::string_view kOptionIgnoreControl = "ign_set_control";  // no SET-CONTROL answer is waited for
constexpr std::string_view kOptionStrict = "strict";                  // every SET-CONTROL answer must come and match
constexpr std::string_view kOptionTimeout = "timeout=";               // seconds for the answers that must come
// ... and for rfc2217s:// (TLS) only:
constexpr std::string_view kOptionCa = "ca=";      // the CA the server's certificate must come from
constexpr std::string_view kOptionName = "name=";  // the name it must hold, when not the host's
constexpr std::string_view kOptionCert = "cert=";  // our certificate, for servers that demand one
constexpr std::string_view kOptionKey = "key=";    // its key, when not in the certificate's file
constexpr std::string_view kPlainScheme = "rfc2217://";
constexpr std::string_view kTlsScheme = "rfc2217s://";

// How SET-CONTROL answers count. Bit rate, data size, parity and stop size
// are confirmed in every mode.
enum class ControlMode : std::uint8_t {
    kLenient,  // flow control confirmed; DTR, RTS and break: a short wait, then on
    kStrict,   // every SET-CONTROL answered with the value asked, or the call fails
    kIgnore,   // nothing waited for
};

// SET-CONTROL values come in groups, each answered within its group (a server
// may answer "break off" with "break on", or "DTR on" not at all).
enum ControlGroup : std::uint8_t { kGroupFlow, kGroupBreak, kGroupDtr, kGroupRts, kGroupCount };
constexpr std::uint8_t kControlInboundFirst = 13;  // inbound flow control: 13..19
constexpr std::uint8_t kControlInboundLast = 19;

ControlGroup GroupOf(std::uint8_t value) {
    if (value >= kControlBreakAsk && value <= kControlBreakOff) return kGroupBreak;
    if (value >= kControlDtrAsk && value <= kControlDtrOff) return kGroupDtr;
    if (value >= kControlRtsAsk && value <= kControlRtsOff) return kGroupRts;
    return kGroupFlow;
}

const char* ControlName(std::uint8_t value) {
    switch (value) {
        case kControlNoFlow: return "no flow control";
        case kControlXonXoff: return "XON/XOFF flow control";
        case kControlHardware: return "hardware flow control";
        case kControlBreakAsk: return "break state?";
        case kControlBreakOn: return "break on";
        case kControlBreakOff: return "break off";
        case kControlDtrAsk: return "DTR state?";
        case kControlDtrOn: return "DTR on";
        case kControlDtrOff: return "DTR off";
        case kControlRtsAsk: return "RTS state?";
        case kControlRtsOn: return "RTS on";
        case kControlRtsOff: return "RTS off";
        default: return value >= kControlInboundFirst && value <= kControlInboundLast ? "inbound flow control" : "?";
    }
}

Micros Now() { return clock().Now(); }

// The SET-CONTROL groups each server (by address) has left unanswered in
// this process: the port is reopened at every step, and a server that did not
// answer for DTR on one connection will not on the next either.
class UnansweredGroups {
public:
    bool Get(const std::string& server, int group) {
        std::lock_guard lock(mutex_);
        auto it = groups_.find(server);
        return it != groups_.end() && it->second[group];
    }
    void Set(const std::string& server, int group) {
        std::lock_guard lock(mutex_);
        groups_[server][group] = true;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::array<bool, kGroupCount>> groups_;
};

UnansweredGroups& unanswered() {
    static UnansweredGroups* u = new UnansweredGroups;
    return *u;
}

// Where to connect and how to take the server's answers.
struct Target {
    std::string host;
    std::string port;
    ControlMode control = ControlMode::kLenient;
    Micros negotiate_timeout = kNegotiateTimeout;
    Micros reply_timeout = kReplyTimeout;
    bool tls = false;
    TlsClientOptions tls_options;

    // rfc2217://HOST:PORT or rfc2217s://HOST:PORT, as a user would write it.
    std::string Name() const {
        const bool v6 = host.find(':') != std::string::npos;
        return std::string(tls ? kTlsScheme : kPlainScheme) + (v6 ? "[" + host + "]" : host) + ":" + port;
    }
};

// Where a TLS option of the URL goes; nullptr for any other option.
std::string* TlsOption(const std::string& option, TlsClientOptions* o) {
    if (option.starts_with(kOptionCa)) return &o->ca_file;
    if (option.starts_with(kOptionName)) return &o->name;
    if (option.starts_with(kOptionCert)) return &o->cert_file;
    if (option.starts_with(kOptionKey)) return &o->key_file;
    return nullptr;
}

// "//host:port", "//[v6addr]:port", optionally followed by "/" and
// "?option&option=value". Empty when good, else what is wrong with it.
std::string ParseTarget(std::string t, Target* out) {
    std::string query;
    if (const std::size_t q = t.find('?'); q != std::string::npos) {
        query = t.substr(q + 1);
        t.erase(q);
    }
    if (t.rfind("//", 0) == 0) t.erase(0, 2);
    if (!t.empty() && t.back() == '/') t.pop_back();
    const std::string malformed =
        "not an address of the form " + std::string(out->tls ? kTlsScheme : kPlainScheme) + "HOST:PORT";
    std::size_t colon;
    if (!t.empty() && t[0] == '[') {
        const std::size_t close = t.find(']');
        if (close == std::string::npos || close + 1 >= t.size() || t[close + 1] != ':') return malformed;
        out->host = t.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = t.rfind(':');
        if (colon == std::string::npos) return malformed;
        out->host = t.substr(0, colon);
    }
    out->port = t.substr(colon + 1);
    if (out->host.empty() || out->port.empty() || out->port.size() > 5) return malformed;
    if (!std::all_of(out->port.begin(), out->port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return malformed;
    const long p = std::stol(out->port);
    if (p < 1 || p > 65535) return "the port number must be 1 to 65535";

    std::size_t at = 0;
    while (at < query.size()) {
        std::size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const std::string option = query.substr(at, end - at);
        at = end + 1;
        if (option.empty()) continue;
        if (option == kOptionIgnoreControl) {
            out->control = ControlMode::kIgnore;
        } else if (option == kOptionStrict) {
            out->control = ControlMode::kStrict;
        } else if (option.rfind(kOptionTimeout, 0) == 0) {
            const std::string v = option.substr(kOptionTimeout.size());
            char* stop = nullptr;
            const double seconds = v.empty() ? 0 : std::strtod(v.c_str(), &stop);
            if (v.empty() || *stop || !(seconds > 0) || seconds > kMaxTimeoutSeconds)
                return "timeout= takes seconds, more than 0 and at most 600, not '" + v + "'";
            out->negotiate_timeout = out->reply_timeout = static_cast<Micros>(seconds * 1e6);
        } else if (std::string* file = TlsOption(option, &out->tls_options)) {
            if (!out->tls) return option.substr(0, option.find('=') + 1) + " is for TLS ports, rfc2217s://HOST:PORT";
            *file = option.substr(option.find('=') + 1);
            if (file->empty()) return option + " needs a value";
        } else {
            return "unknown option '" + option + "' (known: ign_set_control, strict, timeout=SECONDS" +
                   (out->tls ? ", ca=FILE, name=NAME, cert=FILE, key=FILE)" : ")");
        }
    }
    if (!out->tls_options.key_file.empty() && out->tls_options.cert_file.empty())
        return "key= goes with cert=FILE, the certificate it belongs to";
    return {};
}

}  // namespace

std::string Rfc2217AddressProblem(const std::string& address) {
    Target where;
    std::string lower = address;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    where.tls = lower.starts_with(kTlsScheme);
    const std::size_t colon = address.find(':');
    return ParseTarget(colon == std::string::npos ? address : address.substr(colon + 1), &where);
}

namespace {
std::uint8_t ParityCode(Parity p) {
    switch (p) {
        case Parity::kNone: return kParityNone;
        case Parity::kOdd: return kParityOdd;
        case Parity::kEven: return kParityEven;
        case Parity::kMark: return kParityMark;
        case Parity::kSpace: return kParitySpace;
    }
    return kParityNone;
}

std::uint8_t StopCode(StopBits s) {
    switch (s) {
        case StopBits::kOne: return kStopOne;
        case StopBits::kTwo: return kStopTwo;
        case StopBits::kOneAndHalf: return kStopOneAndHalf;
    }
    return kStopOne;
}

const char* ParityName(Parity p) {
    switch (p) {
        case Parity::kNone: return "no parity";
        case Parity::kOdd: return "odd parity";
        case Parity::kEven: return "even parity";
        case Parity::kMark: return "mark parity";
        case Parity::kSpace: return "space parity";
    }
    return "?";
}

const char* StopName(StopBits s) {
    switch (s) {
        case StopBits::kOne: return "1 stop bit";
        case StopBits::kTwo: return "2 stop bits";
        case StopBits::kOneAndHalf: return "1.5 stop bits";
    }
    return "?";
}

// Printable ASCII of what a server sent as data, for a message.
std::string ServerText(const std::deque<std::uint8_t>& data) {
    std::string s;
    for (std::uint8_t b : data) {
        if (s.size() >= kMaxServerText) break;
        if (b >= 0x20 && b < 0x7F) s += static_cast<char>(b);
        else if (!s.empty() && s.back() != ' ') s += ' ';
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

class Rfc2217Device final : public SerialDevice, private Decoder::Handler {
public:
    Rfc2217Device(std::unique_ptr<ByteStream> stream, Target target)
        : stream_(std::move(stream)), target_(std::move(target)) {}

    // Agrees on the COM-PORT-OPTION and binary data, then asks for the
    // settings in force. On failure the reason is recorded; *closed says the
    // server closed the connection at once (it may be busy with another client).
    bool Negotiate(bool* closed) {
        *closed = false;
        std::vector<std::uint8_t> out;
        AppendOption(&out, kWill, kOptionComPort);
        AppendOption(&out, kWill, kOptionBinary);
        AppendOption(&out, kDo, kOptionBinary);
        const Micros deadline = Now() + target_.negotiate_timeout;
        if (!SendRaw(out, deadline)) return ClosedAtOnce(closed);
        while (!comport_agreed_) {
            if (comport_refused_)
                return Fail(PortFailureKind::kNoRfc2217Answer, "the server refuses the COM-PORT-OPTION (RFC 2217)",
                            "the server must offer RFC 2217; ser2net does with 'telnet(rfc2217)' in its accepter");
            if (dead_) return ClosedAtOnce(closed);
            if (Now() >= deadline)
                return Fail(PortFailureKind::kNoRfc2217Answer,
                            "no RFC 2217 answer from " + target_.host + ":" + target_.port + " within " +
                                SecondsText(target_.negotiate_timeout),
                            "it takes TCP connections but does not speak RFC 2217 (telnet COM-PORT-OPTION); "
                            "ser2net does with 'telnet(rfc2217)' in its accepter");
            Pump(deadline);
        }
        const std::uint8_t ask[4] = {0, 0, 0, 0};
        const auto since = Snapshot();
        out.clear();
        AppendComPort(&out, kSetBaudRate, ask, 4);
        AppendComPort(&out, kSetDataSize, ask, 1);
        AppendComPort(&out, kSetParity, ask, 1);
        AppendComPort(&out, kSetStopSize, ask, 1);
        if (!SendRaw(out, deadline)) return ClosedAtOnce(closed);
        bool ok = true;
        for (std::uint8_t c : {kSetBaudRate, kSetDataSize, kSetParity, kSetStopSize})
            ok = WaitReply(c, since[c], deadline) && ok;
        if (dead_) return ClosedAtOnce(closed);
        if (!ok)
            return Fail(PortFailureKind::kNoRfc2217Answer,
                        "the server took the COM-PORT-OPTION but did not answer for the line settings within " +
                            SecondsText(target_.negotiate_timeout),
                        "");
        return true;
    }

    // After a failed Negotiate that closed: the server said not a word
    // (busy, or a TLS server that took our telnet for a broken hello).
    bool silent_close() const { return silent_close_; }

    bool SetLine(const LineSettings& s) override {
        if (dead_) return Lost();
        std::vector<std::uint8_t> out;
        const std::uint8_t rate[4] = {static_cast<std::uint8_t>(s.baud_rate >> 24),
                                      static_cast<std::uint8_t>(s.baud_rate >> 16),
                                      static_cast<std::uint8_t>(s.baud_rate >> 8),
                                      static_cast<std::uint8_t>(s.baud_rate)};
        const std::uint8_t size = s.data_bits;
        const std::uint8_t parity = ParityCode(s.parity);
        const std::uint8_t stop = StopCode(s.stop_bits);
        const std::uint8_t flow = s.rts_cts ? kControlHardware : s.xon_xoff ? kControlXonXoff : kControlNoFlow;
        AppendComPort(&out, kSetBaudRate, rate, 4);
        AppendComPort(&out, kSetDataSize, &size, 1);
        AppendComPort(&out, kSetParity, &parity, 1);
        AppendComPort(&out, kSetStopSize, &stop, 1);
        AppendComPort(&out, kSetControl, &flow, 1);
        const auto since = Snapshot();
        const std::uint64_t flow_since = control_[kGroupFlow].count;
        const Micros deadline = Now() + target_.reply_timeout;
        if (!SendRaw(out, deadline)) return Lost();
        std::string missing;
        for (std::uint8_t c : {kSetBaudRate, kSetDataSize, kSetParity, kSetStopSize})
            if (!WaitReply(c, since[c], deadline)) missing += missing.empty() ? CommandName(c) : std::string(", ") + CommandName(c);
        if (target_.control == ControlMode::kIgnore) {
            // Not waited for: the flow control counts as asked.
            line_.rts_cts = s.rts_cts;
            line_.xon_xoff = s.xon_xoff;
        } else if (!WaitControl(kGroupFlow, flow_since, deadline)) {
            missing += missing.empty() ? "SET-CONTROL" : ", SET-CONTROL";
        }
        if (dead_) return Lost();
        if (!missing.empty())
            return Fail(PortFailureKind::kSettingsRefused,
                        "no answer to " + missing + " within " + SecondsText(target_.reply_timeout),
                        "a slow server may need a longer ?timeout=SECONDS in the URL");
        if (!(line_ == s)) return Fail(PortFailureKind::kSettingsRefused, Mismatch(s), "");
        return true;
    }

    bool GetLine(LineSettings* s) override {
        *s = line_;
        return true;
    }

    bool SetDtr(bool on) override { return Control(on ? kControlDtrOn : kControlDtrOff); }
    bool SetRts(bool on) override { return Control(on ? kControlRtsOn : kControlRtsOff); }
    bool SetBreak(bool on) override { return Control(on ? kControlBreakOn : kControlBreakOff); }

    // The server empties its buffers and answers; what reached us before its
    // answer is dropped when the answer is decoded (see OnSubnegotiation).
    bool Purge(bool rx, bool tx) override {
        if (!rx && !tx) return true;
        const std::uint8_t what = rx && tx ? kPurgeBoth : rx ? kPurgeRx : kPurgeTx;
        bool ok = Command(kPurgeData, what) && reply_[kPurgeData].value == std::vector<std::uint8_t>{what};
        if (rx && !ok) rx_.clear();
        return ok;
    }

    int ReadSome(std::uint8_t* buf, std::size_t n, Micros deadline) override {
        if (n == 0) return 0;
        for (;;) {
            if (!rx_.empty()) {
                const std::size_t got = std::min(n, rx_.size());
                std::copy_n(rx_.begin(), got, buf);
                rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(got));
                return static_cast<int>(got);
            }
            if (dead_) return LostTransfer();
            if (Now() >= deadline) {
                Pump(deadline);  // whatever has already arrived still counts
                if (rx_.empty()) return dead_ ? LostTransfer() : 0;
                continue;
            }
            Pump(deadline);
        }
    }

    int WriteSome(const std::uint8_t* buf, std::size_t n, Micros deadline) override {
        if (dead_) return LostTransfer();
        if (n == 0) return 0;
        std::vector<std::uint8_t> out;
        AppendData(&out, buf, n);
        if (!SendRaw(out, deadline)) return dead_ ? LostTransfer() : 0;
        // Return when the bytes would have left the server's port.
        if (line_.baud_rate > 0) {
            const Micros now = Now();
            const std::uint64_t bits = static_cast<std::uint64_t>(n) * kBitsPerByte * 1'000'000ull;
            tx_free_ = std::max(tx_free_, now) + static_cast<Micros>((bits + line_.baud_rate - 1) / line_.baud_rate);
            const Micros until = std::min(tx_free_, deadline);
            while (!dead_ && Now() < until) Pump(until);
        }
        return dead_ ? LostTransfer() : static_cast<int>(n);
    }

private:
    struct Reply {
        std::uint64_t count = 0;
        std::vector<std::uint8_t> value;
    };

    static const char* CommandName(std::uint8_t command) {
        switch (command) {
            case kSetBaudRate: return "SET-BAUDRATE";
            case kSetDataSize: return "SET-DATASIZE";
            case kSetParity: return "SET-PARITY";
            case kSetStopSize: return "SET-STOPSIZE";
            case kSetControl: return "SET-CONTROL";
            case kPurgeData: return "PURGE-DATA";
            default: return "a COM-PORT-OPTION command";
        }
    }

    // What the server set instead of `want`.
    std::string Mismatch(const LineSettings& want) const {
        std::string m;
        auto add = [&m](const std::string& s) { m += (m.empty() ? "" : ", ") + s; };
        if (line_.baud_rate != want.baud_rate)
            add("asked for " + std::to_string(want.baud_rate) + " bps, the server set " +
                std::to_string(line_.baud_rate) + " bps");
        if (line_.data_bits != want.data_bits)
            add("asked for " + std::to_string(want.data_bits) + " data bits, the server set " +
                std::to_string(line_.data_bits));
        if (line_.parity != want.parity)
            add(std::string("asked for ") + ParityName(want.parity) + ", the server set " + ParityName(line_.parity));
        if (line_.stop_bits != want.stop_bits)
            add(std::string("asked for ") + StopName(want.stop_bits) + ", the server set " + StopName(line_.stop_bits));
        if (line_.rts_cts != want.rts_cts || line_.xon_xoff != want.xon_xoff)
            add("the server did not take the flow control asked for");
        return m;
    }

    // Records why the device failed (with what it noted before) and returns false.
    bool Fail(PortFailureKind kind, const std::string& reason, const std::string& hint) {
        PortFailure f;
        f.kind = kind;
        f.device = target_.Name();
        f.reason = reason;
        f.hint = hint;
        f.notes = notes_;
        RecordPortFailure(std::move(f));
        return false;
    }

    // The connection closed while opening: busy with another client, most
    // often; or a TLS server that turned us away.
    bool ClosedAtOnce(bool* closed) {
        const StreamEnd& end = stream_->End();
        if (end.how == StreamEnd::How::kRefused) return Fail(PortFailureKind::kTlsRefused, end.reason, end.hint);
        *closed = true;
        const std::string said = ServerText(rx_);
        silent_close_ = said.empty();
        return Fail(PortFailureKind::kBusy,
                    "the server closed the connection at once" + (said.empty() ? "" : ": \"" + said + "\""),
                    end.hint.empty() ? "it serves one client at a time: is another program connected to it?" : end.hint);
    }

    // The line went away; says so once. Returns false, the failure of the call.
    bool Lost() {
        if (!lost_said_) {
            lost_said_ = true;
            Fail(PortFailureKind::kLineLost, lost_reason_.empty() ? "the connection to the server was lost" : lost_reason_,
                 "");
        }
        return false;
    }

    int LostTransfer() {
        Lost();
        return -1;
    }

    void Note(const std::string& note) {
        if (std::find(notes_.begin(), notes_.end(), note) == notes_.end()) notes_.push_back(note);
    }

    std::array<std::uint64_t, kCommandCount> Snapshot() const {
        std::array<std::uint64_t, kCommandCount> s{};
        for (int i = 0; i < kCommandCount; ++i) s[i] = reply_[i].count;
        return s;
    }

    // Sends one single-byte command and waits for its answer.
    bool Command(std::uint8_t command, std::uint8_t value) {
        if (dead_) return Lost();
        std::vector<std::uint8_t> out;
        AppendComPort(&out, command, &value, 1);
        const std::uint64_t since = reply_[command].count;
        const Micros deadline = Now() + target_.reply_timeout;
        if (!SendRaw(out, deadline)) return Lost();
        if (WaitReply(command, since, deadline)) return true;
        if (dead_) return Lost();
        return Fail(PortFailureKind::kSettingsRefused,
                    std::string("no answer to ") + CommandName(command) + " within " +
                        SecondsText(target_.reply_timeout),
                    "");
    }

    // SET-CONTROL for DTR, RTS or break, its answer taken as the mode says.
    bool Control(std::uint8_t value) {
        if (dead_) return Lost();
        const ControlGroup group = GroupOf(value);
        std::vector<std::uint8_t> out;
        AppendComPort(&out, kSetControl, &value, 1);
        const std::uint64_t since = control_[group].count;
        const bool strict = target_.control == ControlMode::kStrict;
        const Micros wait = strict ? target_.reply_timeout : kLenientReplyWait;
        if (!SendRaw(out, Now() + target_.reply_timeout)) return Lost();
        if (target_.control == ControlMode::kIgnore) return true;
        // A server that left this group unanswered once will do so again.
        if (!strict && unanswered().Get(target_.Name(), group)) return true;
        const bool answered = WaitControl(group, since, Now() + wait);
        if (dead_) return Lost();
        const std::string asked = std::string("SET-CONTROL ") + ControlName(value);
        if (!answered) {
            if (strict)
                return Fail(PortFailureKind::kSettingsRefused,
                            "no answer to " + asked + " within " + SecondsText(wait),
                            "a server that does not confirm modem lines or break works without ?strict");
            unanswered().Set(target_.Name(), group);
            Note("no answer to " + asked + "; carried on");
            return true;
        }
        const std::uint8_t got = control_[group].value;
        if (got != value) {
            const std::string said = asked + " answered with " + ControlName(got);
            if (strict) return Fail(PortFailureKind::kSettingsRefused, said, "");
            Note(said + "; carried on");
        }
        return true;
    }

    bool WaitReply(std::uint8_t command, std::uint64_t since, Micros deadline) {
        while (reply_[command].count == since) {
            if (dead_ || Now() >= deadline) return false;
            Pump(deadline);
        }
        return true;
    }

    bool WaitControl(ControlGroup group, std::uint64_t since, Micros deadline) {
        while (control_[group].count == since) {
            if (dead_ || Now() >= deadline) return false;
            Pump(deadline);
        }
        return true;
    }

    // Sends all of `bytes`, waiting for room until `deadline`.
    bool SendRaw(const std::vector<std::uint8_t>& bytes, Micros deadline) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const long r = stream_->Write(bytes.data() + sent, bytes.size() - sent);
            if (r > 0) {
                sent += static_cast<std::size_t>(r);
                continue;
            }
            if (r < 0) {
                Die(EndText(stream_->End()));
                return false;
            }
            if (Now() >= deadline) return false;
            WaitFd(stream_->fd(), stream_->WriteEvents(), deadline);
        }
        return true;
    }

    // Takes what the server has sent, waiting for it until `deadline`.
    void Pump(Micros deadline) {
        if (dead_) return;
        if (!stream_->Buffered() && WaitFd(stream_->fd(), stream_->ReadEvents(), deadline) <= 0) return;
        std::uint8_t buf[kRecvChunk];
        const long r = stream_->Read(buf, sizeof buf);
        if (r < 0) {
            Die(EndText(stream_->End()));
            return;
        }
        if (r > 0) decoder_.Feed(buf, static_cast<std::size_t>(r), *this);
    }

    static std::string EndText(const StreamEnd& end) {
        switch (end.how) {
            case StreamEnd::How::kClosed: return "the server closed the connection";
            case StreamEnd::How::kError:
                return end.error_number ? ConnectionError(end.error_number)
                                        : "the connection to the server failed: " + end.reason;
            default: return end.reason;
        }
    }

    static std::string ConnectionError(int error) {
        if (error == ECONNRESET || error == EPIPE)
            return std::string("the server closed the connection (") + std::strerror(error) + ")";
        return std::string("the connection to the server failed: ") + std::strerror(error);
    }

    void Die(const std::string& why) {
        if (!dead_) lost_reason_ = why;
        dead_ = true;
    }

    void OnData(const std::uint8_t* data, std::size_t n) override { rx_.insert(rx_.end(), data, data + n); }

    void OnOption(std::uint8_t verb, std::uint8_t option) override {
        if (option == kOptionComPort) {
            if (verb == kDo) comport_agreed_ = true;
            if (verb == kDont) comport_refused_ = true;
            return;
        }
        if (option == kOptionBinary) return;  // asked for both ways already
        // Anything else we neither do nor want; answer each option once.
        if ((verb == kDo || verb == kWill) && refused_.size() < 256 &&
            std::find(refused_.begin(), refused_.end(), option) == refused_.end()) {
            refused_.push_back(option);
            std::vector<std::uint8_t> out;
            AppendOption(&out, verb == kDo ? kWont : kDont, option);
            SendRaw(out, Now() + target_.reply_timeout);
        }
    }

    void OnSubnegotiation(std::uint8_t option, const std::uint8_t* v, std::size_t n) override {
        if (option != kOptionComPort || n < 1 || v[0] < kServerOffset) return;
        const int command = v[0] - kServerOffset;
        if (command >= kCommandCount) return;
        const std::vector<std::uint8_t> value(v + 1, v + n);
        switch (command) {
            case kSetBaudRate:
                if (value.size() == 4)
                    line_.baud_rate = static_cast<std::uint32_t>(value[0]) << 24 | value[1] << 16 | value[2] << 8 | value[3];
                break;
            case kSetDataSize:
                if (value.size() == 1) line_.data_bits = value[0];
                break;
            case kSetParity:
                if (value.size() == 1 && value[0] >= kParityNone && value[0] <= kParitySpace)
                    line_.parity = static_cast<Parity>(value[0] - kParityNone);
                break;
            case kSetStopSize:
                if (value.size() == 1 && value[0] == kStopOne) line_.stop_bits = StopBits::kOne;
                if (value.size() == 1 && value[0] == kStopTwo) line_.stop_bits = StopBits::kTwo;
                if (value.size() == 1 && value[0] == kStopOneAndHalf) line_.stop_bits = StopBits::kOneAndHalf;
                break;
            case kSetControl:
                if (value.size() != 1) return;
                if (value[0] >= kControlNoFlow && value[0] <= kControlHardware) {
                    line_.rts_cts = value[0] == kControlHardware;
                    line_.xon_xoff = value[0] == kControlXonXoff;
                }
                control_[GroupOf(value[0])].value = value[0];
                ++control_[GroupOf(value[0])].count;
                break;
            case kPurgeData:
                if (value.size() == 1 && (value[0] == kPurgeRx || value[0] == kPurgeBoth)) rx_.clear();
                break;
            default: break;  // notifications: nothing to keep
        }
        reply_[command].value = value;
        ++reply_[command].count;
    }

    struct ControlReply {
        std::uint64_t count = 0;
        std::uint8_t value = 0;
    };

    std::unique_ptr<ByteStream> stream_;
    Target target_;
    Decoder decoder_;
    std::deque<std::uint8_t> rx_;
    LineSettings line_;
    std::array<Reply, kCommandCount> reply_;
    std::array<ControlReply, kGroupCount> control_{};
    std::vector<std::uint8_t> refused_;
    std::vector<std::string> notes_;
    bool comport_agreed_ = false;
    bool comport_refused_ = false;
    bool dead_ = false;
    bool lost_said_ = false;
    bool silent_close_ = false;
    std::string lost_reason_;
    Micros tx_free_ = 0;
};

std::unique_ptr<SerialDevice> Fails(PortFailure failure, std::uint32_t code, std::uint32_t* error) {
    RecordPortFailure(std::move(failure));
    if (error) *error = code;
    return nullptr;
}

std::unique_ptr<SerialDevice> OpenRemote(const std::string& target, bool tls, std::uint32_t* error) {
    Target where;
    where.tls = tls;
    if (const std::string why = ParseTarget(target, &where); !why.empty()) {
        PortFailure f;
        f.kind = PortFailureKind::kNoSuchDevice;
        f.device = std::string(tls ? "rfc2217s:" : "rfc2217:") + target;
        f.reason = why;
        return Fails(std::move(f), ERROR_FILE_NOT_FOUND, error);
    }
    // A server that turns us away may still be busy with our own previous
    // connection (the port is reopened between steps); ask again for a while.
    const Micros give_up = Now() + kBusyRetryTime;
    bool asked_tls = false;
    for (;;) {
        PortFailure failure;
        std::unique_ptr<ByteStream> stream = ConnectTcp(where.host, where.port, where.Name(), &failure);
        if (stream && tls) stream = ConnectTls(std::move(stream), where.host, where.Name(), where.tls_options, &failure);
        if (!stream) {
            const bool busy = failure.kind == PortFailureKind::kBusy;
            if (!busy || Now() >= give_up)
                return Fails(std::move(failure), busy ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND, error);
            clock().SleepFor(kBusyRetryPause);
            continue;
        }
        auto dev = std::make_unique<Rfc2217Device>(std::move(stream), where);
        bool closed = false;
        if (dev->Negotiate(&closed)) return dev;
        // A TLS server takes telnet for a broken hello and hangs up without
        // a word: say so rather than call it busy.
        if (closed && !tls && dev->silent_close() && !asked_tls) {
            asked_tls = true;
            dev.reset();
            if (AnswersTls(where.host, where.port)) {
                PortFailure f;
                f.kind = PortFailureKind::kTlsRefused;
                f.device = where.Name();
                f.reason = "the server speaks TLS, not plain telnet";
                Target secure = where;
                secure.tls = true;
                f.hint = "reach it with " + secure.Name() + " (and ?ca=FILE when its CA is not in the system's store)";
                return Fails(std::move(f), ERROR_ACCESS_DENIED, error);
            }
            continue;
        }
        if (!closed || Now() >= give_up) {
            if (error) *error = closed ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE;
            return nullptr;
        }
        dev.reset();
        clock().SleepFor(kBusyRetryPause);
    }
}

}  // namespace

std::unique_ptr<SerialDevice> OpenRfc2217Device(const std::string& target, std::uint32_t* error) {
    return OpenRemote(target, false, error);
}

std::unique_ptr<SerialDevice> OpenRfc2217sDevice(const std::string& target, std::uint32_t* error) {
    return OpenRemote(target, true, error);
}

std::string RemotePortWarning(const std::string& name) {
    if (!name.starts_with(kTlsScheme)) return {};
    Target where;
    where.tls = true;
    if (!ParseTarget(name.substr(kTlsScheme.size() - 2), &where).empty()) return {};
    const std::string& key =
        where.tls_options.key_file.empty() ? where.tls_options.cert_file : where.tls_options.key_file;
    return key.empty() ? std::string() : KeyFileWarning(key);
}

}  // namespace platform
