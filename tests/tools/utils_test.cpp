/*
 * Checks `retry_async`: how often it runs an operation, when it gives up, and what it logs. Each
 * table row drives an operation that counts its attempts and succeeds or fails on cue, while a log
 * capture records the lines written between attempts.
 */
#include "tools/utils.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <string>

namespace plovin::tools {
namespace {

using namespace std::chrono_literals;
using runtime::Async;

// Blocks the test thread until the task ends and unwraps the result of `block_on`. An error that
// the task itself returns stays inside T.
template <class T>
T run(Async<T> task) {
    return runtime::block_on(std::move(task)).value();
}

TEST(RetryAsync, RetriesUpToTheLimitAndStopsOnFinalErrors) {
    struct Case {
        // Counts repeats after the first attempt, so an operation that keeps failing runs retries
        // + 1 times: 2 gives 3 attempts and 0 gives 1.
        std::size_t retries;
        int succeed_on;  // attempt number that succeeds; 0 = never
        bool final_error;
        int expected_attempts;
        bool expected_ok;
    };
    const Case cases[] = {
        {2, 1, false, 1, true}, {2, 3, false, 3, true}, {2, 0, false, 3, false},
        {5, 0, false, 6, false}, {3, 0, true, 1, false}, {0, 0, false, 1, false},
    };
    for (const auto& c : cases) {
        int attempts = 0;
        // A fresh capture for each row keeps the lines of earlier rows out of the comparison.
        log::Capture capture;
        // The coroutine takes references to the loop's locals; they stay valid because `run` does
        // not return before the coroutine has finished.
        auto r = run([](const Case& c, int& attempts) -> Async<std::expected<int, std::string>> {
            co_return co_await retry_async(
                c.retries, 1ms,
                [&]() -> Async<std::expected<int, std::string>> {
                    ++attempts;
                    if (attempts == c.succeed_on) co_return attempts;
                    co_return std::unexpected(c.final_error ? "final" : "again");
                },
                [](const std::string& e) { return e != "final"; });
        }(c, attempts));
        EXPECT_EQ(attempts, c.expected_attempts) << "retries " << c.retries;
        EXPECT_EQ(r.has_value(), c.expected_ok);
        // One line per retry, under the utilities' target.
        std::vector<std::string> lines;
        for (const auto& rec : capture.records())
            if (auto msg = rec.field("msg"); msg && msg->starts_with("开始第")) {
                EXPECT_EQ(rec.target, "Plovin::tools::utils") << *msg;
                EXPECT_EQ(rec.level, log::Level::info) << *msg;
                lines.push_back(*msg);
            }
        std::vector<std::string> expected;
        // The line for retry n comes before attempt n + 1, so three attempts log retries 1 and 2,
        // and a single attempt logs none.
        for (int n = 1; n < c.expected_attempts; ++n) expected.push_back("开始第" + std::to_string(n) + "次重试");
        EXPECT_EQ(lines, expected) << "retries " << c.retries;
    }
}

}  // namespace
}  // namespace plovin::tools
