// Retrying of asynchronous operations.
#pragma once

#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

#include <chrono>
#include <cstddef>
#include <type_traits>

namespace plovin::tools {

// Target of the retry lines.
inline constexpr std::string_view utils_target = "Plovin::tools::utils";

// Retries every failure.
struct RetryAll {
    template <class E>
    bool operator()(const E&) const { return true; }
};

// The retry line: "开始第N次重试" in the field `msg`.
struct LogRetry {
    void operator()(std::size_t n) const {
        LOG_INFO_F(utils_target, (log::Fields{{"msg", fmt::format("开始第{}次重试", n)}}), "");
    }
};

// Runs `attempt()` once and then up to `retries` more times while it fails,
// pausing `pause` before each retry and then calling `on_retry(n)` (which
// logs "开始第N次重试"). An error for which `should_retry` answers false ends
// the loop at once.
template <class Factory, class ShouldRetry = RetryAll, class OnRetry = LogRetry>
auto retry_async(std::size_t retries, std::chrono::milliseconds pause, Factory attempt,
                 ShouldRetry should_retry = {}, OnRetry on_retry = {}) -> std::invoke_result_t<Factory> {
    for (std::size_t n = 0;; ++n) {
        if (n > 0) {
            co_await runtime::sleep_for(pause);
            on_retry(n);
        }
        auto result = co_await attempt();
        if (result || n >= retries || !should_retry(result.error())) co_return result;
    }
}

}  // namespace plovin::tools
