// A page's call message through the headless shell: the message is read,
// checked against the calling window and origin, matched in the command
// table and handed to the command's wrapper, whose argument checks answer.
// The first byte picks the calling window and origin; the rest is the
// message text. Every call gets exactly one answer.
#include "bootstrap/app.hpp"
#include "commands/dispatcher.hpp"
#include "shell/headless.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace {

using namespace plovin;

struct Caller {
    const char* window;
    const char* origin;
};

constexpr Caller callers[] = {
    {"main", "https://localhost"},
    {"loading", "plovin://app"},
    {"customService", "https://chat.plovin.example.com"},
    {"main", "https://page.unknown.example"},
    {"float-controller", "plovin://app"},
    {"s-payment", "https://localhost"},
    {"no-such-window", "plovin://app"},
};

constexpr const char* windows[] = {"main", "loading", "customService", "float-controller", "s-payment"};

std::shared_ptr<shell::HeadlessShell>& the_shell() {
    static std::shared_ptr<shell::HeadlessShell> s;
    return s;
}

std::filesystem::path& scratch() {
    static std::filesystem::path p;
    return p;
}

void open_missing_windows(shell::HeadlessShell& ui) {
    for (const char* label : windows) {
        if (ui.has_window(label)) continue;
        shell::WindowOptions o;
        o.label = label;
        o.page.url = "https://localhost/" + std::string(label);
        (void)ui.open_window(o);
    }
}

// Start-up's loading call reaches the product service; the harness answers
// it instead, as it answers nothing else.
void handle(shell::CommandCall call, shell::ReplyFn reply) {
    if (call.name == "common_loading_load_complete") {
        reply({true, nullptr});
        return;
    }
    commands::invoke_handler(std::move(call), std::move(reply));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every folder and program a command may touch points into a scratch folder.
    std::string root = (std::filesystem::temp_directory_path() / "plovin-fuzz-XXXXXX").string();
    if (::mkdtemp(root.data()) == nullptr) std::abort();
    const std::filesystem::path dir = root;
    for (const char* sub : {"appdata", "localappdata", "pipe", "registry", "run", "xdg-config", "xdg-data", "logs"})
        std::filesystem::create_directories(dir / sub);
    ::setenv("PLOVIN_APPDATA", (dir / "appdata").c_str(), 1);
    ::setenv("PLOVIN_LOCALAPPDATA", (dir / "localappdata").c_str(), 1);
    ::setenv("PLOVIN_PIPE_DIR", (dir / "pipe").c_str(), 1);
    ::setenv("PLOVIN_REGISTRY_DIR", (dir / "registry").c_str(), 1);
    ::setenv("PLOVIN_RUNTIME_DIR", (dir / "run").c_str(), 1);
    ::setenv("PLOVIN_LOG_DIR", (dir / "logs").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "xdg-config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "xdg-data").c_str(), 1);
    ::setenv("PLOVIN_EXPLORER", "true", 1);
    ::setenv("PLOVIN_REBOOT_COMMAND", "true", 1);
    ::setenv("PLOVIN_BROWSER", "true", 1);

    auto ui = std::make_shared<shell::HeadlessShell>();
    shell::install_shell(ui);
    if (!ui->build(bootstrap::app_context({}))) std::abort();
    ui->set_command_handler(&handle);
    the_shell() = ui;
    scratch() = dir;
    // The runtime's workers stop before the libraries' exit handlers run;
    // the scratch folder goes with the process.
    (void)runtime::global_runtime();
    std::atexit([] {
        runtime::shutdown_global_runtime();
        std::error_code ec;
        std::filesystem::remove_all(scratch(), ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto& ui = *the_shell();
    open_missing_windows(ui);
    const Caller& caller = callers[data[0] % std::size(callers)];
    const std::string_view message(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto reply = ui.invoke_message_blocking(caller.window, caller.origin, message);
    // A refusal is always a text for the page's rejection.
    if (!reply.ok && !reply.value.is_string()) std::abort();
    return 0;
}
