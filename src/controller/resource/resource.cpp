/*
 * Checks a download request, turns it into a target path below the download folder and hands the
 * transfer to a background task. A request passes through parameter reading, path building and a
 * claim on its address in the store, in that order, so a refused one claims nothing. One flag
 * object is shared by the claim and the task. Cancelling needs only the address, because that is
 * the key of the claim.
 */
#include "controller/resource/resource.hpp"

#include "services/common/get_download_path.hpp"
#include "tools/path.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>

namespace plovin::controller::resource {

namespace {

// Missing, non-text and empty values all come back as empty text, so callers test one case.
std::string text_param(const Json& params, std::string_view key) {
    if (!params.is_object()) return {};
    auto it = params.find(key);
    return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A signed 64-bit integer, else 0.
std::int64_t id_param(const Json& params) {
    if (!params.is_object()) return 0;
    auto it = params.find("id");
    if (it == params.end()) return 0;
    // Unsigned values are tested apart because reading one above the signed maximum directly would
    // wrap to a negative id. 9223372036854775808 gives 0, which the caller refuses like a missing
    // id.
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u)
                                                                                          : 0;
    }
    return it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// One folder or file name that stays inside its folder.
bool single_component(std::string_view name) {
    // Separators and the colon could lead the joined path out of its folder. Bytes from 0x80 up
    // pass, so UTF-8 names are accepted.
    if (name.empty() || name == "." || name == "..") return false;
    return std::ranges::none_of(name, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == '\\' || c == '/' || c == ':' || u < 0x20 || u == 0x7F;
    });
}

tools::InvokeResult success() { return tools::InvokeResult{true, "成功", nullptr}; }

}  // namespace

runtime::Async<BodyResult> resource_download(Json params, services::app::AppHandle app,
                                             store::ResourceDownloadOptions options) {
    const std::string path = text_param(params, "path");
    const std::string name = text_param(params, "name");
    const std::int64_t id = id_param(params);
    if (path.empty()) co_return std::unexpected(std::string("path 不能为空"));
    if (name.empty()) co_return std::unexpected(std::string("name 不能为空"));
    if (id == 0) co_return std::unexpected(std::string("id 不能为空"));

    const std::string download_dir = co_await services::common::get_download_path(std::move(app));
    // Name "abc" with id 7 gives the folder "abc-7".
    const std::string folder = name + "-" + std::to_string(id);
    auto file = tools::url_file_name(path);
    if (!file) co_return std::unexpected(std::string("分析extract_filename失败"));
    if (!single_component(folder)) co_return std::unexpected(std::string("name 含有无效字符"));
    if (!single_component(*file)) co_return std::unexpected(std::string("文件名含有无效字符"));
    const std::string target = (std::filesystem::path(download_dir) / folder / *file).string();

    auto flag = std::make_shared<store::ResourceDownloadFlag>();
    // False means this address is already being downloaded; the reply is then an error and no
    // second task starts.
    const bool started = co_await store::resource_download_begin(path, flag);
    if (!started) co_return std::unexpected(std::string("该资源正在下载中"));
    // Not awaited: success here means the download was started, not that it finished.
    runtime::spawn(store::resource_download_status_task(path, target, flag, options));
    co_return success();
}

runtime::Async<BodyResult> resource_cancel_download(Json params, services::app::AppHandle) {
    const std::string path = text_param(params, "path");
    if (path.empty()) co_return std::unexpected(std::string("path 不能为空"));
    // The reply is success whether or not a download was running.
    co_await store::resource_download_cancel(path);
    co_return success();
}

}  // namespace plovin::controller::resource
