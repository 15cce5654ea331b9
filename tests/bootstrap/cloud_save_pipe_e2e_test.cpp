// End to end under X: the real plovin (gtk back end) against the stand-in
// service, with a peer writing to its cloud-save reply pipe as the plugin
// does, in a row and at once. A message nested a million levels deep is
// refused and logged; the program lives and keeps forwarding.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/pipe_fixture.hpp"
#include "support/plovin_run.hpp"
#include "support/stand_in_service.hpp"

namespace {

using namespace std::chrono;
using plovin::testing::PlovinRun;
using plovin::testing::PlovinRunOptions;
using plovin::testing::raw_message;
using plovin::testing::StandInService;

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(CloudSavePipeEndToEnd, AMillionLevelMessageIsRefusedAndTheProgramLives) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
    auto service = StandInService::start();
    ASSERT_TRUE(service) << service.error();
    const auto& svc = **service;
    PlovinRunOptions options;
    options.hosts = svc.host();
    options.ca_file = svc.ca_file();
    PlovinRun run(options);
    ASSERT_TRUE(run.start());
    ASSERT_TRUE(run.wait_for_log("manage init ok", seconds(120))) << run.log_text() << run.output();
    const std::string pipe = (run.dir() / "pipe" / "PLdoc_pipe_reply_2019").string();

    const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    const std::string refusal = "JSON from reply pipe refused: nested deeper than 512 levels (2000000 bytes)";
    auto forwarded = [](int i) { return R"(msg="cloud_save msg: Object {\"n\": Number()" + std::to_string(i) + ")}\""; };

    // In a row: a plain message, the deep one, a plain message.
    ASSERT_TRUE(raw_message(pipe, R"({"n":0})"));
    ASSERT_TRUE(run.wait_for_log(forwarded(0), seconds(60))) << run.log_text();
    ASSERT_TRUE(raw_message(pipe, deep));
    ASSERT_TRUE(run.wait_for_log(refusal, seconds(120))) << "program running: " << run.running();
    ASSERT_TRUE(raw_message(pipe, R"({"n":1})"));
    ASSERT_TRUE(run.wait_for_log(forwarded(1), seconds(60))) << run.output().substr(0, 2000);
    EXPECT_TRUE(run.running());

    // At once: deep and plain messages from several peers.
    std::vector<std::thread> peers;
    for (int i = 0; i < 3; ++i) peers.emplace_back([&] { raw_message(pipe, deep); });
    for (int i = 2; i < 10; ++i) peers.emplace_back([&, i] { raw_message(pipe, "{\"n\":" + std::to_string(i) + "}"); });
    for (auto& p : peers) p.join();
    const auto deadline = steady_clock::now() + seconds(180);
    auto all_seen = [&] {
        const std::string log = run.log_text();
        if (count_of(log, refusal) != 4) return false;
        for (int i = 2; i < 10; ++i)
            if (log.find(forwarded(i)) == std::string::npos) return false;
        return true;
    };
    while (!all_seen() && run.running() && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(50));
    EXPECT_TRUE(all_seen()) << run.log_text().substr(0, 4000);
    EXPECT_TRUE(run.running()) << "the program died";
    run.terminate();
}

}  // namespace
