// The machine's registry of keys and typed values under five roots.
//
// Linux form: one JSON file per root in the registry folder
// (PLOVIN_REGISTRY_DIR, default $XDG_CONFIG_HOME/plovin/registry), rewritten
// atomically on every change. Key paths are backslash-separated; key and
// value names compare case-insensitively and keep the case they were
// created with. The empty value name is the key's default value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plovin::platform {

enum class RegistryRoot { classes_root, current_user, local_machine, users, current_config };

// "HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", ...
std::string_view registry_root_name(RegistryRoot root);
// The root of that exact name (case-sensitive); nothing for any other text.
std::optional<RegistryRoot> registry_root_from_name(std::string_view name);

enum class RegistryType { string, expand_string, multi_string, dword, qword, binary };

struct RegistryValue {
    RegistryType type = RegistryType::string;
    std::string text;                // string, expand_string
    std::vector<std::string> texts;  // multi_string
    std::uint64_t number = 0;        // dword (32 bits), qword
    std::vector<std::uint8_t> bytes; // binary

    static RegistryValue string(std::string s);
    static RegistryValue expand_string(std::string s);
    static RegistryValue multi_string(std::vector<std::string> list);
    static RegistryValue dword(std::uint32_t n);
    static RegistryValue qword(std::uint64_t n);
    static RegistryValue binary(std::vector<std::uint8_t> data);

    bool operator==(const RegistryValue&) const = default;
};

// A value read as text: string and expand string as stored (references not
// expanded), a multi string's texts joined by "\n", trailing NUL characters
// dropped. Nothing for the other types.
std::optional<std::string> registry_value_text(const RegistryValue& value);

// The registry folder in effect.
std::string registry_dir();

// Opens `key` under `root`, creating it and its missing parents. True when
// this call created it, false when it existed. The empty path is the root.
std::expected<bool, std::string> registry_create_key(RegistryRoot root, std::string_view key);

// Succeeds when `key` exists under `root`; never creates it.
std::expected<void, std::string> registry_open_key(RegistryRoot root, std::string_view key);

std::expected<RegistryValue, std::string> registry_get_value(RegistryRoot root, std::string_view key,
                                                             std::string_view name);

// The value read with registry_value_text; fails for a value of another type.
std::expected<std::string, std::string> registry_get_string(RegistryRoot root, std::string_view key,
                                                            std::string_view name);

// Creates or replaces a value of an existing key.
std::expected<void, std::string> registry_set_value(RegistryRoot root, std::string_view key,
                                                    std::string_view name, const RegistryValue& value);

// Deletes a value; fails when the key or the value does not exist.
std::expected<void, std::string> registry_delete_value(RegistryRoot root, std::string_view key,
                                                       std::string_view name);

}  // namespace plovin::platform
