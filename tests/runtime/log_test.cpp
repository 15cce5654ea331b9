/*
 * Checks what logging writes, from two sides. The fixture sends lines through a spdlog logger into
 * a string stream and compares the finished text, while other tests read structured records from a
 * Capture. Spans are local objects, so a record shows those still open when it is written, and the
 * coroutine test checks that this holds for a task that parks and resumes. The installed logger is
 * shared state, so the fixture takes it out again after each test.
 */
#include "runtime/log.hpp"

#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <functional>
#include <regex>
#include <sstream>
#include <thread>

namespace plovin::log {
namespace {

// Installs a log whose lines land in memory.
class LogLines : public ::testing::Test {
protected:
    void SetUp() override { install_with("trace"); }
    void TearDown() override { uninstall(logger_.get()); }

    // SetUp has already installed a logger by the time a test calls this, so the old one is taken
    // out first. Lines already in out_ stay there.
    void install_with(const char* directives) {
        if (logger_) uninstall(logger_.get());
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
        sink->set_formatter(std::make_unique<LineFormatter>());
        logger_ = std::make_shared<spdlog::logger>("test", sink);
        install(logger_, Filter::parse(directives));
    }

    // Splits at line breaks, so a record that let a raw line break through would count as two
    // lines; the tests that expect one line check the escaping with it.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream in(out_.str());
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

    // Declared before logger_ and so destroyed after it, because the logger's sink still refers to
    // this stream.
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> logger_;
};

const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})";

// Levels are padded on the left to five letters: INFO and WARN get two spaces before them, TRACE,
// ERROR and DEBUG one. Text values are quoted, numbers and booleans are not, and an empty message
// leaves no extra space before the first field.
TEST_F(LogLines, LineShowsEveryPartInOrder) {
    struct Case {
        const char* name;
        std::function<void()> write;
        std::string pattern;  // after the timestamp
    };
    const Case cases[] = {
        {"plain", [] { LOG_INFO("Plovin::bootstrap", "config_ini init ok"); },
         R"(  INFO Plovin::bootstrap: tests/runtime/log_test.cpp:\d+: config_ini init ok)"},
        {"levels", [] { LOG_WARN("Plovin", "w {}", 1); }, R"(  WARN Plovin: tests/runtime/log_test.cpp:\d+: w 1)"},
        {"trace", [] { LOG_TRACE("Plovin", "t"); }, R"( TRACE Plovin: tests/runtime/log_test.cpp:\d+: t)"},
        {"fields after the message, text quoted",
         [] { LOG_ERROR_F("Plovin::x", {{"code", 1001}, {"ok", false}, {"reason", "no host"}}, "failed {}", "x"); },
         R"( ERROR Plovin::x: tests/runtime/log_test.cpp:\d+: failed x code=1001 ok=false reason="no host")"},
        {"text in a msg field", [] { LOG_INFO_F("Plovin::h", {{"msg", std::string("选择 host")}}, ""); },
         R"(  INFO Plovin::h: tests/runtime/log_test.cpp:\d+: msg="选择 host")"},
        {"quotes and line breaks escaped", [] { LOG_DEBUG_F("Plovin", {{"v", "a\"b\\\nc"}}, ""); },
         R"( DEBUG Plovin: tests/runtime/log_test.cpp:\d+: v="a\\"b\\\\\\nc")"},
        {"debug forms as they are, in records and spans",
         [] {
             Span span("check_host_valid", {{"hosts", Debug{R"(["a", "b\\c"])"}}});
             LOG_ERROR_F("Plovin::h", {{"msg", Debug{R"(ServerHostMap { web_host: "" })"}}, {"code", 3}}, "");
         },
         R"( ERROR check_host_valid\{hosts=\["a", "b\\\\c"\]\}: Plovin::h: tests/runtime/log_test.cpp:\d+: )"
         R"(msg=ServerHostMap \{ web_host: "" \} code=3)"},
        {"spans outermost first",
         [] {
             Span outer("app_bootstrap", {{"step", "config"}, {"n", 2}});
             // A span without fields shows its bare name, with no braces.
             Span inner("check");
             LOG_INFO("Plovin::services::host", "probe");
         },
         R"(  INFO app_bootstrap\{step="config" n=2\}:check: Plovin::services::host: tests/runtime/log_test.cpp:\d+: probe)"},
    };
    for (const auto& c : cases) {
        out_.str("");
        c.write();
        auto got = lines();
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_TRUE(std::regex_match(got[0], std::regex(stamp + c.pattern))) << c.name << ": " << got[0];
    }
}

