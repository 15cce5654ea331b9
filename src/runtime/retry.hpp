// Time-bounding of asynchronous operations (retries: tools/utils.hpp).
#pragma once

#include "runtime/runtime.hpp"

#include "runtime/log.hpp"

#include <chrono>
#include <expected>
#include <string>

namespace plovin::runtime {

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

namespace detail {
template <class T>
struct Timeout {
    using type = std::expected<T, std::string>;
};
template <class T>
struct Timeout<std::expected<T, std::string>> {
    using type = std::expected<T, std::string>;
};
}  // namespace detail

// Bounds `op` by `limit`. On expiry the operation is aborted, its end is
// awaited (its next wait ends with operation_aborted), and the result is
// the failure "timeout". An operation that already yields
// std::expected<T, std::string> keeps its own failures.
template <class T, class Rep, class Period>
Async<typename detail::Timeout<T>::type> with_timeout(std::chrono::duration<Rep, Period> limit, Async<T> op) {
    using Out = typename detail::Timeout<T>::type;
    auto task = spawn(std::move(op));
    auto waker = std::make_shared<Waker>();
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    timer.async_wait([waker](boost::system::error_code ec) {
        if (!ec) waker->fire();
    });
    // Wake also when the task ends: join() in its own small task.
    auto joiner = spawn([](JoinHandle<T> t, WakerPtr w) -> Async<void> {
        co_await t.join();
        w->fire();
    }(task, waker));
    bool cancelled = false;
    try {
        co_await park(waker);
    } catch (...) {
        cancelled = true;
    }
    timer.cancel();
    if (cancelled || !task.finished()) {
        // The operation may refer to the caller's objects: it must have
        // ended before this returns.
        task.abort();
        joiner.abort();
        co_await asio::this_coro::reset_cancellation_state();
        auto ended = co_await task.join();
        (void)ended;
        if (cancelled) throw_cancelled();
        co_return Out(std::unexpect, "timeout");
    }
    auto r = co_await task.join();
    if (!r) co_return Out(std::unexpect, r.error());
    if constexpr (std::is_void_v<T>) {
        co_return Out();
    } else if constexpr (is_expected<T>::value) {
        co_return std::move(*r);
    } else {
        co_return Out(std::move(*r));
    }
}

}  // namespace plovin::runtime
