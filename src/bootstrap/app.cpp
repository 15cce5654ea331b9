/*
 * Runs the program from its first log line to its exit code as one straight sequence, with each
 * step named to the hooks as it begins. Early steps prepare what later ones consume: the tray
 * items and the access list wait for the built shell, and the bridge state and command handler are
 * in place before a window opens. The instance check comes after the build and splits the path,
 * since a second start leaves there with 0. A failed step prints its message and returns 1,
 * skipping the hooks that follow the event loop.
 */
#include "bootstrap/app.hpp"
#include "platform/settings.hpp"

#include "bootstrap/leftovers.hpp"
#include "bootstrap/log.hpp"
#include "bootstrap/single_instance.hpp"
#include "bootstrap/startup.hpp"
#include "bootstrap/system_tray.hpp"
#include "commands/dispatcher.hpp"
#include "controller/common/loading.hpp"
#include "platform/exit_signals.hpp"
#include "platform/instance_lock.hpp"
#include "platform/network.hpp"
#include "runtime/log.hpp"
#include "services/app/exit.hpp"
#include "services/bridge/socket_state.hpp"
#include "shell/managed_state.hpp"
#include "services/host/host.hpp"

#include <cstdlib>
#include <future>
#include <iostream>

namespace plovin::bootstrap {

namespace {

std::string chat_origin() { return "https://" + platform::setting_or("PLOVIN_CHAT_HOST", "chat.plovin.example.com"); }

std::string https(std::string_view host) { return "https://" + std::string(host); }

// The check matters because calling an empty std::function throws std::bad_function_call.
void step(const StartupHooks& hooks, std::string_view name) {
    if (hooks.on_step) hooks.on_step(name);
}

int fail(std::string_view message) {
    std::cerr << message << std::endl;
    return 1;
}

}  // namespace

shell::AppContext app_context(shell::AssetLookup assets) {
    shell::AppContext c;
    c.product_name = std::string(product_name);
    c.version = std::string(app_version);
    c.identifier = std::string(app_identifier);
    c.icon = "/icons/icon.png";
    c.assets = std::move(assets);
    // Pairs each page origin with the window labels it may call from. The customer-service entry
    // alone names commands; the others leave that list empty.
    c.access = {
        // The customer-service page may call what the command table lets its window call.
        {chat_origin(), {"customService"}, commands::commands_for_window("customService")},
        {std::string(shell::embedded_origin), {"loading", "s-payment", "float-controller"}, {}},
        {https("page-test1.plovin.example.com"), {"main"}, {}},
        {https("page-test2.plovin.example.com"), {"main"}, {}},
        {https("localhost"), {"main"}, {}},
        {https("page-cdn1.plovin.example.com"), {"main"}, {}},
        {https("page-cdn2.plovin.example.com"), {"main"}, {}},
        {https(services::host::builtin_host_selection().defaults.page_host), {"main"}, {}},
    };
    return c;
}

shell::Result open_loading_window(shell::Shell& shell) {
    shell::WindowOptions o;
    o.label = "loading";
    o.page.embedded = "loading.html";
    o.title = std::string(product_name);
    o.set_centered_size(735, 420);
    o.resizable = false;
    o.decorations = false;
    o.transparent = true;
    o.always_on_top = true;
    // A window that does not open ends start-up. Once it is open, failing to drop the
    // always-on-top state is ignored, as the window is usable either way.
    if (auto r = shell.open_window(o); !r) return r;
    (void)shell.set_always_on_top(o.label, false);
    return {};
}

int process_main(shell::Shell& shell, const std::vector<std::string>& args, const std::string& cwd,
                 StartupHooks hooks) {
    step(hooks, "log");
    // Declared outside the block and ahead of the instance guard: locals are destroyed in reverse
    // order, so the log outlives the guard on every return below.
    std::shared_ptr<void> log_guard;
    if (hooks.log_init) {
        auto guard = hooks.log_init();
        if (!guard) return fail(guard.error());
        log_guard = std::move(*guard);
    }
    log_banner();
    if (hooks.exit_signals) {
        platform::watch_exit_signals([](std::string_view signal) {
            LOG_INFO_F("Plovin", (log::Fields{{"signal", std::string(signal)}}), "收到退出信号");
            // The deadline runs from the first signal; later ones change nothing.
            const bool first = !services::app::app_exiting();
            // `first` is read before this call, which marks the exit as under way; read
            // afterwards, it would be false even for the first signal and no exit routine would be
            // spawned.
            services::app::begin_exit();
            if (first) runtime::spawn(services::app::app_exit({}, services::app::AppExitReason::NormalExit));
        });
    }

    step(hooks, "tray");
    const auto tray_items = build_system_tray();

    step(hooks, "single_instance");
    std::filesystem::path runtime_dir = hooks.runtime_dir;
    if (runtime_dir.empty()) {
        auto dir = platform::instance_runtime_dir();
        if (!dir) return fail("single instance: " + dir.error());
        runtime_dir = *dir;
    }
    // The callback holds the shell by reference, so the shell must outlive this guard. Which
    // instance this is gets settled later, by check().
    SingleInstanceGuard guard(runtime_dir, std::string(app_identifier),
                              [&shell](const std::vector<std::string>& a, const std::string& c) {
                                  // An exiting program has no window to bring forward.
                                  if (services::app::app_exiting()) return;
                                  // Handled on the UI thread; the sender waits for it, but
                                  // not for an event loop that ended meanwhile.
                                  auto done = std::make_shared<std::promise<void>>();
                                  auto finished = done->get_future();
                                  // Copies the arguments and shares the promise, because the wait
                                  // below may give up first; the queued task can then still run
                                  // without touching a dead stack frame.
                                  shell.dispatch([&shell, a, c, done] {
                                      single_instance_callback(shell, a, c);
                                      done->set_value();
                                  });
                                  // Waits at most about two seconds in 50 ms slices, so an exit
                                  // that begins meanwhile is noticed within one slice.
                                  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                                  while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready &&
                                         std::chrono::steady_clock::now() < until && !services::app::app_exiting()) {
                                  }
                              });

