/*
 * Carries the program from the loading page to the main window: it stamps the start instant, runs
 * the installed sequence and makes sure "main" exists. The sequence sits in a process-wide atomic
 * pointer and must be set before the first call. Failures of either step meet in one optional
 * text, which leads to the exit routine and an empty result. The stamped instant is what
 * `common_ui_load_complete` later measures its minimum time from.
 */
#include "controller/common/loading.hpp"

#include "runtime/log.hpp"
#include "services/app/exit.hpp"
#include "services/app/start_instant.hpp"
#include "services/window/main_window.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>

namespace plovin::controller::common {

namespace {

std::atomic<StartupSequence> installed_sequence{nullptr};

}  // namespace

void set_startup_sequence(StartupSequence sequence) { installed_sequence.store(sequence); }

runtime::Async<std::optional<tools::InvokeResult>> common_loading_load_complete(
    services::app::AppHandle app, services::host::HostSelectionConfig hosts) {
    {
        // Scoped so the lock is free before the sequence runs; `common_ui_load_complete` needs the
        // same lock.
        auto instant = co_await services::app::start_instant().lock();
        *instant = std::chrono::steady_clock::now();
    }
    std::optional<std::string> failure;
    // Whatever goes wrong in here, thrown failures included, ends the start
    // in the failure path: a loading window must never be left up.
    try {
        const StartupSequence sequence = installed_sequence.load();
        // Stays in place when no sequence is installed, so that case ends like a failed one.
        std::expected<void, std::string> booted = std::unexpected(std::string("no start-up sequence installed"));
        if (sequence != nullptr) {
            auto run = sequence(app, std::move(hosts));
            booted = co_await std::move(run);
        }
        if (!booted) failure = booted.error();
        if (booted && !app.shell().has_window("main")) {
            auto opened = co_await services::window::open_main_window();
            if (!opened) failure = opened.error();
        }
    } catch (const boost::system::system_error& e) {
        // Must precede the std::exception handler, which would also match and turn a cancellation
        // into a failed start.
        if (e.code() == boost::asio::error::operation_aborted) throw;  // the task is being stopped
        failure = e.what();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown failure";
    }
    if (failure) {
        LOG_ERROR_F("Plovin::controller::common", (log::Fields{{"msg", *failure}}), "");
        co_await services::app::app_exit(app, services::app::AppExitReason::ConfigInitFailed);
        co_return std::nullopt;
    }
    co_return tools::InvokeResult::ok(nullptr, "成功");
}

}  // namespace plovin::controller::common
