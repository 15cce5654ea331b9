// Lines of /proc/net/tcp and tcp6 as the peer look-up reads them: a line
// that parses names two endpoints whose addresses are IP texts, and it
// parses to the same entry with a line end after it, or (once its inode
// field was read) with more fields after it.
#include "platform/network.hpp"

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool ip_text(const std::string& text) {
    unsigned char bytes[16];
    return inet_pton(AF_INET, text.c_str(), bytes) == 1 || inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

bool same(const plovin::platform::TcpSocketEntry& a, const plovin::platform::TcpSocketEntry& b) {
    return a.local_ip == b.local_ip && a.local_port == b.local_port && a.remote_ip == b.remote_ip &&
           a.remote_port == b.remote_port && a.uid == b.uid && a.inode == b.inode;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using plovin::platform::parse_proc_net_tcp_line;
    const std::string line(reinterpret_cast<const char*>(data), size);
    auto entry = parse_proc_net_tcp_line(line);
    if (!entry) return 0;
    if (!ip_text(entry->local_ip) || !ip_text(entry->remote_ip)) std::abort();
    if (line.find('\n') == std::string::npos) {
        auto ended = parse_proc_net_tcp_line(line + "\n");
        if (!ended || !same(*ended, *entry)) std::abort();
    }
    if (entry->inode != 0) {
        auto longer = parse_proc_net_tcp_line(line + " 1 0000000000000000");
        if (!longer || !same(*longer, *entry)) std::abort();
    }
    return 0;
}
