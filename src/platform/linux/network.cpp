#include "platform/network.hpp"
#include "platform/process.hpp"

#include <boost/asio.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>
#include <array>
#include <filesystem>
#include <map>

namespace plovin::platform {

namespace {

// First three address bytes of virtual-machine network adapters.
constexpr std::array<std::array<std::uint8_t, 3>, 9> vm_prefixes{{
    {0x00, 0x03, 0xFF}, {0x00, 0x05, 0x69}, {0x00, 0x0C, 0x29}, {0x00, 0x0F, 0x4B}, {0x00, 0x16, 0x3E},
    {0x00, 0x1C, 0x14}, {0x00, 0x1C, 0x42}, {0x00, 0x50, 0x56}, {0x08, 0x00, 0x27},
}};

// Only ASCII capitals lower-case into the letters of "virtual", so ASCII
// lower-casing decides the test exactly as full Unicode lower-casing would.
bool mentions_virtual(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text.find("virtual") != std::string::npos;
}

bool vm_prefix(const std::vector<std::uint8_t>& address) {
    std::array<std::uint8_t, 3> head{};
    for (std::size_t i = 0; i < head.size() && i < address.size(); ++i) head[i] = address[i];
    return std::find(vm_prefixes.begin(), vm_prefixes.end(), head) != vm_prefixes.end();
}

}  // namespace

std::optional<std::uint16_t> find_free_port() {
    namespace ip = boost::asio::ip;
    boost::asio::io_context io;
    boost::system::error_code ec;
    const auto address = ip::make_address("127.0.0.1", ec);
    if (ec) return std::nullopt;
    ip::tcp::acceptor listener(io);
    const ip::tcp::endpoint wanted(address, 0);
    listener.open(wanted.protocol(), ec);
    if (ec) return std::nullopt;
    listener.bind(wanted, ec);
    if (ec) return std::nullopt;
    const auto local = listener.local_endpoint(ec);
    if (ec) return std::nullopt;
    return local.port();
}

std::vector<NetAdapter> list_net_adapters() {
    struct Entry {
        int index = 0;
        NetAdapter adapter;
    };
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::map<std::string, Entry> by_name;
    std::map<std::string, std::string> first_ip;
    for (auto* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
        const std::string name = a->ifa_name;
        if (a->ifa_addr->sa_family == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            Entry e;
            e.index = ll->sll_ifindex;
            e.adapter.name = name;
            const std::size_t len = std::min<std::size_t>(ll->sll_halen, sizeof ll->sll_addr);
            e.adapter.address.assign(ll->sll_addr, ll->sll_addr + len);
            by_name.emplace(name, std::move(e));
        } else if (a->ifa_addr->sa_family == AF_INET && !first_ip.contains(name)) {
            char text[INET_ADDRSTRLEN] = {};
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) first_ip.emplace(name, text);
        }
    }
    ::freeifaddrs(list);

    std::vector<Entry> entries;
    for (auto& [name, e] : by_name) {
        std::error_code ec;
        const auto device = std::filesystem::canonical(std::filesystem::path("/sys/class/net") / name, ec);
        if (!ec) e.adapter.description = device.string();
        const auto ip = first_ip.find(name);
        e.adapter.first_ip = ip == first_ip.end() ? "0.0.0.0" : ip->second;
        entries.push_back(std::move(e));
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.index < b.index; });
    std::vector<NetAdapter> out;
    for (auto& e : entries) out.push_back(std::move(e.adapter));
    return out;
}

std::string mac_address_of(const std::vector<NetAdapter>& adapters) {
    for (const auto& a : adapters) {
        if (mentions_virtual(a.description)) continue;
        if (vm_prefix(a.address)) continue;
        if (a.first_ip.empty() || a.first_ip == "0.0.0.0") continue;
        static constexpr char digits[] = "0123456789ABCDEF";
        std::string out;
        for (std::size_t i = 0; i < 6; ++i) {
            const std::uint8_t b = i < a.address.size() ? a.address[i] : 0;
            if (i > 0) out.push_back('-');
            out.push_back(digits[b >> 4]);
            out.push_back(digits[b & 0xF]);
        }
        return out;
    }
    return "";
}

std::string get_mac_address() { return mac_address_of(list_net_adapters()); }


namespace {

// One address of /proc/net/tcp{,6}: 32-bit words, each written as 8 hex
// digits of its native value.
std::optional<std::string> proc_address_text(std::string_view hex) {
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    std::array<unsigned char, 16> bytes{};
    const std::size_t words = hex.size() / 8;
    for (std::size_t w = 0; w < words; ++w) {
        std::uint32_t word = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            const char c = hex[w * 8 + i];
            int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
            if (v < 0) return std::nullopt;
            word = (word << 4) | static_cast<std::uint32_t>(v);
        }
        // The kernel prints the word as it lies in memory, read natively.
        std::memcpy(bytes.data() + w * 4, &word, 4);
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (words == 1) {
        if (!inet_ntop(AF_INET, bytes.data(), text, sizeof text)) return std::nullopt;
        return std::string(text);
    }
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(mapped), std::end(mapped), bytes.begin())) {
        if (!inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text)) return std::nullopt;
        return std::string(text);
    }
    if (!inet_ntop(AF_INET6, bytes.data(), text, sizeof text)) return std::nullopt;
    return std::string(text);
}

std::optional<std::pair<std::string, std::uint16_t>> proc_endpoint(std::string_view field) {
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || field.size() - colon - 1 != 4) return std::nullopt;
    auto ip = proc_address_text(field.substr(0, colon));
    if (!ip) return std::nullopt;
    unsigned port = 0;
    for (char c : field.substr(colon + 1)) {
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
        if (v < 0) return std::nullopt;
        port = (port << 4) | static_cast<unsigned>(v);
    }
    return std::pair{*ip, static_cast<std::uint16_t>(port)};
}

}  // namespace

std::optional<TcpSocketEntry> parse_proc_net_tcp_line(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\n') ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
        if (i < line.size() && line[i] == '\n') break;
    }
    // sl local rem st tx:rx tr:when retrnsmt uid ...
    if (fields.size() < 8 || fields[0].empty() || fields[0].back() != ':') return std::nullopt;
    auto local = proc_endpoint(fields[1]);
    auto remote = proc_endpoint(fields[2]);
    if (!local || !remote) return std::nullopt;
    std::uint32_t uid = 0;
    if (fields[7].empty() || fields[7].size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : fields[7]) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xffffffffu) return std::nullopt;
    uid = static_cast<std::uint32_t>(value);
    return TcpSocketEntry{local->first, local->second, remote->first, remote->second, uid};
}

std::optional<std::uint32_t> loopback_peer_uid(const std::string& peer_ip, std::uint16_t peer_port,
                                               std::uint16_t local_port) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        while (std::getline(in, line)) {
            auto entry = parse_proc_net_tcp_line(line);
            if (!entry) continue;
            // The peer's own socket: its local end is the peer address, its
            // remote end our listening port.
            if (entry->local_ip == peer_ip && entry->local_port == peer_port && entry->remote_port == local_port)
                return entry->uid;
        }
    }
    return std::nullopt;
}

bool loopback_peer_is_this_user(const std::string& peer_ip, std::uint16_t peer_port, std::uint16_t local_port) {
    auto uid = loopback_peer_uid(peer_ip, peer_port, local_port);
    return uid && *uid == current_uid();
}

}  // namespace plovin::platform
