// Service addresses, the client version and service answers.
#pragma once

#include "tools/record.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace plovin::tools {

// The five service hosts in use.
struct ServerHostMap {
    std::string web_host;
    std::string api_host;
    std::string page_host;
    std::string msgpipe_host;
    std::string paysuccess_host;

    static constexpr std::string_view record_name = "ServerHostMap";
    static constexpr auto record_fields() {
        return std::tuple{field("web_host", &ServerHostMap::web_host), field("api_host", &ServerHostMap::api_host),
                          field("page_host", &ServerHostMap::page_host),
                          field("msgpipe_host", &ServerHostMap::msgpipe_host),
                          field("paysuccess_host", &ServerHostMap::paysuccess_host)};
    }
    bool operator==(const ServerHostMap&) const = default;
};

// The remote backup host file: candidate hosts per service, in order.
struct RemoteBakHostMap {
    std::vector<std::string> webapi;
    std::vector<std::string> clientpage;
    std::vector<std::string> api;
    std::vector<std::string> msgpipe;
    std::vector<std::string> paysuccess;

    static constexpr std::string_view record_name = "RemoteBakHostMap";
    static constexpr auto record_fields() {
        return std::tuple{field("webapi", &RemoteBakHostMap::webapi), field("clientpage", &RemoteBakHostMap::clientpage),
                          field("api", &RemoteBakHostMap::api), field("msgpipe", &RemoteBakHostMap::msgpipe),
                          field("paysuccess", &RemoteBakHostMap::paysuccess)};
    }
    bool operator==(const RemoteBakHostMap&) const = default;
};

struct ClientVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;

    static constexpr std::string_view record_name = "ClientVersion";
    static constexpr auto record_fields() {
        return std::tuple{field("major", &ClientVersion::major), field("minor", &ClientVersion::minor),
                          field("patch", &ClientVersion::patch)};
    }
    bool operator==(const ClientVersion&) const = default;
};

// "1.{major}.{minor}.{patch}", the form the version is shown in everywhere.
std::string client_version_text(const ClientVersion& v);

// Four parts separated by "."; parts two to four are unsigned decimal
// numbers and become major, minor and patch (the first is not looked at).
// Fails with "长度不正确".
std::expected<ClientVersion, std::string> parse_client_version(std::string_view text);

struct UpdateConfig {
    bool force_update = false;
    std::string url;
    std::string md5;
    bool need_update = false;
    std::string update_file_name;
    std::string update_full_path;

    static constexpr std::string_view record_name = "UpdateConfig";
    static constexpr auto record_fields() {
        return std::tuple{field("force_update", &UpdateConfig::force_update), field("url", &UpdateConfig::url),
                          field("md5", &UpdateConfig::md5), field("need_update", &UpdateConfig::need_update),
                          field("update_file_name", &UpdateConfig::update_file_name),
                          field("update_full_path", &UpdateConfig::update_full_path)};
    }
    bool operator==(const UpdateConfig&) const = default;
};

struct TitleListInfo {
    std::string url;
    std::string version;

    static constexpr std::string_view record_name = "TitleListInfo";
    static constexpr auto record_fields() {
        return std::tuple{field("url", &TitleListInfo::url), field("version", &TitleListInfo::version)};
    }
    bool operator==(const TitleListInfo&) const = default;
};

// One line of compact JSON, "url" first: the cache file's text.
std::string title_list_info_text(const TitleListInfo& info);

// Download information of a plugin package (no JSON form; debug form only).
struct CoreInfo {
    std::vector<std::string> download_url_list;
    std::string md5;

    static constexpr std::string_view record_name = "CoreInfo";
    static constexpr auto record_fields() {
        return std::tuple{field("download_url_list", &CoreInfo::download_url_list), field("md5", &CoreInfo::md5)};
    }
    bool operator==(const CoreInfo&) const = default;
};

}  // namespace plovin::tools
