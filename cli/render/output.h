// Where the progress of a run goes: text written in pieces, each piece whole.
//
// A run must never wait for its own output. While a write program runs in
// the amplifier, 1.7 s without a byte restarts the CPU with its flash half
// written; a terminal paused with Ctrl-S, or a pipe whose reader stalls,
// would block a plain write for as long as it likes. StreamOutput therefore
// writes from a thread of its own and drops what does not fit in its queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace cli {

class TextOutput {
public:
    virtual ~TextOutput() = default;
    virtual void Write(std::string text) = 0;
    // Waits until what was written has gone out, up to `limit`; false when it
    // has not.
    virtual bool Flush(std::chrono::milliseconds limit) = 0;
};

class StreamOutput final : public TextOutput {
public:
    // Writes to `fd`, which stays open (standard output).
    explicit StreamOutput(int fd);
    // Waits up to kCloseWait for the rest to go out, then leaves it.
    ~StreamOutput() override;
    StreamOutput(const StreamOutput&) = delete;
    StreamOutput& operator=(const StreamOutput&) = delete;

    void Write(std::string text) override;
    bool Flush(std::chrono::milliseconds limit) override;
    // Pieces dropped: the queue was full, or the reader had gone.
    std::uint64_t dropped() const;

    static constexpr std::size_t kMaxQueued = 256 * 1024;  // bytes
    static constexpr std::chrono::milliseconds kCloseWait{2000};

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace cli
