/*
 * Keeps a Windows-style registry in JSON files, one per root, in the folder that registry_dir
 * names. A key is an object with a "values" and a "keys" object, and subkeys nest inside "keys".
 * Each operation loads and checks the whole file, walks to the key and, for a change, writes the
 * whole file back; nothing is cached between calls. One mutex covers that span, but only within
 * this process. Value operations go through with_key and need an existing key, so
 * registry_create_key has to run before a value is set below a new path.
 */
#include "platform/registry.hpp"
#include "platform/settings.hpp"

#include "platform/file_write.hpp"
#include "platform/known_folders.hpp"

#include "platform/utf8.hpp"
#include "json/json.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace plovin::platform {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Indexed by the number of a RegistryRoot, so the order must follow that enum. The names are also
// the file names of the hives: changing one would cut the root off from its stored data.
constexpr std::string_view root_names[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                           "HKEY_USERS", "HKEY_CURRENT_CONFIG"};

struct TypeName {
    RegistryType type;
    std::string_view name;
};
// These names are written into the files, and the lookups in both directions read this table.
constexpr TypeName type_names[] = {
    {RegistryType::string, "REG_SZ"},       {RegistryType::expand_string, "REG_EXPAND_SZ"},
    {RegistryType::multi_string, "REG_MULTI_SZ"}, {RegistryType::dword, "REG_DWORD"},
    {RegistryType::qword, "REG_QWORD"},     {RegistryType::binary, "REG_BINARY"},
};

// Every change is a read-modify-write of one file; one at a time.
std::mutex registry_mutex;

// ---- names ---------------------------------------------------------------

bool valid_utf8(std::string_view s) { return is_valid_utf8(s); }

// The characters of a UTF-8 text.
std::size_t characters(std::string_view s) {
    // Continuation bytes (10xxxxxx) are not counted: the two bytes C3 A9 of an accented letter
    // make one character.
    return static_cast<std::size_t>(std::ranges::count_if(s, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// As on Windows: a key name holds up to 255 characters, a value name up to 16,383.
constexpr std::size_t kKeyNameMax = 255;
constexpr std::size_t kValueNameMax = 16383;

// Applied when a value is stored; reading and deleting check just the UTF-8.
bool value_name_ok(std::string_view name) { return valid_utf8(name) && characters(name) <= kValueNameMax; }

// Names compare as upper-cased code points, the way the Windows registry does.
std::u32string fold(std::string_view name) {
    // Made once and kept for the whole run. The fixed C.UTF-8 locale keeps name matching
    // independent of the user's locale; if the system lacks it, only a to z are folded.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    auto cps = decode_utf8_lossy(name);
    for (auto& cp : cps) {
        if (utf8 != static_cast<locale_t>(nullptr)) {
            cp = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8));
        } else if (cp >= U'a' && cp <= U'z') {
            cp = cp - U'a' + U'A';
        }
    }
    return cps;
}

// The entry of `object` whose name equals `name` case-insensitively.
Json::iterator find_name(Json& object, std::string_view name) {
    // The scan is linear and the first match wins. Comparing folded copies leaves the stored
    // spelling alone.
    const auto wanted = fold(name);
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (fold(it.key()) == wanted) return it;
    }
    return object.end();
}

