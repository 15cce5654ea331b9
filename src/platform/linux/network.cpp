/*
 * Answers questions about this machine's network: a free loopback port, the adapters with one MAC
 * address chosen from them, and the user who owns the other end of a local TCP connection. The MAC
 * address comes from filtering the adapter list, whose order decides which one wins. The owner
 * query asks the kernel over netlink for one exact connection, and reads the /proc tables line by
 * line when that brings no clear answer. The functions share no state apart from constant tables,
 * and failures come back as empty results.
 */
#include "platform/network.hpp"
#include "platform/process.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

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

// A shorter address is compared as if padded with zeros. An empty one becomes 00 00 00, which is
// not in the table, so it does not count as virtual.
bool vm_prefix(const std::vector<std::uint8_t>& address) {
    std::array<std::uint8_t, 3> head{};
    for (std::size_t i = 0; i < head.size() && i < address.size(); ++i) head[i] = address[i];
    return std::find(vm_prefixes.begin(), vm_prefixes.end(), head) != vm_prefixes.end();
}

}  // namespace

// Plain socket calls: nothing here may throw, not even with no descriptor left.
std::optional<std::uint16_t> find_free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick an unused port; getsockname then overwrites this same structure
    // with the number it chose.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    if (!bound) return std::nullopt;
    // The socket is closed by now, so the number is not reserved for the caller.
    return ntohs(address.sin_port);
}

