/*
 * Replaces a plugin's files from its package by extracting into a staging folder and then swapping
 * the results in by rename. The package path becomes a Layout, whose prefix both names new staging
 * folders and recognises old ones, so the two uses must stay in step. An unpack clears old staging
 * folders, takes the package into a new one, extracts there and passes the files to
 * move_into_place, which keeps an undo list as it goes.
 */
#include "services/plugins/unpack.hpp"

#include "platform/process.hpp"
#include "runtime/log.hpp"
#include "tools/path.hpp"

#include <atomic>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace plovin::services::plugins {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view target = "Plovin::services::plugins::unpack";

// The plugin's folder and where its staging folders go.
struct Layout {
    fs::path package;
    fs::path folder;
    fs::path beside;     // the folder's parent
    std::string prefix;  // of the staging folders' names
};

// parent_path works on the text of the path alone, so it is normalised first: for
// `plugins/x/../share_game/core.zip` the folder is `share_game`, `beside` is `plugins` and the
// prefix is `.share_game.unpack-`.
Layout layout_of(const std::string& package_path) {
    std::error_code ec;
    fs::path package = fs::absolute(package_path, ec).lexically_normal();
    if (ec) package = fs::path(package_path).lexically_normal();
    Layout l;
    l.package = package;
    l.folder = package.parent_path();
    l.beside = l.folder.parent_path();
    l.prefix = "." + l.folder.filename().string() + ".unpack-";
    return l;
}

void remove_leftovers(const Layout& l) {
    std::error_code ec;
    // Collected before the first removal, because deleting entries while the directory is being
    // walked leaves it unspecified what the iterator still reports. A parent folder that cannot be
    // read ends the walk with nothing more collected.
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(l.beside, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(l.prefix)) stale.push_back(it->path());
    for (const auto& path : stale) {
        fs::remove_all(path, ec);
        LOG_INFO_F(target, (log::Fields{{"path", path.string()}, {"removed", !ec}}), "解压残留已清理");
    }
}

// Renames every file of `from` to the same place under `to`, creating the
// folders it needs. Files in the way go to `aside`; on a failure every step
// is undone, so `to` is as it was.
bool move_into_place(const fs::path& from, const fs::path& to, const fs::path& aside) {
    std::error_code ec;
    // The whole tree is listed before the first rename, since the renames take entries out of it.
    // A folder is listed ahead of its contents, so its counterpart under `to` exists by the time
    // its files are moved.
    std::vector<fs::path> staged;
    for (fs::recursive_directory_iterator it(from, ec), end; it != end; it.increment(ec)) {
        if (ec) break;
        staged.push_back(it->path());
    }
    if (ec || !fs::create_directory(aside, ec)) {
        tools::print_tool_line("创建路径失败: ", aside.string());
        return false;
    }

    struct Moved {
        fs::path out;
        std::optional<fs::path> old;
    };
    std::vector<Moved> moved;
    std::vector<fs::path> made;
    // Undoes the steps newest first: an old file is renamed back over its replacement, a file that
    // replaced nothing is removed, and then the created folders go, inner ones before the outer
    // ones that must be empty.
    auto fail = [&](std::string_view line, const fs::path& path) {
        std::error_code undo;
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
            if (it->old) {
                fs::rename(*it->old, it->out, undo);
            } else {
                fs::remove(it->out, undo);
            }
        }
        for (auto it = made.rbegin(); it != made.rend(); ++it) fs::remove(*it, undo);
        tools::print_tool_line(line, path.string());
        return false;
    };

    std::size_t asides = 0;
    for (const auto& path : staged) {
        const fs::path out = to / path.lexically_relative(from);
        // The status is that of a link itself, so a link whose target is missing still counts as
        // being in the way.
        const auto in_way = fs::symlink_status(out, ec);
        const bool occupied = fs::exists(in_way) || fs::is_symlink(in_way);
        if (fs::is_directory(fs::symlink_status(path, ec))) {
            // A folder below the target that is a symlink is never entered.
            if (occupied && (!fs::is_directory(in_way) || fs::is_symlink(in_way))) return fail("创建路径失败: ", out);
            // A folder that was already there is not added to `made`, so the undo leaves it alone.
            if (occupied) continue;
            if (!fs::create_directory(out, ec)) return fail("创建路径失败: ", out);
            made.push_back(out);
            continue;
        }
        if (occupied) {
            if (fs::is_directory(in_way) && !fs::is_symlink(in_way)) return fail("创建文件失败: ", out);
            // Old files are numbered, not named, so `a/x.dll` and `b/x.dll` can share the flat
            // folder as `0` and `1`.
            const fs::path old = aside / std::to_string(asides++);
            fs::rename(out, old, ec);
            if (ec) return fail("创建文件失败: ", out);
            // Recorded before the second rename: if that one fails, the old file is already away
            // and the undo has to bring it back.
            moved.push_back({out, old});
            fs::rename(path, out, ec);
            if (ec) return fail("创建文件失败: ", out);
        } else {
            fs::rename(path, out, ec);
            if (ec) return fail("创建文件失败: ", out);
            moved.push_back({out, std::nullopt});
        }
    }
    return true;
}

}  // namespace

void remove_unpack_leftovers(const std::string& package_path) { remove_leftovers(layout_of(package_path)); }

bool unpack_plugin_package(const std::string& package_path, const tools::UnzipLimits& limits) {
    static std::atomic<unsigned> serial{0};
    const Layout l = layout_of(package_path);
    remove_leftovers(l);

    std::error_code ec;
    const fs::path staging =
        l.beside / (l.prefix + std::to_string(platform::current_pid()) + "-" + std::to_string(serial++));
    // create_directory also returns false for a folder that already exists, so the unpack works
    // only in a folder it made itself.
    if (!fs::create_directory(staging, ec)) {
        tools::print_tool_line("创建路径失败: ", staging.string());
        return false;
    }
    const fs::path held = staging / "package.zip";
    const fs::path files = staging / "files";
    auto drop = [&] {
        fs::remove_all(staging, ec);
        return false;
    };
    // From here on the package lives in the staging folder, and drop() deletes it along with
    // everything else there.
    fs::rename(l.package, held, ec);
    if (ec) {
        tools::print_tool_line("zip文件解析失败: ", package_path);
        return drop();
    }
    if (!fs::create_directory(files, ec) || !tools::unzip_to_dir(held.string(), files.string(), limits)) return drop();
    if (!move_into_place(files, l.folder, staging / "old")) return drop();
    // The new files are already in place, so failing to put the package back is logged and the
    // unpack still counts as done.
    fs::rename(held, l.package, ec);
    if (ec) LOG_WARN_F(target, (log::Fields{{"package", package_path}}), "安装包未能放回");
    fs::remove_all(staging, ec);
    return true;
}

}  // namespace plovin::services::plugins
