/*
 * Builds a frameless, transparent overlay from an embedded page and makes it ignore the mouse once
 * the shell has created it.
 */
#include "services/window/float_controller_window.hpp"

#include "static_config/app.hpp"
#include "tools/path.hpp"

namespace plovin::services::window {

shell::WindowOptions float_controller_window_options(const std::filesystem::path& data_dir) {
    shell::WindowOptions o;
    o.label = "float-controller";
    o.page.embedded = "float-controller.html";
    o.title = "Plovin";
    o.set_centered_size(735, 420);
    o.decorations = false;
    o.transparent = true;
    o.resizable = false;
    o.always_on_top = false;
    o.skip_taskbar = true;
    o.data_directory = data_dir.string();
    return o;
}

runtime::Async<std::expected<void, std::string>> create_float_controller_window(app::AppHandle app) {
    // open_main_window composes this same path, so both windows are given one web data folder.
    const std::filesystem::path data_dir =
        std::filesystem::path(tools::temp_dir(static_config::app_paths())) / "chrome_user_dir";
    if (!tools::path_exists(data_dir)) tools::ensure_dir(data_dir.string());
    auto built = app.shell().open_window(float_controller_window_options(data_dir));
    if (!built) co_return std::unexpected(built.error());
    (void)app.shell().set_ignore_cursor_events("float-controller", true);
    // The result of the click-through call is not part of the answer: the window counts as created
    // either way.
    co_return std::expected<void, std::string>{};
}

}  // namespace plovin::services::window
