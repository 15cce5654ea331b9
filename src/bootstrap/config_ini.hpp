// Loading of config.ini at start-up: the configuration values, the service
// hosts and the MAC address go into the configuration store, and the file
// is written back.
#pragma once

#include "runtime/runtime.hpp"
#include "services/host/host.hpp"
#include "tools/ini.hpp"
#include "tools/service_records.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace plovin::bootstrap {

// The program's own version.
inline constexpr tools::ClientVersion app_version{0, 0, 559};

struct TextFile {
    std::string text;     // UTF-8
    bool readable = true;  // false when the file existed but could not be read
    bool lossless = true;  // false when malformed bytes were replaced by U+FFFD
    std::string failure;   // why it could not be read
};

// The whole file as UTF-8: a UTF-8 byte-order mark is dropped, UTF-16 LE/BE
// with a mark is converted, every malformed sequence becomes U+FFFD. A file
// that cannot be read, or is not a regular file (a folder, FIFO, device),
// gives the empty text; nothing waits on a FIFO or device.
TextFile read_text_file(const std::filesystem::path& path);

// Getters over [static]; the two that write back set their result into the document.
std::string get_channel(tools::IniDocument& doc);
std::string get_setup_name(const tools::IniDocument& doc);
std::string get_published_state(const tools::IniDocument& doc);
std::string get_update_product_name(tools::IniDocument& doc);
tools::ClientVersion get_client_version(const tools::IniDocument& doc);

// The five [static] hosts; host selection runs when any of them is empty.
runtime::Async<std::expected<tools::ServerHostMap, std::string>> read_server_host_map(
    const tools::IniDocument& doc, services::host::HostSelectionConfig hosts);

// Reads config.ini from the config folder, fills the configuration store
// and rewrites the file. Fails with the host selection's failure text.
runtime::Async<std::expected<void, std::string>> config_ini_load(services::host::HostSelectionConfig hosts);

}  // namespace plovin::bootstrap
