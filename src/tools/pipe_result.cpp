#include "tools/pipe_result.hpp"

namespace plovin::tools {

std::expected<PipeResult, std::string> pipe_result_read(std::string_view text) {
    return read_record_text<PipeResult>(text);
}

}  // namespace plovin::tools
