#include "devkit/service/service.hpp"

#include <boost/url/params_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <chrono>
#include <array>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

namespace plovin::devkit::service {

namespace fs = std::filesystem;

namespace {

Answer json_answer(unsigned status, const std::string& msg, std::string_view path) {
    Json body{{"success", false}, {"code", status}, {"msg", msg}, {"path", std::string(path)}};
    return {status, "application/json", body.dump()};
}

struct TypeEntry {
    std::string_view ext;
    std::string_view type;
    bool text;
};

constexpr std::array<TypeEntry, 11> kTypes{{
    {".html", "text/html; charset=utf-8", true},
    {".js", "text/javascript; charset=utf-8", true},
    {".css", "text/css; charset=utf-8", true},
    {".json", "application/json", true},
    {".txt", "text/plain; charset=utf-8", true},
    {"", "text/plain; charset=utf-8", true},
    {".svg", "image/svg+xml", false},
    {".png", "image/png", false},
    {".gif", "image/gif", false},
    {".ico", "image/x-icon", false},
    {".zip", "application/zip", false},
}};

const TypeEntry& type_of(const fs::path& file) {
    static constexpr TypeEntry binary{"", "application/octet-stream", false};
    const std::string ext = file.extension().string();
    for (const auto& t : kTypes)
        if (t.ext == ext) return t;
    return binary;
}

std::optional<std::string> read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return std::move(s).str();
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::size_t number_or(std::string_view text, std::size_t fallback) {
    std::size_t n = 0;
    if (text.empty() || text.size() > 9) return fallback;
    for (char c : text) {
        if (c < '0' || c > '9') return fallback;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

Answer Fixtures::answer(std::string_view method, std::string_view target) const {
    auto url = boost::urls::parse_origin_form(target);
    if (!url) return json_answer(400, "bad request target", target);
    const std::string path = url->path();
    if (method != "GET" && method != "HEAD") return json_answer(405, "method not allowed", path);

    std::vector<std::string> segments;
    for (auto s : url->segments()) segments.emplace_back(s);
    fs::path relative;
    if (segments.empty() || (segments.size() == 1 && segments[0].empty())) {
        relative = fs::path("pages") / "index.html";
    } else {
        for (const auto& s : segments) {
            if (s.empty() || s == "." || s == ".." || s.find_first_of("/\\") != std::string::npos ||
                s.find('\0') != std::string::npos)
                return json_answer(404, "not found", path);
            relative /= s;
        }
    }

    std::optional<fs::path> found;
    for (const fs::path* root : {&overlay_, &root_}) {
        if (root->empty() || found) continue;
        fs::path file = *root / relative;
        if (is_file(file)) {
            found = file;
            continue;
        }
        file += ".json";
        if (is_file(file)) found = file;
    }
    if (!found) return json_answer(404, "not found", path);
    const fs::path& file = *found;
    auto body = read_file(file);
    if (!body) return json_answer(500, "fixture not readable", path);
    const auto& type = type_of(file);
    if (type.text) replace_all(*body, "{{PORT}}", std::to_string(port_));
    Answer out{200, std::string(type.type), std::move(*body)};
    auto params = url->params();
    if (auto it = params.find("standin_piece_bytes"); it != params.end() && (*it).has_value)
        out.piece_bytes = number_or((*it).value, 0);
    if (auto it = params.find("standin_pause_ms"); it != params.end() && (*it).has_value)
        out.pause = std::chrono::milliseconds(std::min<std::size_t>(number_or((*it).value, 0), 60000));
    if (auto it = params.find("standin_chunked"); it != params.end() && (*it).has_value)
        out.chunked = (*it).value == "1";
    return out;
}

bool RequestLog::open(const fs::path& path) {
    out_.open(path, std::ios::binary | std::ios::app);
    return static_cast<bool>(out_);
}

void RequestLog::write(const Json& line) {
    std::lock_guard lock(mutex_);
    if (!out_.is_open()) return;
    out_ << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    out_.flush();
}

}  // namespace plovin::devkit::service
