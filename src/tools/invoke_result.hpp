// The answer of every page command and its conversion to the shell's reply.
#pragma once

#include "shell/shell.hpp"
#include "tools/record.hpp"

#include <expected>
#include <string>

namespace plovin::tools {

struct InvokeResult {
    bool success = false;
    std::string msg;
    Json data;  // null when the command has nothing to return

    static constexpr std::string_view record_name = "InvokeResult";
    static constexpr auto record_fields() {
        return std::tuple{field("success", &InvokeResult::success), field("msg", &InvokeResult::msg),
                          field("data", &InvokeResult::data)};
    }

    static InvokeResult ok(Json data = nullptr, std::string msg = "") {
        return {true, std::move(msg), std::move(data)};
    }
    static InvokeResult fail(std::string msg, Json data = nullptr) { return {false, std::move(msg), std::move(data)}; }

    bool operator==(const InvokeResult&) const = default;
};

// {"success", "msg", "data"} in that order; cannot fail.
Json invoke_result_writer(const InvokeResult& r);

// One command outcome: the body's InvokeResult, or an error value the
// command layer produced before the body ran.
using CommandOutcome = std::expected<InvokeResult, Json>;

// An error value becomes the error reply unchanged; an InvokeResult becomes
// a success reply carrying its JSON object.
shell::CommandReply invoke_result_to_response(CommandOutcome outcome);

}  // namespace plovin::tools
