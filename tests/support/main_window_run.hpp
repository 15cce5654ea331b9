// The real program (gtk shell) against the stand-in service, up to window
// "main" shown with the test control socket connected: how the end-to-end
// tests that drive the main page begin. The service starts with the object;
// `options` may be changed until the run is made (run()); open() starts it.
//
//   MainWindowRun e2e;
//   ASSERT_TRUE(e2e.service_started()) << e2e.failure();
//   e2e.options.extra_env["PLOVIN_BROWSER"] = browser.string();
//   ASSERT_TRUE(e2e.open()) << e2e.failure();
//   e2e.control.eval("main", script);
#pragma once

#include "../main/child_process.hpp"
#include "plovin_run.hpp"
#include "scratch_dir.hpp"
#include "served_run.hpp"
#include "stand_in_service.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace plovin::testing {

class MainWindowRun {
public:
    // The service serves its default fixtures with `overlay`'s files over them.
    explicit MainWindowRun(const std::filesystem::path& overlay = {}) {
        auto started = StandInService::start(StandInService::default_fixtures(), 0, overlay);
        if (!started) {
            failure_ = started.error();
            return;
        }
        service_ = std::move(*started);
        options = run_options(*service_, control_path());
    }

    bool service_started() const { return service_ != nullptr; }
    StandInService& service() { return *service_; }
    // A folder of the test's own beside the run's (stand-in files, records).
    const std::filesystem::path& home() const { return home_.path(); }
    std::filesystem::path control_path() const { return home_.path() / "control.sock"; }

    // The run, made from `options` on the first call.
    PlovinRun& run() {
        if (!run_) run_.emplace(options);
        return *run_;
    }

    // Starts the run, waits for window "main" and connects the control
    // socket; false with failure() saying what did not happen.
    bool open(std::chrono::seconds main_within = std::chrono::seconds(120)) {
        using namespace std::chrono;
        if (!service_started()) return false;
        if (!run().start()) return fail("plovin did not start");
        if (!run_->wait_for_log("main window open success", main_within))
            return fail("window \"main\" not shown within " + std::to_string(main_within.count()) + " s");
        if (!control.connect(control_path(), seconds(30))) return fail("no test control socket");
        return true;
    }

    // The run's output and log, for failure messages.
    std::string diagnostics() const {
        return run_ ? "\noutput:\n" + run_->output() + "\nlog:\n" + run_->log_text() : std::string();
    }
    const std::string& failure() const { return failure_; }

    PlovinRunOptions options;
    Control control;

private:
    bool fail(const std::string& what) {
        failure_ = what + diagnostics();
        return false;
    }

    ScratchDir home_;
    std::unique_ptr<StandInService> service_;
    std::optional<PlovinRun> run_;  // ends before the service
    std::string failure_;
};

}  // namespace plovin::testing
