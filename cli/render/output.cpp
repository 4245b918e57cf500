/*
 * Moves text from callers to a file descriptor through a queue that a detached thread drains.
 * Write only appends under the mutex and Flush only waits on the condition variable, so neither
 * blocks in write(). The thread pops one piece at a time and writes it with the mutex released. It
 * holds its own share of Shared, so the queue stays alive if a write is still stuck when
 * StreamOutput is destroyed.
 */
#include "cli/render/output.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace cli {

// Shared by the writer thread and the owner: a writer stuck in write() at
// the end outlives the object.
struct StreamOutput::Shared {
    int fd = -1;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> queue;
    std::size_t queued = 0;       // bytes in `queue`
    bool writing = false;         // the thread holds a piece it is writing
    bool closing = false;
    bool gone = false;            // the reader went away: drop everything
    std::uint64_t dropped = 0;

    void Run() {
        std::unique_lock lock(mutex);
        for (;;) {
            // With closing set, the loop still drains what is queued before it returns.
            changed.wait(lock, [this] { return closing || !queue.empty(); });
            if (queue.empty()) return;
            std::string piece = std::move(queue.front());
            queue.pop_front();
            queued -= piece.size();
            writing = true;
            // Unlocked during the write, so Write and Flush go on while write() blocks.
            lock.unlock();
            const bool ok = WriteAll(piece);
            lock.lock();
            writing = false;
            if (!ok) {
                gone = true;
                // The piece in hand counts as dropped with the rest. Write then refuses
                // everything, and Flush finds the queue empty at once.
                dropped += queue.size() + 1;
                queue.clear();
                queued = 0;
            }
            changed.notify_all();
        }
    }

    bool WriteAll(const std::string& piece) const {
        std::size_t at = 0;
        while (at < piece.size()) {
            const ssize_t n = ::write(fd, piece.data() + at, piece.size() - at);
            if (n < 0 && errno == EINTR) continue;
            // A write of zero bytes is taken as the reader gone, the same as an error.
            if (n <= 0) return false;
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
};

StreamOutput::StreamOutput(int fd) : shared_(std::make_shared<Shared>()) {
    shared_->fd = fd;
    // The lambda's copy of shared_ keeps Shared alive past the destructor.
    std::thread([s = shared_] { s->Run(); }).detach();
}

StreamOutput::~StreamOutput() {
    Flush(kCloseWait);
    std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
    shared_->changed.notify_all();
}

void StreamOutput::Write(std::string text) {
    if (text.empty()) return;
    std::lock_guard lock(shared_->mutex);
    // A piece that would push the queued bytes past kMaxQueued is dropped whole, never split.
    if (shared_->gone || shared_->queued + text.size() > kMaxQueued) {
        ++shared_->dropped;
        return;
    }
    shared_->queued += text.size();
    shared_->queue.push_back(std::move(text));
    shared_->changed.notify_all();
}

bool StreamOutput::Flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(shared_->mutex);
    // A piece that has been popped but is still being written counts as not out yet.
    return shared_->changed.wait_for(lock, limit, [this] { return shared_->queue.empty() && !shared_->writing; });
}

std::uint64_t StreamOutput::dropped() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->dropped;
}

}  // namespace cli
