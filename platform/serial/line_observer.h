// Watching a serial line: every byte each way and every line event, with the
// time of the program clock.
//
// A support trace writes them to a file; a front end takes them as signs of
// life between two repaints of the window (a 20 s wait for the decoder flash
// repaints nothing). The observer belongs to the thread that opens the port,
// so that several ports, each driven by a thread of its own, can each have
// their own. While no observer is set nothing is wrapped and nothing costs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/serial/serial_device.h"

namespace platform {

class LineObserver {
public:
    virtual ~LineObserver() = default;

    // The device behind a port name was opened (`device` is what the name
    // stands for) and closed.
    virtual void Opened(Micros /*t*/, const std::string& /*device*/) {}
    virtual void Closed(Micros /*t*/) {}
    // Line actions, with whether the device took them.
    virtual void LineSet(Micros /*t*/, const LineSettings& /*s*/, bool /*ok*/) {}
    virtual void Dtr(Micros /*t*/, bool /*on*/, bool /*ok*/) {}
    virtual void Rts(Micros /*t*/, bool /*on*/, bool /*ok*/) {}
    virtual void Break(Micros /*t*/, bool /*on*/, bool /*ok*/) {}
    virtual void Purge(Micros /*t*/, bool /*rx*/, bool /*tx*/, bool /*ok*/) {}
    // Bytes the device took for the line, and bytes read from it; `n` is 0
    // when a wait ended with nothing. `t` is when the call returned.
    virtual void Sent(Micros /*t*/, const std::uint8_t* /*data*/, std::size_t /*n*/) {}
    virtual void Received(Micros /*t*/, const std::uint8_t* /*data*/, std::size_t /*n*/) {}
    // The device failed a read or a write: the line is gone.
    virtual void Lost(Micros /*t*/, bool /*reading*/) {}
};

// Passes every call on to each of several observers, in order. They are not
// owned: each must stay until it is taken out of the list with Clear (a
// port may stay open, holding the fanout, after its run has ended).
class LineObserverFanout final : public LineObserver {
public:
    void Add(LineObserver* o) {
        if (o) observers_.push_back(o);
    }
    void Clear() { observers_.clear(); }
    void Opened(Micros t, const std::string& device) override;
    void Closed(Micros t) override;
    void LineSet(Micros t, const LineSettings& s, bool ok) override;
    void Dtr(Micros t, bool on, bool ok) override;
    void Rts(Micros t, bool on, bool ok) override;
    void Break(Micros t, bool on, bool ok) override;
    void Purge(Micros t, bool rx, bool tx, bool ok) override;
    void Sent(Micros t, const std::uint8_t* data, std::size_t n) override;
    void Received(Micros t, const std::uint8_t* data, std::size_t n) override;
    void Lost(Micros t, bool reading) override;

private:
    std::vector<LineObserver*> observers_;
};

// The observer of ports that this thread opens from now on (nullptr: none).
// A port keeps the observer it was opened with until it closes.
void SetThreadLineObserver(std::shared_ptr<LineObserver> observer);
// This thread's observer, for ports that are not SerialDevices (Windows's own
// COM ports, reported by the routing of their calls); nullptr: none.
std::shared_ptr<LineObserver> ThreadLineObserver();

// Whether this thread is inside a call of a device that ObserveLine wraps:
// that device reports the call itself, so what it calls must not report it
// again (a Windows COM port, whose kernel32 calls the routing reports).
bool InObservedDeviceCall();

// `device`, reporting to this thread's observer; as it stands when there is
// none. `name` is what the port name stood for.
std::unique_ptr<SerialDevice> ObserveLine(std::unique_ptr<SerialDevice> device, const std::string& name);

// "57600 8N1", "9600 7E2 RTS/CTS": a line's settings as people write them.
std::string DescribeLine(const LineSettings& s);

}  // namespace platform
