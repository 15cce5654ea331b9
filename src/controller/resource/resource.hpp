// Bodies of the resource-download commands.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "store/resource_download.hpp"
#include "tools/invoke_result.hpp"

#include <expected>
#include <string>

namespace plovin::controller::resource {

using Json = nlohmann::ordered_json;
using BodyResult = std::expected<tools::InvokeResult, std::string>;

// Starts downloading `params.path` into <download folder>/<name>-<id>/<file
// name of the address> and answers at once; events follow on "main".
runtime::Async<BodyResult> resource_download(Json params, services::app::AppHandle app,
                                             store::ResourceDownloadOptions options = {});

// Cancels the download of `params.path`, if one runs.
runtime::Async<BodyResult> resource_cancel_download(Json params, services::app::AppHandle app);

}  // namespace plovin::controller::resource