// Splits at backslashes: Software\App gives two parts. A leading, trailing or doubled backslash
// makes an empty part and is refused. An empty key gives no parts and means the root itself.
std::expected<std::vector<std::string>, std::string> split_key(std::string_view key) {
    std::vector<std::string> parts;
    if (key.empty()) return parts;
    std::size_t start = 0;
    for (;;) {
        const auto end = key.find('\\', start);
        auto part = key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty()) return std::unexpected("invalid registry key path: " + std::string(key));
        if (!valid_utf8(part)) return std::unexpected(std::string("registry key path is not UTF-8"));
        if (characters(part) > kKeyNameMax) return std::unexpected(std::string("registry key name too long"));
        parts.emplace_back(part);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

// ---- the JSON form -------------------------------------------------------

Json empty_key() { return Json{{"values", Json::object()}, {"keys", Json::object()}}; }

std::optional<RegistryType> type_from_name(std::string_view name) {
    for (const auto& t : type_names)
        if (t.name == name) return t.type;
    return std::nullopt;
}

std::string_view type_name(RegistryType type) {
    for (const auto& t : type_names)
        if (t.type == type) return t.name;
    return "REG_SZ";
}

// Two lowercase digits per byte, high half first: 165 becomes "a5".
std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

// Reverses to_hex but takes either letter case. An odd length or a character that is no hex digit
// rejects the whole text.
std::optional<std::vector<std::uint8_t>> from_hex(const std::string& text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

Json value_to_json(const RegistryValue& v) {
    Json data;
    switch (v.type) {
        case RegistryType::string:
        case RegistryType::expand_string: data = v.text; break;
        case RegistryType::multi_string: data = v.texts; break;
        // Cut to 32 bits so that value_from_json accepts the number again on the next load.
        case RegistryType::dword: data = static_cast<std::uint32_t>(v.number); break;
        case RegistryType::qword: data = v.number; break;
        case RegistryType::binary: data = to_hex(v.bytes); break;
    }
    return Json{{"type", type_name(v.type)}, {"data", std::move(data)}};
}

// Returns nothing when type and data do not fit together, which makes well_formed reject the file.
std::optional<RegistryValue> value_from_json(const Json& j) {
    // The contains checks come first: on a const object, operator[] with a missing name is
    // undefined behaviour.
    if (!j.is_object() || !j.contains("type") || !j.contains("data") || !j["type"].is_string()) return std::nullopt;
    const auto type = type_from_name(j["type"].get<std::string>());
    if (!type) return std::nullopt;
    const auto& data = j["data"];
    switch (*type) {
        case RegistryType::string:
        case RegistryType::expand_string: {
            if (!data.is_string()) return std::nullopt;
            auto v = RegistryValue::string(data.get<std::string>());
            v.type = *type;
            return v;
        }
        case RegistryType::multi_string: {
            if (!data.is_array()) return std::nullopt;
            std::vector<std::string> texts;
            for (const auto& t : data) {
                if (!t.is_string()) return std::nullopt;
                texts.push_back(t.get<std::string>());
            }
            return RegistryValue::multi_string(std::move(texts));
        }
        case RegistryType::dword:
            // Negative and fractional numbers are not unsigned and fail here, as does 4294967296,
            // one above the largest dword.
            if (!data.is_number_unsigned() || data.get<std::uint64_t>() > 0xFFFFFFFFull) return std::nullopt;
            return RegistryValue::dword(static_cast<std::uint32_t>(data.get<std::uint64_t>()));
        case RegistryType::qword:
            if (!data.is_number_unsigned()) return std::nullopt;
            return RegistryValue::qword(data.get<std::uint64_t>());
        case RegistryType::binary: {
            if (!data.is_string()) return std::nullopt;
            auto bytes = from_hex(data.get<std::string>());
            if (!bytes) return std::nullopt;
            return RegistryValue::binary(std::move(*bytes));
        }
    }
    return std::nullopt;
}

// One bad value or subkey at any depth rejects the whole hive. In return, walk, with_key and
// registry_get_value can index "values" and "keys" and convert values without checks of their own.
// Additional members are ignored.
bool well_formed(const Json& key) {
    if (!key.is_object()) return false;
    for (const char* part : {"values", "keys"}) {
        if (!key.contains(part) || !key[part].is_object()) return false;
    }
    for (const auto& [name, value] : key["values"].items())
        if (!value_from_json(value)) return false;
    for (const auto& [name, sub] : key["keys"].items())
        if (!well_formed(sub)) return false;
    return true;
}

// Both text members are checked whatever the type is. Invalid UTF-8 would otherwise surface only
// when store_hive fails to write it.
bool text_ok(const RegistryValue& v) {
    if (!valid_utf8(v.text)) return false;
    for (const auto& t : v.texts)
        if (!valid_utf8(t)) return false;
    return true;
}

// ---- files ---------------------------------------------------------------

fs::path hive_path(RegistryRoot root) {
    return fs::path(registry_dir()) / (std::string(registry_root_name(root)) + ".json");
}

std::expected<Json, std::string> load_hive(RegistryRoot root) {
    const auto path = hive_path(root);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A root never written to counts as an empty key. Other failures must not, or the next
        // change would replace an existing but unreadable file with a nearly empty one.
        if (errno == ENOENT) return empty_key();
        return std::unexpected("registry file cannot be read: " + path.string() + ": " + std::strerror(errno));
    }
    std::string text;
    char buf[65536];
    // Holds the read error past close, which may change errno; a partly read text is then
    // discarded.
    int err = 0;
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (err != 0) return std::unexpected("registry file cannot be read: " + path.string() + ": " + std::strerror(err));
    auto hive = json::parse_json(text, "registry file");
    if (!hive || !well_formed(*hive)) return std::unexpected("registry file is damaged: " + path.string());
    return std::move(*hive);
}

std::expected<void, std::string> store_hive(RegistryRoot root, const Json& hive) {
    const auto path = hive_path(root);
    std::string text;
    try {
        // dump throws on invalid UTF-8. One tab indents each level.
        text = hive.dump(1, '\t');
    } catch (const std::exception& e) {
        return std::unexpected(std::string("registry data cannot be written: ") + e.what());
    }
    text.push_back('\n');
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected("registry folder cannot be created: " + path.parent_path().string() + ": " + ec.message());

    if (auto written = platform::write_file_atomically(path, text, 0600); !written)
        return std::unexpected("registry file cannot be written: " + written.error());
    return {};
}

// The key node at `parts`, or null when some component is missing.
Json* walk(Json& hive, const std::vector<std::string>& parts) {
    // The result points into hive, so it holds only while hive lives and the objects on the path
    // gain or lose no members. With no parts it is hive itself.
    Json* node = &hive;
    for (const auto& part : parts) {
        auto& keys = (*node)["keys"];
        auto it = find_name(keys, part);
        if (it == keys.end()) return nullptr;
        node = &it.value();
    }
    return node;
}

std::string key_not_found(std::string_view key) { return "registry key not found: " + std::string(key); }
std::string value_not_found(std::string_view name) { return "registry value not found: " + std::string(name); }

// Loads the hive of `root` under the registry lock and runs `body` on it
// with the "values" object of the existing key `key`. `texts_ok` is the
// caller's UTF-8 check of its names and data, reported after the key path's.
template <class Body>
auto with_key(RegistryRoot root, std::string_view key, bool texts_ok, Body body)
    -> decltype(body(std::declval<Json&>(), std::declval<Json&>())) {
    // Checks that need no file come first, outside the lock.
    auto parts = split_key(key);
    if (!parts) return std::unexpected(parts.error());
    if (!texts_ok) return std::unexpected(std::string("registry texts must be UTF-8 and names within their length"));
    // Held until body has returned, so load, change and store form one step. The mutex is not
    // recursive: body must not call a registry function that locks it again.
    std::lock_guard lock(registry_mutex);
    auto hive = load_hive(root);
    if (!hive) return std::unexpected(hive.error());
    Json* node = walk(*hive, *parts);
    if (!node) return std::unexpected(key_not_found(key));
    // body gets the values to work on and the whole hive to pass to store_hive. Both end with this
    // call, so its result must not refer to them.
    return body(*hive, (*node)["values"]);
}

}  // namespace

