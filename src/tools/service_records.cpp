/*
 * Converts a client version to and from dotted text, and turns a title list record into JSON text
 * through the record writer.
 */
#include "tools/service_records.hpp"

#include <fmt/format.h>

#include <charconv>

namespace plovin::tools {

std::string client_version_text(const ClientVersion& v) {
    return fmt::format("1.{}.{}.{}", v.major, v.minor, v.patch);
}

std::expected<ClientVersion, std::string> parse_client_version(std::string_view text) {
    std::vector<std::string_view> parts;
    // Empty parts are kept: "1.2.3." splits into "1", "2", "3" and "", which passes the count of
    // four and is refused by the empty check below.
    for (std::size_t start = 0;;) {
        std::size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 4) return std::unexpected(std::string("长度不正确"));
    std::uint64_t numbers[3];
    for (int i = 0; i < 3; ++i) {
        auto part = parts[i + 1];
        // from_chars stops at the first non-digit, so "3a" parses as 3 and only the end comparison
        // rejects it; a value beyond 64 bits sets ec.
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), numbers[i]);
        if (part.empty() || ec != std::errc() || end != part.data() + part.size())
            return std::unexpected(std::string("长度不正确"));
    }
    return ClientVersion{numbers[0], numbers[1], numbers[2]};
}

std::string title_list_info_text(const TitleListInfo& info) { return write_record(info).dump(); }

}  // namespace plovin::tools
