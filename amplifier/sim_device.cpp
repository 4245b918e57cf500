/*
 * Backs "sim:" port names with a process-wide registry of named amplifiers, and opens each
 * amplifier as a platform serial device. A device drives its amplifier's host side: it advances
 * the model to the program clock before each transfer, and `WaitUntil` either moves the virtual
 * clock or sleeps on the real one. The registry's `open` set admits one device per amplifier and
 * is guarded by the same mutex as the names. A device remembers the amplifier's drop count when it
 * opens; once that count changes, every call fails and the failure is recorded only once.
 */
#include "amplifier/sim_device.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "platform/serial/port_failure.h"
#include "platform/win32/windows.h"

namespace amplifier {

namespace {

using platform::LineSettings;

// Rates a serial driver accepts; the amplifier decides what it understands.
constexpr std::uint32_t kMaxDriverRate = 4'000'000;
constexpr std::uint8_t kMinDataBits = 5;
constexpr std::uint8_t kMaxDataBits = 8;

struct Registry {
    std::mutex mu;
    std::map<std::string, std::shared_ptr<Amplifier>> named;
    // Keyed by address: the destructor of each `SimDevice` erases its own entry, so the amplifier
    // can be opened again.
    std::set<const Amplifier*> open;
};

Registry& registry() {
    // A function-local static, built on first use, so the "sim" scheme can work before any other
    // static initialisation has run.
    static Registry r;
    return r;
}

Micros Now() { return platform::clock().Now(); }

// Lets the program clock reach `t`: the virtual clock jumps there, the real
// clock is slept on.
void WaitUntil(Micros t) {
    platform::Clock& c = platform::clock();
    // Only a virtual clock can be advanced; any other clock is slept on for the remaining time.
    if (auto* v = dynamic_cast<platform::VirtualClock*>(&c))
        v->AdvanceTo(t);
    else
        c.SleepFor(t - c.Now());
}

class SimDevice final : public platform::SerialDevice {
public:
    SimDevice(std::shared_ptr<Amplifier> amp, std::string name)
        : amp_(std::move(amp)), name_(std::move(name)), drops_(amp_->drop_count()) {
        // A port opens with an empty receive queue, DTR and RTS raised.
        const Micros t = Now();
        amp_->SetHostLine(t, line_);
        amp_->PurgeHostRx(t);
        amp_->SetDtr(t, true);
        amp_->SetRts(t, true);
    }

    ~SimDevice() override {
        const Micros t = Now();
        // After a drop the line is left as it is; otherwise a held break is ended and DTR and RTS
        // are lowered, as when a client leaves.
        if (!Dropped()) {
            if (break_) amp_->SetBreak(t, false);
            amp_->SetDtr(t, false);
            amp_->SetRts(t, false);
        }
        std::lock_guard<std::mutex> lock(registry().mu);
        registry().open.erase(amp_.get());
    }

    bool SetLine(const LineSettings& s) override {
        if (s.baud_rate == 0 || s.baud_rate > kMaxDriverRate || s.data_bits < kMinDataBits ||
            s.data_bits > kMaxDataBits || Dropped())
            return false;
        line_ = s;
        amp_->SetHostLine(Now(), s);
        return true;
    }

    bool GetLine(LineSettings* s) override {
        *s = line_;
        return true;
    }

    bool SetDtr(bool on) override {
        if (Dropped()) return false;
        amp_->SetDtr(Now(), on);
        return true;
    }

    bool SetRts(bool on) override {
        if (Dropped()) return false;
        amp_->SetRts(Now(), on);
        return true;
    }

    bool SetBreak(bool on) override {
        if (Dropped()) return false;
        break_ = on;
        amp_->SetBreak(Now(), on);
        return true;
    }

    bool Purge(bool rx, bool tx) override {
        if (Dropped()) return false;
        if (rx) amp_->PurgeHostRx(Now());
        if (tx) amp_->PurgeHostTx(Now());
        return true;
    }

