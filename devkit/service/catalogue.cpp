/*
 * Enciphers fixture files once, in the constructor, and builds the JSON replies for the game
 * detail request. The constructor walks the folders and fills a two-level map, keyed by folder and
 * then by relative path; find only looks things up there, so files changed later go unnoticed. The
 * free functions keep no state: one vets a query value, the others build the success and not-found
 * replies.
 */
#include "devkit/service/catalogue.hpp"

#include "tools/crypto.hpp"

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

namespace plovin::devkit::service {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// With an empty pass phrase the map stays empty and find returns null for every path. A file that
// fails to encipher is reported and skipped; the rest still load.
SealedTexts::SealedTexts(const std::vector<fs::path>& roots, const std::string& passphrase) {
    if (passphrase.empty()) return;
    for (const auto& root : roots) {
        if (root.empty()) continue;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!it->is_regular_file() || !name.ends_with(plain_suffix) || name.size() == plain_suffix.size()) continue;
            std::ifstream in(it->path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            auto sealed = tools::encrypt_server_text(text.str(), passphrase);
            if (!sealed) {
                std::cerr << "plovin_service: " << it->path() << " not enciphered: " << sealed.error() << "\n";
                continue;
            }
            // DIR/a/b.plain is stored under DIR, then a/b.
            fs::path relative = it->path().lexically_relative(root);
            relative.replace_filename(name.substr(0, name.size() - plain_suffix.size()));
            texts_[root][relative] = std::move(*sealed);
        }
    }
}

// `root` must compare equal to a path given to the constructor. The pointer is into the map, so it
// must not outlive this object.
const std::string* SealedTexts::find(const fs::path& root, const fs::path& relative) const {
    auto folder = texts_.find(root);
    if (folder == texts_.end()) return nullptr;
    auto text = folder->second.find(relative);
    return text == folder->second.end() ? nullptr : &text->second;
}

std::optional<std::string> detail_game_id(std::string_view value) {
    std::int32_t id = 0;
    const char* end = value.data() + value.size();
    auto [at, ec] = std::from_chars(value.data(), end, id);
    // Leaves one spelling per number: 0, 7 and -5 pass, while 007, -0, -05, +5, 12a and 2147483648
    // do not.
    if (value.empty() || ec != std::errc() || at != end || value.starts_with("-0") ||
        (value.size() > 1 && value.starts_with('0')))
        return std::nullopt;
    return std::string(value);
}

std::string detail_reply(const std::string& sealed) {
    std::string lines;
    // 100 characters give lines of 76 and 24, with no newline after the last.
    for (std::size_t at = 0; at < sealed.size(); at += 76) {
        if (at > 0) lines += '\n';
        lines += sealed.substr(at, 76);
    }
    return Json{{"success", true}, {"code", 200}, {"msg", "成功"}, {"result", lines}}.dump();
}

std::string detail_missing_reply() {
    return Json{{"success", false}, {"code", 404}, {"msg", "游戏不存在"}, {"result", nullptr}}.dump();
}

}  // namespace plovin::devkit::service