// ---- public --------------------------------------------------------------

RegistryValue RegistryValue::string(std::string s) {
    // Fills only the member that belongs to the type; value_to_json reads no other.
    RegistryValue v;
    v.type = RegistryType::string;
    v.text = std::move(s);
    return v;
}

RegistryValue RegistryValue::expand_string(std::string s) {
    auto v = string(std::move(s));
    v.type = RegistryType::expand_string;
    return v;
}

RegistryValue RegistryValue::multi_string(std::vector<std::string> list) {
    RegistryValue v;
    v.type = RegistryType::multi_string;
    v.texts = std::move(list);
    return v;
}

RegistryValue RegistryValue::dword(std::uint32_t n) {
    RegistryValue v;
    v.type = RegistryType::dword;
    v.number = n;
    return v;
}

RegistryValue RegistryValue::qword(std::uint64_t n) {
    RegistryValue v;
    v.type = RegistryType::qword;
    v.number = n;
    return v;
}

RegistryValue RegistryValue::binary(std::vector<std::uint8_t> data) {
    RegistryValue v;
    v.type = RegistryType::binary;
    v.bytes = std::move(data);
    return v;
}

std::string_view registry_root_name(RegistryRoot root) { return root_names[static_cast<int>(root)]; }

// Exact and case-sensitive; short forms such as HKCU are not known. The index found becomes the
// enumerator, the reverse of registry_root_name.
std::optional<RegistryRoot> registry_root_from_name(std::string_view name) {
    for (int i = 0; i < 5; ++i)
        if (root_names[i] == name) return static_cast<RegistryRoot>(i);
    return std::nullopt;
}