TEST_F(LogLines, ThreadNamesAreRightAlignedToTheLongestSeen) {
    auto run_named = [](std::string name, const char* text) {
        std::thread([name, text] {
            set_thread_name(name);
            LOG_INFO("Plovin", "{}", text);
        }).join();
    };
    // The long name has to come first, as it sets the width. It has 25 characters and "short" has
    // 5, so the second line needs 20 more spaces for its target to start in the same column.
    run_named("a-rather-long-thread-name", "first");
    run_named("short", "second");
    run_named("", "third");
    auto got = lines();
    ASSERT_EQ(got.size(), 3u);
    // The name ends where the longest one ended: the target starts in the
    // same column.
    auto column = [](const std::string& l) { return l.find(" Plovin: "); };
    EXPECT_NE(got[0].find(" a-rather-long-thread-name Plovin: "), std::string::npos) << got[0];
    EXPECT_NE(got[1].find(" short Plovin: "), std::string::npos) << got[1];
    EXPECT_EQ(column(got[0]), column(got[1]));
    // A thread without a name shows nothing in its place.
    EXPECT_TRUE(std::regex_match(got[2], std::regex(stamp + R"(  INFO Plovin: .*: third)"))) << got[2];
}

TEST_F(LogLines, FilterDecidesWhatReachesTheSinks) {
    // The bare level is the default, and target=level overrides it for that target and those below
    // it, so Plovin::tools::fetch is let through at debug while Plovin::services needs warn.
    install_with("warn,Plovin::tools=debug");
    LOG_DEBUG("Plovin::tools::fetch", "kept");
    LOG_INFO("Plovin::services", "dropped");
    LOG_WARN("Plovin::services", "kept too");
    EXPECT_FALSE(enabled(Level::info, "Plovin::services"));
    auto got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find("kept"), std::string::npos);
    EXPECT_NE(got[1].find("kept too"), std::string::npos);
}

TEST_F(LogLines, SpanEndedOnAnotherThreadIsNoLongerShown) {
    // A coroutine may end its span on another thread than the one it began on.
    auto span = std::make_unique<Span>("moved");
    // The join makes sure the span has ended before the next line is logged from the thread that
    // opened it.
    std::thread([&] { span.reset(); }).join();
    LOG_INFO("Plovin", "after");
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].find("moved"), std::string::npos) << got[0];
}

TEST(Capture, RecordsEveryRecordWithItsSpansWhateverTheFilter) {
    Capture capture;
    {
        Span s("update", {{"version", "1.0.0.1"}});
        LOG_TRACE_F("Plovin::services::update", {{"msg", "check"}, {"tries", 3}}, "");
    }
    std::thread([] {
        set_thread_name("worker");
        LOG_ERROR("Plovin::other", "from {}", "thread");
    }).join();

    auto all = capture.records();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].level, Level::trace);
    EXPECT_EQ(all[0].field("msg"), "check");
    EXPECT_EQ(all[0].fields[1], (Field{"tries", 3}));
    EXPECT_EQ(all[0].spans, (std::vector<SpanRecord>{{"update", {{"version", "1.0.0.1"}}}}));
    EXPECT_EQ(all[0].file, "tests/runtime/log_test.cpp");
    EXPECT_EQ(all[0].text(), R"(msg="check" tries=3)");
    EXPECT_EQ(all[1].thread, "worker");
    EXPECT_EQ(all[1].message, "from thread");
    EXPECT_TRUE(capture.contains(Level::trace, "Plovin::services::update", "check"));
    EXPECT_FALSE(capture.contains(Level::info, "Plovin::services::update", "check"));
    // A target also selects the ones below it: Plovin::services::update counts, Plovin::other does
    // not.
    EXPECT_EQ(capture.records("Plovin::services").size(), 1u);
}

TEST(Capture, WaitsForARecordFromAnotherThread) {
    // Made before the thread starts, so that its records cannot be missed.
    Capture capture(Level::info);
    std::thread t([] {
        LOG_DEBUG("Plovin::late", "below the capture's level");
        LOG_INFO("Plovin::late", "done");
    });
    // "done" may be logged before or after the wait begins; both must end it.
    EXPECT_TRUE(capture.wait_for([](const Record& r) { return r.message == "done"; }));
    t.join();
    EXPECT_EQ(capture.records().size(), 1u);
    EXPECT_FALSE(capture.wait_for([](const Record& r) { return r.message == "never"; }, std::chrono::milliseconds(1)));
}


// The span lives in the coroutine's frame across two waits, one ended by the test's send and one
// by a timer. After either the task may go on in another worker thread, and "after" must still
// show the span.
runtime::Async<void> spanned_task(runtime::Receiver<int> go) {
    Span span("outer", {{"k", "v"}});
    LOG_INFO("Plovin::a", "before");
    (void)co_await go.recv();
    co_await runtime::sleep_for(std::chrono::milliseconds(1));
    LOG_INFO("Plovin::a", "after");
}

