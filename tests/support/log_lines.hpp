// Installs a process-wide log whose lines stay in memory, formatted exactly
// as the log file gets them, for tests that compare rendered lines.
//
//   plovin::testing::LogLines log;
//   ... code that logs ...
//   EXPECT_THAT(log.lines(), Contains(EndsWith(" Plovin::x: src/x.cpp:N: msg=\"a\"")));
//
// A line is given without its timestamp, and the source line number after
// the file is replaced by "N", so expectations survive edits of the source.
#pragma once

#include "runtime/log.hpp"

#include <spdlog/sinks/ringbuffer_sink.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace plovin::testing {

class LogLines {
public:
    explicit LogLines(const char* filter = "trace")
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100'000)),
          logger_(std::make_shared<spdlog::logger>("test-lines", sink_)) {
        sink_->set_formatter(std::make_unique<log::LineFormatter>());
        log::install(logger_, log::Filter::parse(filter));
    }
    ~LogLines() { log::uninstall(logger_.get()); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    // "<level> [thread] [spans: ]<target>: <file>:N: <message and fields>"
    std::vector<std::string> lines() const {
        static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} )");
        static const std::regex place(R"((\.[ch]pp):\d+:)");
        std::vector<std::string> out;
        for (auto line : sink_->last_formatted()) {
            if (!line.empty() && line.back() == '\n') line.pop_back();
            line = std::regex_replace(line, stamp, "", std::regex_constants::format_first_only);
            line = std::regex_replace(line, place, "$1:N:", std::regex_constants::format_first_only);
            out.push_back(std::move(line));
        }
        return out;
    }

    // The lines that end with `tail` (spans, target, place, message and fields).
    std::vector<std::string> ending_with(const std::string& tail) const {
        std::vector<std::string> out;
        for (auto& line : lines())
            if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
                out.push_back(std::move(line));
        return out;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace plovin::testing
