/*
 * Turns a command's outcome into the shell's reply; a std::exception thrown while building the
 * JSON becomes an error reply carrying its text.
 */
#include "tools/invoke_result.hpp"

namespace plovin::tools {

Json invoke_result_writer(const InvokeResult& r) { return write_record(r); }

shell::CommandReply invoke_result_to_response(CommandOutcome outcome) {
    if (!outcome) return {false, std::move(outcome.error())};
    try {
        return {true, invoke_result_writer(*outcome)};
    } catch (const std::exception& e) {
        return {false, Json(e.what())};
    }
}

}  // namespace plovin::tools
