// The non-blocking writer: a bounded queue of lines and the thread that
// writes them to the file.
#include "bootstrap/log.hpp"

namespace plovin::bootstrap {

NonBlockingSink::NonBlockingSink(std::shared_ptr<spdlog::sinks::sink> inner, std::size_t capacity)
    : inner_(std::move(inner)), capacity_(capacity) {}

std::expected<std::shared_ptr<NonBlockingSink>, std::string> NonBlockingSink::start(
    std::shared_ptr<spdlog::sinks::sink> inner, std::size_t capacity) {
    std::shared_ptr<NonBlockingSink> sink(new NonBlockingSink(std::move(inner), capacity));
    try {
        auto* raw = sink.get();
        sink->writer_ = std::thread([raw] { raw->run(); });
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("log writer thread failed to start: {}", e.what()));
    }
    return sink;
}

NonBlockingSink::~NonBlockingSink() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_writer_.notify_one();
    if (writer_.joinable()) writer_.join();
}

void NonBlockingSink::log(const spdlog::details::log_msg& msg) {
    Entry e{msg.time, msg.level, std::string(msg.payload.data(), msg.payload.size())};
    {
        std::lock_guard lock(mutex_);
        if (stop_ || queue_.size() >= capacity_) {
            ++dropped_;
            return;
        }
        queue_.push_back(std::move(e));
    }
    wake_writer_.notify_one();
}

void NonBlockingSink::flush() {
    if (std::this_thread::get_id() == writer_.get_id()) return;
    std::unique_lock lock(mutex_);
    const auto mine = ++flush_requested_;
    wake_writer_.notify_one();
    flushed_.wait(lock, [&] { return flush_done_ >= mine; });
}

void NonBlockingSink::set_pattern(const std::string& pattern) { inner_->set_pattern(pattern); }

void NonBlockingSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
    inner_->set_formatter(std::move(formatter));
}

std::size_t NonBlockingSink::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

std::size_t NonBlockingSink::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size() + (busy_ ? 1 : 0);
}

void NonBlockingSink::run() {
    log::set_thread_name("log-writer");
    auto write = [this](const Entry& e) {
        try {
            spdlog::details::log_msg msg(e.time, spdlog::source_loc{}, "", e.level,
                                         spdlog::string_view_t(e.payload.data(), e.payload.size()));
            inner_->log(msg);
        } catch (const std::exception& ex) {
            log_note(ex.what());
        }
    };
    auto flush_inner = [this] {
        try {
            inner_->flush();
        } catch (const std::exception& ex) {
            log_note(ex.what());
        }
    };
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_writer_.wait(lock, [&] { return stop_ || !queue_.empty() || flush_requested_ > flush_done_; });
        while (!queue_.empty()) {
            Entry e = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
            lock.unlock();
            write(e);
            lock.lock();
            busy_ = false;
        }
        if (flush_requested_ > flush_done_) {
            const auto upto = flush_requested_;
            lock.unlock();
            flush_inner();
            lock.lock();
            flush_done_ = upto;
            flushed_.notify_all();
            continue;
        }
        if (stop_) break;
    }
    lock.unlock();
    flush_inner();
}

}  // namespace plovin::bootstrap
