// Reader of the KeyValues (VDF) text form that Steam writes its library
// list and app manifests in.
//
//   "AppState"
//   {
//       "appid"      "730"      // a comment
//       "StateFlags" "4"
//   }
//
// Keys and texts are quoted (escapes \\ \" \n \t; any other backslash stays
// as written, so "C:\Games" keeps its backslash) or bare words; an object is
// a brace pair of key/value pairs; "//" starts a comment to the end of the
// line. Every object keeps its pairs in order, repeated keys included.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace plovin::tools {

struct VdfEntry;

// A text, or an object of ordered key/value pairs.
struct VdfNode {
    bool is_object = false;
    std::string text;
    std::vector<VdfEntry> entries;

    // The first value under `key` (exact, case-sensitive), or nullptr.
    const VdfNode* find(std::string_view key) const;
    // The first value under `key` when it is a text, or nullptr.
    const std::string* find_text(std::string_view key) const;
    // The first value under `key` when it is an object, or nullptr.
    const VdfNode* find_object(std::string_view key) const;
};

struct VdfEntry {
    std::string key;
    VdfNode value;
};

struct VdfLimits {
    std::size_t max_bytes = 16 * 1024 * 1024;
    std::size_t max_depth = 64;
};

// The document's top-level pairs as one object. Fails with a text naming the
// fault and its byte offset (unterminated text, unbalanced brace, key
// without value, too deep, too large).
std::expected<VdfNode, std::string> vdf_parse(std::string_view text, VdfLimits limits = {});

}  // namespace plovin::tools
