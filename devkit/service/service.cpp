/*
 * Turns a request target into an answer built from files on disk: the path is split into segments,
 * joined into a relative path and looked up in up to three folders. answer() takes the full reply
 * from fixture_answer() and, in strict mode, trims its JSON afterwards. Text bodies get their
 * placeholders filled in first; then the query keys set the delivery fields, which are only
 * recorded here, not acted on. RequestLog stands apart: open() has to come before write(), which
 * drops lines while no file is open.
 */
#include "devkit/service/service.hpp"

#include "devkit/common/standin_files.hpp"

#include <boost/url/params_view.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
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

// The flag decides whether placeholders are filled in, so an .svg goes out byte for byte although
// it is text. The match is exact and case-sensitive: ".HTML" falls through to the binary type.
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
    // An empty file sets the fail bit on s, not on in, so it still reads as an empty string;
    // nullopt means only that the file did not open.
    s << in.rdbuf();
    return std::move(s).str();
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains the pattern is
    // not expanded again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::size_t number_or(std::string_view text, std::size_t fallback) {
    std::size_t n = 0;
    // Nine digits at most keep n below 1,000,000,000, so the sum cannot overflow even a 32-bit
    // size_t. "250" builds up as 2, 25, 250; a sign, a space or a tenth digit gives the fallback.
    if (text.empty() || text.size() > 9) return fallback;
    for (char c : text) {
        if (c < '0' || c > '9') return fallback;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

bool is_file(const fs::path& p) {
    // With the error code, a path that cannot be examined counts as no file instead of throwing.
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool safe_segment(const std::string& s) {
    return !s.empty() && s != "." && s != ".." && s.find_first_of("/\\") == std::string::npos &&
           s.find('\0') == std::string::npos;
}

std::string md5_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // High half first, so byte 0x3f becomes "3f" and the 16 digest bytes give 32 characters.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

}  // namespace

Fixtures::Fixtures(fs::path root, std::uint16_t port, fs::path overlay, fs::path packages)
    : root_(std::move(root)),
      overlay_(std::move(overlay)),
      packages_(std::move(packages)),
      port_(port),
      strict_(standin_strict()) {
    const char* passphrase = std::getenv("PLOVIN_SERVER_TEXT_PASSPHRASE");
    // The members are used because the parameters were moved from above. getenv gives null for an
    // unset variable, hence the check.
    sealed_ = SealedTexts({overlay_, root_}, passphrase ? passphrase : "");
}

Answer Fixtures::answer(std::string_view method, std::string_view target) const {
    Answer out = fixture_answer(method, target);
    if (!strict_ || out.content_type != "application/json") return out;
    Json body = Json::parse(out.body, nullptr, false);
    // Parsing is set not to throw, so a malformed body comes back as a non-object and is sent
    // unchanged.
    if (!body.is_object()) return out;
    // Error replies are trimmed too: a 404 body shrinks to {"success":false} while the status
    // stays 404.
    for (const char* extra : {"code", "msg", "path"}) body.erase(extra);
    if (auto result = body.find("result"); result != body.end() && result->is_object()) {
        if (auto datas = result->find("datas"); datas != result->end() && datas->is_array())
            for (auto& record : *datas)
                if (record.is_object()) record.erase("modId");
    }
    out.body = body.dump();
    return out;
}

Answer Fixtures::fixture_answer(std::string_view method, std::string_view target) const {
    auto url = boost::urls::parse_origin_form(target);
    if (!url) return json_answer(400, "bad request target", target);
    const std::string path = url->path();
    if (method != "GET" && method != "HEAD") return json_answer(405, "method not allowed", path);

    std::vector<std::string> segments;
    // Segments arrive percent-decoded, so "/a%2Fb" is the single segment "a/b", which the check
    // below refuses.
    for (auto s : url->segments()) segments.emplace_back(s);
    // Plugin records are files per module key.
    if (path == "/anon/cms/getModDataByModId") {
        auto params = url->params();
        auto key = params.find("modId");
        // "?modId" without "=" has no value and stops here; "?modId=" adds an empty segment, which
        // is refused further down. Both end as 404.
        if (key == params.end() || !(*key).has_value) return json_answer(404, "not found", path);
        segments.emplace_back((*key).value);
    }
    bool game_detail = false;
    if (path == game_detail_path) {
        auto params = url->params();
        auto id = params.find("gameId");
        auto game = id != params.end() && (*id).has_value ? detail_game_id((*id).value) : std::nullopt;
        // An unusable game id is answered with status 200 and the missing-game reply, not with a
        // 404.
        if (!game) return {200, "application/json", detail_missing_reply()};
        segments.push_back(*game);
        game_detail = true;
    }
    fs::path relative;
    if (segments.empty() || (segments.size() == 1 && segments[0].empty())) {
        relative = fs::path("pages") / "index.html";
    } else {
        for (const auto& s : segments) {
            if (!safe_segment(s)) return json_answer(404, "not found", path);
            relative /= s;
        }
    }

    std::optional<fs::path> found;
    for (const fs::path* root : {&overlay_, &root_, &packages_}) {
        if (root->empty() || found) continue;
        fs::path file = *root / relative;
        // Game details skip the exact name and accept only the .json file or a sealed text.
        if (is_file(file) && !game_detail) {
            found = file;
            continue;
        }
        // This appends rather than replaces an extension: "a.b" is tried as "a.b.json".
        file += ".json";
        if (is_file(file)) {
            found = file;
            continue;
        }
        // Checked within each folder's turn, so a sealed text in the overlay wins over a plain
        // file in the fixture root. It returns at once, without placeholders or delivery keys.
        if (const std::string* sealed = sealed_.find(*root, relative)) {
            if (game_detail) return {200, "application/json", detail_reply(*sealed)};
            return {200, std::string(type_of(relative).type), *sealed};
        }
    }
    if (!found && game_detail) return {200, "application/json", detail_missing_reply()};
    if (!found) return json_answer(404, "not found", path);
    const fs::path& file = *found;
    auto body = read_file(file);
    if (!body) return json_answer(500, "fixture not readable", path);
    const auto& type = type_of(file);
    if (type.text) {
        replace_all(*body, "{{PORT}}", std::to_string(port_));
        for (std::size_t at = body->find("{{MD5:"); at != std::string::npos; at = body->find("{{MD5:", at + 1)) {
            const std::size_t end = body->find("}}", at);
            // An unclosed placeholder ends the pass and stays in the text.
            if (end == std::string::npos) break;
            fs::path named;
            bool safe = true;
            // Six is the length of "{{MD5:". For "{{MD5:a/b}}" at 0, end is 9, so rest is the 3
            // characters "a/b" and the replacement below covers 11.
            std::string rest = body->substr(at + 6, end - at - 6);
            for (std::size_t from = 0;;) {
                const std::size_t slash = rest.find('/', from);
                const std::string part = rest.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
                // One refused part, such as the empty one in "a//b", spoils the whole name, and
                // the result is "missing".
                safe = safe && safe_segment(part);
                named /= part;
                if (slash == std::string::npos) break;
                from = slash + 1;
            }
            auto file = safe ? find(named) : std::nullopt;
            // The hash covers the bytes as stored, before any placeholder in that file is filled
            // in.
            auto bytes = file ? read_file(*file) : std::nullopt;
            body->replace(at, end + 2 - at, bytes ? md5_hex(*bytes) : std::string("missing"));
        }
    }
    Answer out{200, std::string(type.type), std::move(*body)};
    auto params = url->params();
    if (auto it = params.find("standin_piece_bytes"); it != params.end() && (*it).has_value)
        out.piece_bytes = number_or((*it).value, 0);
    // A malformed number counts as 0, meaning no pause; 120000 is cut to 60000.
    if (auto it = params.find("standin_pause_ms"); it != params.end() && (*it).has_value)
        out.pause = std::chrono::milliseconds(std::min<std::size_t>(number_or((*it).value, 0), 60000));
    if (auto it = params.find("standin_chunked"); it != params.end() && (*it).has_value)
        out.chunked = (*it).value == "1";
    if (auto it = params.find("standin_hold"); it != params.end() && (*it).has_value && safe_segment((*it).value))
        out.hold = (*it).value;
    if (auto it = params.find("standin_head_ms"); it != params.end() && (*it).has_value)
        out.head_delay = std::chrono::milliseconds(std::min<std::size_t>(number_or((*it).value, 0), 60000));
    return out;
}

// Keeps the same folder order as fixture_answer(), but sees only real files, not sealed texts.
std::optional<fs::path> Fixtures::find(const fs::path& relative) const {
    for (const fs::path* root : {&overlay_, &root_, &packages_}) {
        if (root->empty()) continue;
        fs::path file = *root / relative;
        if (is_file(file)) return file;
        file += ".json";
        if (is_file(file)) return file;
    }
    return std::nullopt;
}

bool Fixtures::has_file(const std::string& relative) const {
    // The name must be a single segment; NAME.json also counts as present, since find() tries that
    // too.
    return safe_segment(relative) && find(relative).has_value();
}

bool RequestLog::open(const fs::path& path) {
    // Append mode keeps earlier lines. The mutex is not taken here, so opening must be finished
    // before other threads write.
    out_.open(path, std::ios::binary | std::ios::app);
    return static_cast<bool>(out_);
}

void RequestLog::write(const Json& line) {
    std::lock_guard lock(mutex_);
    if (!out_.is_open()) return;
    // Invalid UTF-8 is replaced instead of throwing, and line breaks inside strings are escaped,
    // so each record stays on one line.
    out_ << line.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
    out_.flush();
}

}  // namespace plovin::devkit::service