// Opens no span, so one that shows up in its record has leaked from another task or thread.
runtime::Async<void> plain_task() {
    LOG_INFO("Plovin::b", "other");
    co_return;
}

TEST(TaskSpans, FollowTheirTaskAcrossSuspensionsAndStayOutOfOthers) {
    Capture capture;
    auto [tx, rx] = runtime::make_channel<int>(1);
    auto spanned = runtime::spawn(spanned_task(std::move(rx)));
    // Once "before" is recorded the span is open, and the task cannot get past recv() until the
    // test sends.
    ASSERT_TRUE(capture.wait_for([](const Record& r) { return r.message == "before"; }));
    // Other tasks run on the workers while the first is parked.
    Span on_test_thread("test thread");
    // Called from a thread with an open span of its own, while spanned_task holds another; neither
    // may show in these records.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(runtime::block_on(plain_task()).has_value());
    ASSERT_EQ(runtime::block_on(tx.send(1)).value_or(false), true);
    ASSERT_TRUE(spanned.join_blocking().has_value());

    const std::vector<SpanRecord> outer{{"outer", {{"k", "v"}}}};
    // Counted because the loop would also pass if no such record had been captured.
    std::size_t others = 0;
    for (const auto& r : capture.records()) {
        if (r.message == "before" || r.message == "after") {
            EXPECT_EQ(r.spans, outer) << r.message;
        }
        if (r.message == "other") {
            ++others;
            EXPECT_TRUE(r.spans.empty()) << r.spans.size();
        }
    }
    EXPECT_EQ(others, 8u);
    EXPECT_TRUE(capture.contains(Level::info, "Plovin::a", "after"));
}

// The limit counts bytes of the text kept, not the note added after it. "a" and two é make 5
// bytes: a limit of 2 falls inside the first é and backs up to "a", a limit of 3 ends right after
// it and keeps "aé".
TEST(BoundedText, CutsOnlyBeyondTheBoundAndOnWholeCharacters) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const std::string e = "\xC3\xA9";  // é, two bytes
    const Case cases[] = {
        {"shorter", "abc", 4, "abc"},
        {"exactly the bound", "abcd", 4, "abcd"},
        {"one byte over", "abcde", 4, "abcd… [cut: 5 bytes in all]"},
        {"never inside a character", "a" + e + e, 2, "a… [cut: 5 bytes in all]"},
        {"a character that ends at the bound", "a" + e + e, 3, "a" + e + "… [cut: 5 bytes in all]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bounded_text(c.text, c.limit), c.expected) << c.name;
    }
}

TEST_F(LogLines, LongTextsAreCutWithTheirLengthNoted) {
    // Three times the bound of 65536 bytes is the 196608 in the expected notes; a change of the
    // bound has to change those too.
    const std::string big(3 * max_shown_bytes, 'x');
    const std::string kept(max_shown_bytes, 'x');
    struct Case {
        const char* name;
        std::function<void()> write;
        std::string tail;  // how the line ends
    };
    const Case cases[] = {
        {"message", [&] { LOG_INFO("Plovin", "{}", big); }, kept + "… [cut: 196608 bytes in all]"},
        {"text field", [&] { LOG_INFO_F("Plovin", {{"config_ini", big}}, ""); },
         "config_ini=\"" + kept + "… [cut: 196608 bytes in all]\""},
        {"field of exactly the bound", [&] { LOG_INFO_F("Plovin", {{"v", kept}}, ""); }, "v=\"" + kept + "\""},
        {"debug form", [&] { LOG_INFO_F("Plovin", {{"v", Debug{big}}}, ""); },
         "v=" + kept + "… [cut: 196608 bytes in all]"},
        {"span field",
         [&] {
             // The tail says nothing about the span's text, so the size check below is what proves
             // it was cut: uncut, it alone has 196608 bytes, over the 131072 allowed.
             Span span("s", {{"v", big}});
             LOG_INFO("Plovin", "in");
         },
         ": in"},
    };
    for (const auto& c : cases) {
        out_.str("");
        c.write();
        auto got = lines();
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_LT(got[0].size(), 2 * max_shown_bytes) << c.name;
        EXPECT_TRUE(got[0].ends_with(c.tail)) << c.name << ": " << got[0].substr(got[0].size() - 80);
    }
    // A capture keeps the whole record.
    Capture capture;
    LOG_INFO_F("Plovin", {{"v", big}}, "");
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].field("v"), big);
}

}  // namespace
}  // namespace plovin::log
