/*
 * Reports every call on a serial device to a LineObserver set for the current thread. ObserveLine
 * wraps a device only when that thread has an observer, reports Opened, and gives the wrapper its
 * own reference to that observer, so a later SetThreadLineObserver does not touch devices already
 * wrapped. Each wrapped call runs under a per-thread counter that InObservedDeviceCall reads, and
 * is reported after the inner call returns, stamped with the clock's time then. LineObserverFanout
 * forwards each event to its list of observers in order, and DescribeLine formats line settings
 * for people.
 */
#include "platform/serial/line_observer.h"

#include <string>
#include <utility>

namespace platform {
namespace {

thread_local std::shared_ptr<LineObserver> t_observer;
// Raised and lowered only by DeviceCall, so it returns to its old value when each marker goes out
// of scope.
thread_local int t_device_calls = 0;  // observed device calls under way (nested: a device in a device)

// Marks a call of an observed device as under way while it lives.
class DeviceCall {
public:
    DeviceCall() { ++t_device_calls; }
    ~DeviceCall() { --t_device_calls; }
    DeviceCall(const DeviceCall&) = delete;
    DeviceCall& operator=(const DeviceCall&) = delete;
};

// `call`'s result, the call marked as an observed device's.
template <typename Call>
auto Inside(Call call) {
    // The marker lives until call() returns, so the count covers the whole inner call.
    const DeviceCall marked;
    return call();
}

// The device, with every call reported after it returns.
class ObservedDevice final : public SerialDevice {
public:
    ObservedDevice(std::unique_ptr<SerialDevice> device, std::shared_ptr<LineObserver> observer)
        : device_(std::move(device)), observer_(std::move(observer)) {}

    ~ObservedDevice() override {
        {
            // Closing the inner device counts as a device call; Closed is reported only after the
            // close has finished.
            const DeviceCall call;
            device_.reset();
        }
        observer_->Closed(clock().Now());
    }

    bool SetLine(const LineSettings& s) override {
        const bool ok = Inside([&] { return device_->SetLine(s); });
        observer_->LineSet(clock().Now(), s, ok);
        return ok;
    }
    // Passed through without a report.
    bool GetLine(LineSettings* s) override {
        return Inside([&] { return device_->GetLine(s); });
    }
    bool SetDtr(bool on) override {
        const bool ok = Inside([&] { return device_->SetDtr(on); });
        observer_->Dtr(clock().Now(), on, ok);
        return ok;
    }
    bool SetRts(bool on) override {
        const bool ok = Inside([&] { return device_->SetRts(on); });
        observer_->Rts(clock().Now(), on, ok);
        return ok;
    }
    bool SetBreak(bool on) override {
        const bool ok = Inside([&] { return device_->SetBreak(on); });
        observer_->Break(clock().Now(), on, ok);
        return ok;
    }
    bool Purge(bool rx, bool tx) override {
        const bool ok = Inside([&] { return device_->Purge(rx, tx); });
        observer_->Purge(clock().Now(), rx, tx, ok);
        return ok;
    }
    int ReadSome(std::uint8_t* buf, std::size_t n, Micros deadline) override {
        const int r = Inside([&] { return device_->ReadSome(buf, n, deadline); });
        // A negative result is reported as a lost read; otherwise the bytes read are reported, and
        // a result of 0 reports zero bytes.
        if (r < 0) observer_->Lost(clock().Now(), true);
        else observer_->Received(clock().Now(), buf, static_cast<std::size_t>(r));
        return r;
    }
    int WriteSome(const std::uint8_t* buf, std::size_t n, Micros deadline) override {
        const int r = Inside([&] { return device_->WriteSome(buf, n, deadline); });
        // The false marks the loss as a write's.
        if (r < 0) observer_->Lost(clock().Now(), false);
        else observer_->Sent(clock().Now(), buf, static_cast<std::size_t>(r));
        return r;
    }

private:
    std::unique_ptr<SerialDevice> device_;
    std::shared_ptr<LineObserver> observer_;
};

}  // namespace

void SetThreadLineObserver(std::shared_ptr<LineObserver> observer) { t_observer = std::move(observer); }

std::shared_ptr<LineObserver> ThreadLineObserver() { return t_observer; }

bool InObservedDeviceCall() { return t_device_calls > 0; }

std::unique_ptr<SerialDevice> ObserveLine(std::unique_ptr<SerialDevice> device, const std::string& name) {
    // With no device or no observer on this thread, the device comes back unwrapped and nothing is
    // reported.
    if (!device || !t_observer) return device;
    t_observer->Opened(clock().Now(), name);
    // The wrapper keeps its own copy of the shared pointer, so the observer lives until the
    // wrapper's destructor has reported Closed.
    return std::make_unique<ObservedDevice>(std::move(device), t_observer);
}

// Each event goes to the observers in the order they are held.
void LineObserverFanout::Opened(Micros t, const std::string& device) {
    for (LineObserver* o : observers_) o->Opened(t, device);
}
void LineObserverFanout::Closed(Micros t) {
    for (LineObserver* o : observers_) o->Closed(t);
}
void LineObserverFanout::LineSet(Micros t, const LineSettings& s, bool ok) {
    for (LineObserver* o : observers_) o->LineSet(t, s, ok);
}
void LineObserverFanout::Dtr(Micros t, bool on, bool ok) {
    for (LineObserver* o : observers_) o->Dtr(t, on, ok);
}
void LineObserverFanout::Rts(Micros t, bool on, bool ok) {
    for (LineObserver* o : observers_) o->Rts(t, on, ok);
}
void LineObserverFanout::Break(Micros t, bool on, bool ok) {
    for (LineObserver* o : observers_) o->Break(t, on, ok);
}
void LineObserverFanout::Purge(Micros t, bool rx, bool tx, bool ok) {
    for (LineObserver* o : observers_) o->Purge(t, rx, tx, ok);
}
void LineObserverFanout::Sent(Micros t, const std::uint8_t* data, std::size_t n) {
    for (LineObserver* o : observers_) o->Sent(t, data, n);
}
void LineObserverFanout::Received(Micros t, const std::uint8_t* data, std::size_t n) {
    for (LineObserver* o : observers_) o->Received(t, data, n);
}
void LineObserverFanout::Lost(Micros t, bool reading) {
    for (LineObserver* o : observers_) o->Lost(t, reading);
}

std::string DescribeLine(const LineSettings& s) {
    // Indexed by the enum values in the order of Parity and StopBits: 115200 baud, 8 data bits, no
    // parity and one stop bit give "115200 8N1".
    static constexpr char kParity[] = {'N', 'O', 'E', 'M', 'S'};
    static constexpr const char* kStop[] = {"1", "1.5", "2"};
    std::string text = std::to_string(s.baud_rate) + " " + std::to_string(s.data_bits) +
                       kParity[static_cast<int>(s.parity)] + kStop[static_cast<int>(s.stop_bits)];
    // Flow control is appended after the frame, for example "115200 8N1 RTS/CTS".
    if (s.rts_cts) text += " RTS/CTS";
    if (s.xon_xoff) text += " XON/XOFF";
    return text;
}

}  // namespace platform
