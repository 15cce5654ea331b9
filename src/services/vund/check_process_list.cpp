/*
 * Filters a JSON list of names down to those with a running process, looking up each text entry in
 * turn and copying the matches to a new array.
 */
#include "services/vund/check_process_list.hpp"

#include "runtime/log.hpp"
#include "tools/process.hpp"

namespace plovin::services::vund {

namespace {

constexpr std::string_view target = "Plovin::services::vund::check_process_list";

}  // namespace

Json check_process_list(const Json& list, const ProcessFinder& find) {
    // The replace handler keeps dump from throwing on text that is not valid UTF-8.
    log::Span span("check_process_list", {{"process_list", log::bounded_argument(list.dump(-1, ' ', false, Json::error_handler_t::replace))}});
    LOG_INFO(target, "entry");
    Json found = Json::array();
    if (!list.is_array()) return found;
    for (const auto& item : list) {
        if (!item.is_string()) continue;
        const auto& name = item.get_ref<const std::string&>();
        // Calling an empty std::function would throw, so it is tested first.
        const std::uint32_t pid = find ? find(name) : tools::find_process_id(name);
        if (pid != 0) found.push_back(item);
    }
    return found;
}

}  // namespace plovin::services::vund