// getifaddrs returns one entry per address, so an interface appears several times under one name.
// The packet entries give index and hardware address, the IPv4 entries give the IP, and the two
// maps are joined by name afterwards. An interface without a packet entry is left out.
std::vector<NetAdapter> list_net_adapters() {
    struct Entry {
        int index = 0;
        NetAdapter adapter;
    };
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::map<std::string, Entry> by_name;
    // Holds the first IPv4 address reported for each name; further ones are skipped by the
    // contains test below.
    std::map<std::string, std::string> first_ip;
    for (auto* a = list; a != nullptr; a = a->ifa_next) {
        // ifa_addr is null for an interface that has no address, so it must be tested before the
        // family is read.
        if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
        const std::string name = a->ifa_name;
        if (a->ifa_addr->sa_family == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            Entry e;
            e.index = ll->sll_ifindex;
            e.adapter.name = name;
            // sll_addr has room for 8 bytes, while some link types report a greater length; the
            // cut keeps the copy inside the array.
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
        // The entry in /sys/class/net is a link to the device. Software interfaces such as lo
        // resolve to a path below /sys/devices/virtual, and that word is what mentions_virtual
        // looks for later.
        const auto device = std::filesystem::canonical(std::filesystem::path("/sys/class/net") / name, ec);
        if (!ec) e.adapter.description = device.string();
        const auto ip = first_ip.find(name);
        // This text stands for "no IPv4 address", and mac_address_of skips adapters that carry it.
        e.adapter.first_ip = ip == first_ip.end() ? "0.0.0.0" : ip->second;
        entries.push_back(std::move(e));
    }
    // The map is ordered by name; sorting by kernel index makes the lowest suitable index win in
    // mac_address_of.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.index < b.index; });
    std::vector<NetAdapter> out;
    for (auto& e : entries) out.push_back(std::move(e.adapter));
    return out;
}

// Takes the first adapter that is not virtual by path or address prefix and has an IPv4 address.
// Returns an empty string when none passes.
std::string mac_address_of(const std::vector<NetAdapter>& adapters) {
    for (const auto& a : adapters) {
        if (mentions_virtual(a.description)) continue;
        if (vm_prefix(a.address)) continue;
        if (a.first_ip.empty() || a.first_ip == "0.0.0.0") continue;
        static constexpr char digits[] = "0123456789ABCDEF";
        std::string out;
        for (std::size_t i = 0; i < 6; ++i) {
            // The result has six pairs whatever the address length: a longer address is cut, a
            // shorter one padded. The bytes 02 1A alone give 02-1A-00-00-00-00.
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
    // 8 digits are one IPv4 word, 32 digits the four words of an IPv6 address.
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
    // An IPv4 connection on an IPv6 socket is listed as ::ffff:a.b.c.d. It is returned as plain
    // a.b.c.d, so that it compares equal to an IPv4 peer's text.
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

// A decimal number up to `max`.
std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t max) {
    // The largest 64-bit value has 20 digits, so longer text cannot fit.
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so value cannot wrap. With max 255 and value 25, digit 5
        // passes since 250 / 10 is 25, and digit 6 fails since 249 / 10 is 24. This needs max to
        // be at least 9, which both callers' limits are.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

// Splits the line at blanks and reads fields by position. The table's heading is refused like any
// malformed line, because its first field does not end in a colon.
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
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    if (fields.size() < 8 || fields[0].empty() || fields[0].back() != ':') return std::nullopt;
    auto local = proc_endpoint(fields[1]);
    auto remote = proc_endpoint(fields[2]);
    if (!local || !remote) return std::nullopt;
    auto uid = decimal(fields[7], 0xffffffffu);
    if (!uid) return std::nullopt;
    // A line with fewer than ten fields keeps inode 0, which proc_peer_uid reads as "no owner"; an
    // inode that is present but unreadable rejects the line.
    std::uint64_t inode = 0;
    if (fields.size() >= 10) {
        auto read = decimal(fields[9], ~std::uint64_t{0});
        if (!read) return std::nullopt;
        inode = *read;
    }
    return TcpSocketEntry{local->first, local->second, remote->first, remote->second, static_cast<std::uint32_t>(*uid),
                          inode};
}

namespace {

// The peer's own socket in /proc/net/tcp or tcp6: its local end is the
// peer's address, its remote end ours. Reads the whole table.
std::optional<std::uint32_t> proc_peer_uid(const TcpPeer& peer) {
    // Both tables are searched, since an IPv4 connection is listed in tcp6 when its socket is an
    // IPv6 one.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        while (std::getline(in, line)) {
            auto entry = parse_proc_net_tcp_line(line);
            if (!entry) continue;
            // The first match ends the search. With inode 0, as in TIME_WAIT, no process holds the
            // socket and the printed uid 0 does not mean root, so no owner is returned.
            if (entry->local_ip == peer.ip && entry->local_port == peer.port && entry->remote_ip == peer.local_ip &&
                entry->remote_port == peer.local_port)
                return entry->inode != 0 ? std::optional(entry->uid) : std::nullopt;
        }
    }
    return std::nullopt;
}

// "absent" means the kernel answered that there is no such owned socket; "unavailable" means it
// gave no usable answer, so another source has to decide.
enum class Lookup { found, absent, unavailable };

struct Address {
    int family = AF_INET;
    unsigned char bytes[16] = {};
};

std::optional<Address> binary_address(const std::string& text) {
    Address a;
    if (inet_pton(AF_INET, text.c_str(), a.bytes) == 1) return a;
    a.family = AF_INET6;
    if (inet_pton(AF_INET6, text.c_str(), a.bytes) == 1) return a;
    return std::nullopt;
}

// One exact look-up in the kernel's socket table (sock_diag): the socket
// whose own end is `local` and whose other end is `remote`.
std::pair<Lookup, std::uint32_t> diag_lookup(const Address& local, std::uint16_t local_port, const Address& remote,
                                             std::uint16_t remote_port) {
    // Closes the netlink socket on whichever return path is taken.
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (nl.fd < 0) return {Lookup::unavailable, 0};
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, no dump
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<std::uint8_t>(local.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = htons(local_port);
    message.request.id.idiag_dport = htons(remote_port);
    // For IPv4 only the first 4 of the 16 bytes are filled; the rest stay zero from the
    // initialisation of message.
    const std::size_t length = local.family == AF_INET ? 4 : 16;
    std::memcpy(message.request.id.idiag_src, local.bytes, length);
    std::memcpy(message.request.id.idiag_dst, remote.bytes, length);
    // No cookie is known for the wanted socket, so the kernel is told to match by addresses and
    // ports alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // The port id stays 0, which addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
        return {Lookup::unavailable, 0};
    // The headers are read in place from this buffer, so it needs their alignment.
    alignas(nlmsghdr) char answer[8192];
    ssize_t n = 0;
    do {
        n = ::recv(nl.fd, answer, sizeof answer, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return {Lookup::unavailable, 0};
    auto* header = reinterpret_cast<nlmsghdr*>(answer);
    auto left = static_cast<unsigned>(n);
    for (; NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
        if (header->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            // Only ENOENT says that the socket does not exist. Other errors say nothing about it
            // and send the caller to the /proc tables.
            return {error->error == -ENOENT ? Lookup::absent : Lookup::unavailable, 0};
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
        // The payload is read as an inet_diag_msg below, so a message too short to hold one ends
        // the walk.
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
        const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // No inode: no process holds it any more (closed, or in its last
        // states, where the table names no owner).
        if (socket->idiag_inode == 0) return {Lookup::absent, 0};
        return {Lookup::found, socket->idiag_uid};
    }
    return {Lookup::unavailable, 0};
}

}  // namespace

// Asks for the connection as the peer sees it, with the peer's address as the local end, because
// the wanted uid is that of the peer's socket.
std::optional<std::uint32_t> loopback_peer_uid(const TcpPeer& peer) {
    auto peer_address = binary_address(peer.ip);
    auto local_address = binary_address(peer.local_ip);
    // The netlink request carries a single family for both ends, so mixed or unreadable addresses
    // go to the text search.
    if (!peer_address || !local_address || peer_address->family != local_address->family) return proc_peer_uid(peer);
    const auto [outcome, uid] = diag_lookup(*peer_address, peer.port, *local_address, peer.local_port);
    if (outcome == Lookup::found) return uid;
    // The kernel answers "absent" also when it has no table for TCP: our
    // own end of the connection is there when it has one.
    if (outcome == Lookup::absent &&
        diag_lookup(*local_address, peer.local_port, *peer_address, peer.port).first == Lookup::found)
        return std::nullopt;
    // Reached when netlink gave no usable answer, or when it could not confirm even our own end of
    // the connection.
    return proc_peer_uid(peer);
}

// An owner that cannot be determined counts as a different user.
bool loopback_peer_is_this_user(const TcpPeer& peer) {
    auto uid = loopback_peer_uid(peer);
    return uid && *uid == current_uid();
}

}  // namespace plovin::platform
