// Starting the trainer: the core check, a stop of the running trainer, the
// two key listeners and the "startVund" exchange.
#pragma once

#include "runtime/runtime.hpp"
#include "services/app/app_handle.hpp"
#include "services/bridge/pipe.hpp"
#include "services/vund/plugins_state.hpp"
#include "services/vund/trainer_options.hpp"
#include "shell/managed_state.hpp"
#include "store/event_store.hpp"

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace plovin::services::vund {

using Json = bridge::Json;

// The forwarding steps of the two listeners: the key name goes to window
// "main" as common_keydown / common_keyup, unchanged, while `forwarding`
// holds. A missing window or a failed emit is passed over.
runtime::Async<void> hotkey_down_listener(app::AppHandle app, std::shared_ptr<std::atomic<bool>> forwarding,
                                          Json payload);
runtime::Async<void> hotkey_up_listener(app::AppHandle app, std::shared_ptr<std::atomic<bool>> forwarding,
                                        Json payload);

// Subscribes both listeners; the function stops them (no payload is
// forwarded once it has been called). Dropping it unrun also ends them.
runtime::Async<std::function<void()>> start_key_listeners(app::AppHandle app);

// The whole start, with the state's switch lock held throughout: the core
// check (its failure text is the answer), a stop of the running trainer
// ("失败" when the core does not answer it), the listeners, then "startVund"
// with `params` unchanged, waited for up to 120 s. Only an answered start
// leaves the trainer running with its listeners; otherwise they are stopped
// and the answer is "失败". The value is the params of the core's reply.
runtime::Async<std::expected<Json, std::string>> start_vund(Json params, app::AppHandle app_handle,
                                                            shell::Managed<bridge::BridgePipe> xgq_bridge_pipe,
                                                            shell::Managed<VundPluginsState> vund_plugins_state,
                                                            TrainerOptions options = {});

}  // namespace plovin::services::vund
