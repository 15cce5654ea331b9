// Local port and network adapter lookups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plovin::platform {

// A free local TCP port: binds 127.0.0.1 port 0, reads the port the system
// chose and closes the listener again (the port is free, not reserved).
// Nothing when the bind or the address read fails.
std::optional<std::uint16_t> find_free_port();

// One network adapter as the system lists it.
struct NetAdapter {
    std::string name;
    // Where the adapter comes from; on Linux its sysfs device path, which
    // holds "/virtual/" for software-only interfaces.
    std::string description;
    std::vector<std::uint8_t> address;  // hardware address
    std::string first_ip;               // first IPv4 address as text, "0.0.0.0" when none
};

// The adapters in the system's order; empty when the list cannot be had.
std::vector<NetAdapter> list_net_adapters();

// The hardware address of the first real adapter of `adapters`, as six
// upper-case hex pairs joined by "-"; the empty text when none qualifies.
// An adapter is passed over when its description holds "virtual" in any
// case, when its address starts with a virtual-machine prefix, or when it
// has no IPv4 address.
std::string mac_address_of(const std::vector<NetAdapter>& adapters);

// mac_address_of(list_net_adapters()).
std::string get_mac_address();

// One socket line of /proc/net/tcp or /proc/net/tcp6. Addresses as text
// ("127.0.0.1", "::1"); an IPv4-mapped IPv6 address is given as IPv4.
struct TcpSocketEntry {
    std::string local_ip;
    std::uint16_t local_port = 0;
    std::string remote_ip;
    std::uint16_t remote_port = 0;
    std::uint32_t uid = 0;
    // 0 for a socket no process holds any more (closed, in its last states).
    std::uint64_t inode = 0;
};

// Nothing for the header line and for lines that do not parse.
std::optional<TcpSocketEntry> parse_proc_net_tcp_line(std::string_view line);

// The two ends of an accepted TCP connection, as its server sees them.
struct TcpPeer {
    std::string ip;  // the peer's address; an IPv4-mapped IPv6 address as IPv4
    std::uint16_t port = 0;
    std::string local_ip;  // the server's end
    std::uint16_t local_port = 0;
};

// The owner of the peer's own socket of a connection made on this machine,
// found by its two ends in the system's socket table (netlink sock_diag,
// else /proc/net/tcp and tcp6); nothing when no process holds such a socket
// (the peer closed it, or it is on another machine).
std::optional<std::uint32_t> loopback_peer_uid(const TcpPeer& peer);

// Whether that socket belongs to this user.
bool loopback_peer_is_this_user(const TcpPeer& peer);

}  // namespace plovin::platform
