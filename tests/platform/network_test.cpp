/*
 * Checks how a hardware address is chosen from a list of adapters and how a free port is found.
 * The selection rules run on hand-made adapters through `mac_address_of`, so they give the same
 * result on any machine, while `get_mac_address` and `list_net_adapters` are checked on the real
 * one only for form. The port tests bind the returned port again, and use up all descriptors in a
 * child process to see the failure answer.
 */
#include "platform/network.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>


namespace plovin::platform {
namespace {

// A device path without the word "virtual", so that a case using it is decided by its address and
// IP alone.
constexpr const char* physical = "/sys/devices/pci0000:00/0000:00:03.0/net/eth0";

NetAdapter adapter(std::string description, std::vector<std::uint8_t> address, std::string ip) {
    return NetAdapter{"eth", std::move(description), std::move(address), std::move(ip)};
}

TEST(MacAddress, AdapterRules) {
    const std::vector<std::uint8_t> real{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    const std::vector<std::uint8_t> other{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
    struct Case {
        const char* what;
        std::vector<NetAdapter> adapters;
        std::string mac;
    };
    // An adapter is passed over when its description contains "virtual" in any capitals, or when
    // its IP is empty or 0.0.0.0. The first one left supplies the answer, always written as six
    // bytes: {0x12, 0x34} gives 12-34-00-00-00-00, and of eight bytes the last two are dropped.
    const Case cases[] = {
        {"physical adapter with an address", {adapter(physical, real, "192.168.1.5")}, "00-1A-2B-3C-4D-5E"},
        {"lower-case hex becomes upper-case", {adapter(physical, {0xab, 0xcd, 0xef, 0x01, 0x02, 0x03}, "10.0.0.1")},
         "AB-CD-EF-01-02-03"},
        {"first qualifying adapter wins", {adapter(physical, other, "10.0.0.2"), adapter(physical, real, "10.0.0.1")},
         "0A-1B-2C-3D-4E-5F"},
        {"virtual in the description", {adapter("/sys/devices/virtual/net/docker0", other, "172.17.0.1"),
                                        adapter(physical, real, "10.0.0.1")},
         "00-1A-2B-3C-4D-5E"},
        {"Virtual in other capitals", {adapter("Hyper-V VIRTUAL Ethernet", other, "10.0.0.3"),
                                       adapter("Some ViRtUaL nic", other, "10.0.0.3")},
         ""},
        {"only the disconnected adapter", {adapter(physical, real, "0.0.0.0")}, ""},
        {"only an adapter without address", {adapter(physical, real, "")}, ""},
        {"disconnected first, connected second", {adapter(physical, other, "0.0.0.0"), adapter(physical, real, "10.0.0.1")},
         "00-1A-2B-3C-4D-5E"},
        {"short hardware address is zero-filled", {adapter(physical, {0x12, 0x34}, "10.0.0.1")}, "12-34-00-00-00-00"},
        {"longer hardware address gives its first six bytes",
         {adapter(physical, {1, 2, 3, 4, 5, 6, 7, 8}, "10.0.0.1")}, "01-02-03-04-05-06"},
        {"no adapters", {}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(mac_address_of(c.adapters), c.mac) << c.what;
}

TEST(MacAddress, VirtualMachinePrefixesAreSkipped) {
    const std::vector<std::vector<std::uint8_t>> prefixes{
        {0x00, 0x03, 0xFF}, {0x00, 0x05, 0x69}, {0x00, 0x0C, 0x29}, {0x00, 0x0F, 0x4B}, {0x00, 0x16, 0x3E},
        {0x00, 0x1C, 0x14}, {0x00, 0x1C, 0x42}, {0x00, 0x50, 0x56}, {0x08, 0x00, 0x27}};
    for (auto prefix : prefixes) {
        auto vm = prefix;
        vm.insert(vm.end(), {0x11, 0x22, 0x33});
        // The cast makes the byte print as a number instead of a character. The third byte differs
        // in every prefix, so it tells which one failed.
        EXPECT_EQ(mac_address_of({adapter(physical, vm, "10.0.0.1")}), "") << int(prefix[2]);
        // The same prefix in the later bytes does not matter.
        std::vector<std::uint8_t> later{0x02, 0x00, 0x00};
        // For the first prefix this gives 02-00-00-00-03-FF. Six pairs of digits and five dashes
        // make the 17 characters expected below.
        later.insert(later.end(), prefix.begin(), prefix.end());
        EXPECT_EQ(mac_address_of({adapter(physical, later, "10.0.0.1")}).size(), 17u);
    }
}

TEST(MacAddress, MachineAnswerIsEmptyOrWellFormed) {
    const auto mac = get_mac_address();
    auto well_formed = [](const std::string& m) {
        if (m.size() != 17) return false;
        for (std::size_t i = 0; i < m.size(); ++i) {
            // Dashes stand at indexes 2, 5, 8, 11 and 14; the other positions must hold a digit or
            // an upper-case A to F.
            const bool dash = i % 3 == 2;
            const char c = m[i];
            if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
        }
        return true;
    };
    // A machine may have no qualifying adapter, as a container often does, so an empty answer
    // passes too.
    EXPECT_TRUE(mac.empty() || well_formed(mac)) << mac;
    for (const auto& a : list_net_adapters()) {
        // Linux lists the loopback device under /sys/devices/virtual, so its description must
        // carry the word by which the selection skips it.
        if (a.name == "lo") {
            EXPECT_NE(a.description.find("virtual"), std::string::npos) << a.description;
        }
    }
}

TEST(FreePort, YieldsALoopbackPortThatCanBeBound) {
    auto port = find_free_port();
    ASSERT_TRUE(port.has_value());
    // Binding to port 0 asks the system to choose one, so 0 would not name a port that was found.
    EXPECT_NE(*port, 0);
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor again(io);
    boost::system::error_code ec;
    const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), *port);
    again.open(ep.protocol(), ec);
    // Overwrites the result of `open`, but nothing is lost: binding an acceptor that did not open
    // fails as well.
    again.bind(ep, ec);
    // Another program may take the port in between; that is the only way this can fail.
    EXPECT_FALSE(ec) << ec.message();
}

// With every descriptor taken, the start must fall back to its fixed port,
// so the lookup answers "none" instead of throwing. Run in a child, whose
// descriptor limit can be used up without harm.
TEST(FreePort, AnswersNoneWhenNoDescriptorIsLeft) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Soft and hard limit alike, so new descriptors can only get numbers 0 to 15. The loop
        // below duplicates descriptor 0 until none of those is free.
        rlimit few{16, 16};
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(3);
        while (::dup(0) >= 0) {
        }
        // Each path leaves through `_exit`, so the child neither returns into the test runner as a
        // second copy of it nor flushes output buffers inherited from the parent.
        try {
            ::_exit(find_free_port().has_value() ? 1 : 0);
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code, so this must hold before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a port with no descriptor left, 2: it threw, 3: no limit set";
}

}  // namespace
}  // namespace plovin::platform
