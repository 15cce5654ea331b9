// The non-blocking writer: a bounded queue of lines and the thread that
// writes them to the file.
#include "bootstrap/log.hpp"

namespace plovin::bootstrap {

// What the writer thread shares with the sink: the thread may outlive the
// sink when it is stuck in a write at the end.
struct NonBlockingSink::State {
    // An owned copy of the record, because spdlog's message only views its text, which may be gone
    // by the time the writer thread gets to it.
    struct Entry {
        spdlog::log_clock::time_point time;
        spdlog::level::level_enum level;
        std::string payload;
    };

    std::shared_ptr<spdlog::sinks::sink> inner;
    std::size_t capacity = 0;
    std::mutex mutex;
    std::condition_variable wake_writer;
    std::condition_variable flushed;  // also: the writer has ended
    std::deque<Entry> queue;
    std::size_t dropped = 0;
    // Flushes work as numbered tickets: a caller raises this count and waits until flush_done
    // reaches its number.
    std::uint64_t flush_requested = 0;
    std::uint64_t flush_done = 0;
    bool busy = false;  // the writer holds a line taken from the queue
    bool stop = false;
    bool ended = false;

    void run();
};

NonBlockingSink::NonBlockingSink(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::shared_ptr<NonBlockingSink>, std::string> NonBlockingSink::start(
    std::shared_ptr<spdlog::sinks::sink> inner, std::size_t capacity) {
    // The thread gets its own reference to the state and none to the sink, so the state stays
    // valid for a writer that has been detached.
    auto state = std::make_shared<State>();
    state->inner = std::move(inner);
    state->capacity = capacity;
    std::shared_ptr<NonBlockingSink> sink(new NonBlockingSink(state));
    try {
        sink->writer_ = std::thread([state] { state->run(); });
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("log writer thread failed to start: {}", e.what()));
    }
    return sink;
}

NonBlockingSink::~NonBlockingSink() {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    // From here on log() refuses new lines, so the writer has a finite queue to empty before it
    // ends.
    s.stop = true;
    s.wake_writer.notify_one();
    const bool ended = s.flushed.wait_for(lock, log::final_flush_wait, [&] { return s.ended; });
    lock.unlock();
    if (ended) {
        writer_.join();
    } else {
        log_note("the log writer did not end in time: lines it has not written when the process ends are lost");
        writer_.detach();
    }
}

void NonBlockingSink::log(const spdlog::details::log_msg& msg) {
    auto& s = *state_;
    // The text is copied before the lock is taken, which keeps the time under the mutex short.
    State::Entry e{msg.time, msg.level, std::string(msg.payload.data(), msg.payload.size())};
    {
        std::lock_guard lock(s.mutex);
        // With a capacity of 2 and two lines waiting, a third is dropped and counted. A line the
        // writer has already taken out no longer occupies a place.
        if (s.stop || s.queue.size() >= s.capacity) {
            ++s.dropped;
            return;
        }
        s.queue.push_back(std::move(e));
    }
    s.wake_writer.notify_one();
}

void NonBlockingSink::flush() { (void)flush_until(std::chrono::steady_clock::time_point::max()); }

bool NonBlockingSink::flush_until(std::chrono::steady_clock::time_point deadline) {
    // The writer thread would be waiting for itself here, so it returns at once.
    if (std::this_thread::get_id() == writer_.get_id()) return true;
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    const auto mine = ++s.flush_requested;
    s.wake_writer.notify_one();
    // A writer that has ended also releases the waiters, since it sends its last flush to the
    // inner sink before setting ended.
    const auto done = [&] { return s.flush_done >= mine || s.ended; };
    // The largest time point stands for no limit and takes the untimed wait.
    if (deadline == std::chrono::steady_clock::time_point::max()) {
        s.flushed.wait(lock, done);
        return true;
    }
    return s.flushed.wait_until(lock, deadline, done);
}

// Goes straight to the inner sink, past the queue, so lines still waiting can come out in the new
// pattern.
void NonBlockingSink::set_pattern(const std::string& pattern) { state_->inner->set_pattern(pattern); }

void NonBlockingSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
    state_->inner->set_formatter(std::move(formatter));
}

std::size_t NonBlockingSink::dropped() const {
    std::lock_guard lock(state_->mutex);
    return state_->dropped;
}

std::size_t NonBlockingSink::queued() const {
    std::lock_guard lock(state_->mutex);
    // The line being written has left the queue but is not finished, so it is counted too.
    return state_->queue.size() + (state_->busy ? 1 : 0);
}

void NonBlockingSink::State::run() {
    log::set_thread_name("log-writer");
    auto write = [this](const Entry& e) {
        // An exception leaving the thread function would end the process; here the line is given
        // up and the cause goes to standard error.
        try {
            spdlog::details::log_msg msg(e.time, spdlog::source_loc{}, "", e.level,
                                         spdlog::string_view_t(e.payload.data(), e.payload.size()));
            inner->log(msg);
        } catch (const std::exception& ex) {
            log_note(ex.what());
        }
    };
    auto flush_inner = [this] {
        try {
            inner->flush();
        } catch (const std::exception& ex) {
            log_note(ex.what());
        }
    };
    std::unique_lock lock(mutex);
    for (;;) {
        wake_writer.wait(lock, [&] { return stop || !queue.empty() || flush_requested > flush_done; });
        while (!queue.empty()) {
            Entry e = std::move(queue.front());
            queue.pop_front();
            busy = true;
            // The mutex is released during the write, so callers can keep queuing while the disk
            // is slow.
            lock.unlock();
            write(e);
            lock.lock();
            busy = false;
        }
        if (flush_requested > flush_done) {
            // The queue is empty under the lock here, so every line queued before these requests
            // has been written. If upto is 5 and request 6 arrives during the flush, flush_done
            // becomes 5 and the next round serves 6.
            const auto upto = flush_requested;
            lock.unlock();
            flush_inner();
            lock.lock();
            flush_done = upto;
            flushed.notify_all();
            continue;
        }
        // Reached only with an empty queue and no flush pending, so stopping loses no accepted
        // line.
        if (stop) break;
    }
    lock.unlock();
    flush_inner();
    lock.lock();
    // Set after the last flush, because the destructor and waiting flushes take it as proof that
    // the writing is over.
    ended = true;
    flushed.notify_all();
}

}  // namespace plovin::bootstrap
