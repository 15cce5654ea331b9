// One figure of a benchmark beside its baseline, in the line scripts/bench
// collects: "@figure", then tab-separated the figure's name, its value and
// unit, the baseline's name, its value and unit, the ratio value / baseline,
// the goal and whether it was met ("met", "missed" or "-" without a goal).
//
//   Figure("command", 12.5, "bare send", 8.1, "us").ratio_at_most(2).report();
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace plovin::bench {

class Figure {
public:
    Figure(std::string name, double value, std::string baseline, double base, std::string unit)
        : name_(std::move(name)), baseline_(std::move(baseline)), unit_(std::move(unit)), value_(value), base_(base) {}

    double ratio() const { return base_ != 0 ? value_ / base_ : 0.0; }

    // A goal in words and whether this run met it.
    Figure& goal(std::string text, bool met) {
        goal_ = std::move(text);
        met_ = met;
        return *this;
    }
    Figure& ratio_at_most(double bound) { return goal(bound_text("ratio at most", bound), base_ != 0 && ratio() <= bound); }
    Figure& ratio_at_least(double bound) {
        return goal(bound_text("ratio at least", bound), base_ != 0 && ratio() >= bound);
    }

    void report() const {
        std::printf("@figure\t%s\t%.4g %s\t%s\t%.4g %s\t%.3f\t%s\t%s\n", name_.c_str(), value_, unit_.c_str(),
                    baseline_.c_str(), base_, unit_.c_str(), ratio(), goal_.empty() ? "-" : goal_.c_str(),
                    !met_ ? "-" : *met_ ? "met" : "missed");
        std::fflush(stdout);
    }

private:
    static std::string bound_text(const char* what, double bound) {
        char text[64];
        std::snprintf(text, sizeof text, "%s %g", what, bound);
        return text;
    }

    std::string name_, baseline_, unit_, goal_;
    double value_, base_;
    std::optional<bool> met_;
};

}  // namespace plovin::bench