    int ReadSome(std::uint8_t* buf, std::size_t n, Micros deadline) override {
        if (n == 0) return 0;
        for (;;) {
            const Micros now = Now();
            // Catching the model up first makes bytes due by `now` available to `TakeHostBytes`.
            amp_->AdvanceTo(now);
            const std::size_t got = amp_->TakeHostBytes(buf, n);
            if (got) return static_cast<int>(got);  // what arrived before a drop is still read
            if (Dropped()) return Lost();
            if (now >= deadline) return 0;
            // Waking at the model's next event, not just at the deadline, lets a byte that arrives
            // early be returned early.
            WaitUntil(std::min(amp_->NextEventTime(), deadline));
        }
    }

    int WriteSome(const std::uint8_t* buf, std::size_t n, Micros deadline) override {
        const Micros now = Now();
        amp_->AdvanceTo(now);
        if (Dropped()) return Lost();
        if (n == 0) return 0;
        // `count` is how many of the `n` bytes can leave the line by `deadline`; when none can,
        // the whole deadline passes and 0 is returned.
        const std::size_t count = amp_->HostBytesLeavingBy(now, n, deadline);
        if (count == 0) {
            WaitUntil(deadline);
            return 0;
        }
        // The write completes when the last byte has left, as a driver's does.
        WaitUntil(amp_->HostSend(now, buf, count));
        // The model is advanced again so that a drop while the bytes were going out is caught
        // here.
        amp_->AdvanceTo(Now());
        if (Dropped()) return Lost();
        return static_cast<int>(count);
    }

private:
    // Comparing with the count taken at open means a drop that came before this device opened does
    // not count.
    bool Dropped() const { return amp_->drop_count() != drops_; }

    // The line dropped (a fault of the model): says so once, fails the transfer.
    int Lost() {
        if (!lost_said_) {
            lost_said_ = true;
            platform::PortFailure f;
            f.kind = platform::PortFailureKind::kLineLost;
            f.device = name_;
            f.reason = "the simulated line dropped";
            platform::RecordPortFailure(std::move(f));
        }
        // Every call after a drop returns -1, but only the first one records a `PortFailure`.
        return -1;
    }

    std::shared_ptr<Amplifier> amp_;
    std::string name_;
    bool lost_said_ = false;
    std::uint64_t drops_;
    LineSettings line_;
    bool break_ = false;
};

std::unique_ptr<platform::SerialDevice> OpenSimScheme(const std::string& target, std::uint32_t* error) {
    std::string name = target;
    if (name.rfind("//", 0) == 0) name.erase(0, 2);
    auto dev = OpenSimDevice(SimAmplifier(name), "sim:" + name);
    // `SimAmplifier` never returns null, so a failure here means the amplifier is already open.
    if (!dev && error) *error = ERROR_ACCESS_DENIED;
    return dev;
}

}  // namespace

void RegisterSimScheme() { platform::RegisterSerialScheme("sim", &OpenSimScheme); }

std::shared_ptr<Amplifier> SimAmplifier(const std::string& name) {
    std::lock_guard<std::mutex> lock(registry().mu);
    auto& slot = registry().named[name];
    // `operator[]` leaves an empty slot for a new name, or for a null one put there by
    // `SetSimAmplifier`, and a fresh amplifier fills it.
    if (!slot) slot = std::make_shared<Amplifier>(Config{}, Now());
    return slot;
}

void SetSimAmplifier(const std::string& name, std::shared_ptr<Amplifier> amp) {
    std::lock_guard<std::mutex> lock(registry().mu);
    registry().named[name] = std::move(amp);
}

void ForgetSimAmplifiers() {
    std::lock_guard<std::mutex> lock(registry().mu);
    // Open devices hold their own `shared_ptr`, so their amplifiers outlive this; a later
    // `SimAmplifier` with the same name makes a new one.
    registry().named.clear();
}

std::unique_ptr<platform::SerialDevice> OpenSimDevice(std::shared_ptr<Amplifier> amp, const std::string& port_name) {
    if (!amp) return nullptr;
    {
        std::lock_guard<std::mutex> lock(registry().mu);
        // The claim is made under the lock before the device is built, so two opens at once cannot
        // both succeed.
        if (!registry().open.insert(amp.get()).second) {
            platform::PortFailure f;
            f.kind = platform::PortFailureKind::kBusy;
            f.device = port_name;
            f.reason = "the simulated amplifier is in use by another port of this program";
            platform::RecordPortFailure(std::move(f));
            return nullptr;
        }
    }
    return std::make_unique<SimDevice>(std::move(amp), port_name);
}

}  // namespace amplifier