    step(hooks, "port");
    // A hook replaces the platform search entirely: if it returns no port, the fallback is used
    // and the platform is not asked.
    auto port = hooks.find_free_port ? hooks.find_free_port() : platform::find_free_port();
    const std::uint16_t bridge_port = port.value_or(fallback_bridge_port);

    step(hooks, "bridge_socket");
    auto registered = shell::managed_states().manage<services::bridge::BridgeSocket>(
        "shareGameBridgeSocket",
        shell::make_managed<services::bridge::BridgeSocket>(services::bridge::bridge_socket_new(bridge_port)));
    if (!registered) return fail(registered.error());

    step(hooks, "dispatcher");
    // Both are set before the loading window opens, so its page finds them ready from its first
    // call.
    controller::common::set_startup_sequence(&app_bootstrap);
    shell.set_command_handler(&commands::invoke_handler);

    step(hooks, "context");
    auto context = app_context(hooks.assets);

    step(hooks, "build");
    if (auto built = shell.build(context); !built) return fail("error while running the application: " + built.error());
    shell.set_tray(tray_items, &on_system_tray_event);
    auto role = guard.check(args, cwd, hooks.answer_timeout);
    if (!role) return fail("error while running the application: " + role.error());
    if (*role != InstanceRole::first) return 0;

    // Reached by the first instance alone, so a second start does not delete files the running one
    // may be using.
    step(hooks, "leftovers");
    remove_leftover_files();

    step(hooks, "loading_window");
    if (auto opened = open_loading_window(shell); !opened) return fail("error build loading window\n" + opened.error());

    step(hooks, "event_loop");
    const int code = shell.run();
    if (hooks.exit_begins) hooks.exit_begins();
    // Ends the callback's use of the shell now that no loop is left to run dispatched tasks.
    guard.stop_serving();
    if (hooks.wind_down) hooks.wind_down();
    return code;
}

}  // namespace plovin::bootstrap
