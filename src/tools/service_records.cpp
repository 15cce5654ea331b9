#include "tools/service_records.hpp"

#include <fmt/format.h>

namespace plovin::tools {

std::string client_version_text(const ClientVersion& v) {
    return fmt::format("1.{}.{}.{}", v.major, v.minor, v.patch);
}

std::string title_list_info_text(const TitleListInfo& info) { return write_record(info).dump(); }

}  // namespace plovin::tools
