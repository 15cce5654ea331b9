// INI documents: our own reader and writer of the program's INI text form,
// and the single-key helpers the rest of the program uses.
//
// Reading: UTF-8 (a leading byte-order mark is skipped by ini_load_file),
// LF or CR LF, "[name]" headers, "key=value" or "key:value" pairs, quoted
// values, backslash escapes, ";" / "#" comments only as a line's first
// character. Writing: CR LF, "key=value", no quoting, no comments.
//
// Lookups and changes use the first section of a name and the first pair of
// a key. Writes to one path are serialised within the process and replace
// the file atomically (temporary file beside it, then rename).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace plovin::tools {

struct IniSection {
    std::optional<std::string> name;  // nullopt: the pairs before the first header
    std::vector<std::pair<std::string, std::string>> pairs;

    const std::string* find(std::string_view key) const;
};

struct IniDocument {
    std::vector<IniSection> sections;

    // First section named `name`, or nullptr.
    const IniSection* section(std::string_view name) const;
    IniSection* section(std::string_view name);
    // Value of `key` in the first section named `section`, or nullptr.
    const std::string* get(std::string_view section, std::string_view key) const;
};

// Parses the text form; the failure names the line.
std::expected<IniDocument, std::string> ini_parse(std::string_view text);
// The written form of the whole document.
std::string ini_format(const IniDocument& doc);

// Loads a file (BOM skipped, must be UTF-8). A missing file is a failure too;
// callers that accept a missing file test it first.
std::expected<IniDocument, std::string> ini_load_file(const std::filesystem::path& path);
// Writes the document atomically; false when the file could not be written.
bool ini_save_file(const IniDocument& doc, const std::filesystem::path& path);

// The value of `key` in `section` of the file at `path`; "" when the file,
// section or key is missing, or the file exists but cannot be loaded.
std::string read_ini_value(std::string_view section, std::string_view key, const std::string& path);
// Sets one key in the file (created when missing). False when the write
// failed or the existing file cannot be loaded (it is then left untouched).
bool write_ini_value(std::string_view section, std::string_view key, std::string_view value,
                     const std::string& path);
// Sets `key` in the first section `section` (appended when missing); later
// pairs of the same key in that section are dropped. Always true.
bool set_ini_value(IniDocument& doc, std::string_view section, std::string_view key, std::string_view value);

}  // namespace plovin::tools