// The strings of a list are joined by newlines, so {"a", "b"} gives a, newline, b. Trailing NULs
// are dropped afterwards. Numbers and binary data give nothing.
std::optional<std::string> registry_value_text(const RegistryValue& value) {
    std::string text;
    switch (value.type) {
        case RegistryType::string:
        case RegistryType::expand_string: text = value.text; break;
        case RegistryType::multi_string:
            for (std::size_t i = 0; i < value.texts.size(); ++i) {
                if (i > 0) text.push_back('\n');
                text += value.texts[i];
            }
            break;
        default: return std::nullopt;
    }
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

std::string registry_dir() {
    // A non-empty setting is used as it stands; the plovin/registry tail is added only to the
    // configuration folder.
    if (auto dir = setting("PLOVIN_REGISTRY_DIR"); !dir.empty()) return dir;
    return config_home().value_or("/.config") + "/plovin/registry";
}

// Creates each missing part of the path. Existing parts match in any letter case and keep their
// spelling: with Software stored, SOFTWARE\App adds only App below it. Returns true if something
// was added; if nothing was, the file is not written.
std::expected<bool, std::string> registry_create_key(RegistryRoot root, std::string_view key) {
    auto parts = split_key(key);
    if (!parts) return std::unexpected(parts.error());
    std::lock_guard lock(registry_mutex);
    auto hive = load_hive(root);
    if (!hive) return std::unexpected(hive.error());
    Json* node = &*hive;
    bool created = false;
    for (const auto& part : *parts) {
        auto& keys = (*node)["keys"];
        auto it = find_name(keys, part);
        if (it == keys.end()) {
            keys[part] = empty_key();
            // Looked up after the insertion, since ordered_json keeps its members in a vector and
            // adding one may move the others.
            node = &keys[part];
            created = true;
        } else {
            node = &it.value();
        }
    }
    if (!created) return false;
    auto stored = store_hive(root, *hive);
    if (!stored) return std::unexpected(stored.error());
    return true;
}

std::expected<void, std::string> registry_open_key(RegistryRoot root, std::string_view key) {
    // with_key already fails for a missing key, so the body has nothing left to do.
    return with_key(root, key, true, [](Json&, Json&) { return std::expected<void, std::string>{}; });
}

std::expected<RegistryValue, std::string> registry_get_value(RegistryRoot root, std::string_view key,
                                                             std::string_view name) {
    return with_key(root, key, valid_utf8(name), [&](Json&, Json& values) -> std::expected<RegistryValue, std::string> {
        auto it = find_name(values, name);
        if (it == values.end()) return std::unexpected(value_not_found(name));
        return *value_from_json(it.value());  // checked when the file was loaded
    });
}

std::expected<std::string, std::string> registry_get_string(RegistryRoot root, std::string_view key,
                                                            std::string_view name) {
    // The lock is free again after this call; the conversion works on a copy.
    auto value = registry_get_value(root, key, name);
    if (!value) return std::unexpected(value.error());
    auto text = registry_value_text(*value);
    if (!text) return std::unexpected("registry value is not text: " + std::string(name));
    return *text;
}

std::expected<void, std::string> registry_set_value(RegistryRoot root, std::string_view key,
                                                    std::string_view name, const RegistryValue& value) {
    // The key must exist already, as no part of its path is created here.
    return with_key(root, key, value_name_ok(name) && text_ok(value), [&](Json& hive, Json& values) {
        auto it = find_name(values, name);
        if (it == values.end()) {
            values[std::string(name)] = value_to_json(value);
        } else {
            // Replaces type and data in place; the name keeps the spelling under which it was
            // first stored.
            it.value() = value_to_json(value);
        }
        // Until this succeeds the change exists only in the loaded copy, which is discarded on
        // return.
        return store_hive(root, hive);
    });
}

std::expected<void, std::string> registry_delete_value(RegistryRoot root, std::string_view key,
                                                       std::string_view name) {
    return with_key(root, key, valid_utf8(name), [&](Json& hive, Json& values) -> std::expected<void, std::string> {
        auto it = find_name(values, name);
        // A missing value is an error and leaves the file untouched.
        if (it == values.end()) return std::unexpected(value_not_found(name));
        values.erase(it);
        return store_hive(root, hive);
    });
}

}  // namespace plovin::platform
