// The stand-in product service's answers: files from a fixture folder.
//
//   GET /                 -> DIR/pages/index.html (the demo page host)
//   GET /a/b              -> DIR/a/b, else DIR/a/b.json
//   anything else         -> 404 with a JSON body
//
// An overlay folder, when given, is looked in first, so a test can offer
// its own answers and files over the shared fixtures; the package folder
// (packages the build makes, such as plugins/xgq/xgq_core.zip) last.
//
//   GET /anon/cms/getModDataByModId?modId=K -> the file for
//                                              /anon/cms/getModDataByModId/K
//
// Text files (html, js, css, json, txt, no extension) have "{{PORT}}"
// replaced by the service's own port and "{{MD5:a/b}}" by the MD5 (lower-case
// hex) of the file the service serves as /a/b ("missing" when there is none). The query keys standin_piece_bytes=B
// and standin_pause_ms=M send a 200 answer's body in pieces of B bytes with
// M ms between them (the head, Content-Length included, goes out first);
// standin_chunked=1 sends the body chunked, without a Content-Length;
// standin_hold=NAME holds the body after the head until a file NAME exists
// (looked up as files are, overlay first; at most 120 s), so a test can
// let a download go on once it is ready to watch it; standin_head_ms=M waits
// M ms (at most 60 s) before the head. Files are read on every request, so a
// test may change them while the service runs. Path segments "." and "..",
// empty segments and segments holding a slash or backslash never reach the
// file system.
//
// Enciphered texts (title list, game details): see catalogue.hpp.
#pragma once

#include "devkit/service/catalogue.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace plovin::devkit::service {

using Json = nlohmann::ordered_json;

struct Answer {
    unsigned status = 200;
    std::string content_type;
    std::string body;
    std::size_t piece_bytes = 0;  // 0: the body at once
    std::chrono::milliseconds pause{0};
    bool chunked = false;  // no Content-Length
    std::string hold = {};  // the body waits for this file (relative path); empty: no wait
    std::chrono::milliseconds head_delay{0};  // before the head
};

class Fixtures {
public:
    Fixtures(std::filesystem::path root, std::uint16_t port, std::filesystem::path overlay = {},
             std::filesystem::path packages = {});

    // The answer to `method` on `target` (origin form: path and query).
    // Strict (PLOVIN_STANDIN_MODE not "full"): JSON answers hold only what
    // the program may count on; the members the real service may add
    // ("code", "msg", "path", a record's "modId") are left out.
    Answer answer(std::string_view method, std::string_view target) const;

    // Whether the file `relative` (a hold's name) is there now.
    bool has_file(const std::string& relative) const;

private:
    Answer fixture_answer(std::string_view method, std::string_view target) const;

    // The file for a relative path: overlay, fixtures, packages in turn.
    std::optional<std::filesystem::path> find(const std::filesystem::path& relative) const;

    std::filesystem::path root_;
    std::filesystem::path overlay_;
    std::filesystem::path packages_;
    std::uint16_t port_;
    SealedTexts sealed_;
    bool strict_;
};

// One JSON line per request, flushed at once so readers see it.
class RequestLog {
public:
    bool open(const std::filesystem::path& path);
    void write(const Json& line);

private:
    std::mutex mutex_;
    std::ofstream out_;
};

}  // namespace plovin::devkit::service
