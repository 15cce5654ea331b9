#include "store/config_store.hpp"

#include <gtest/gtest.h>

namespace plovin::store {
namespace {

Json filled(const std::string& host, const std::string& msgpipe) {
    Json s = Json::object();
    store_set(s, "channel", "c");
    store_set(s, "host_map", tools::write_record(tools::ServerHostMap{host, host, host, msgpipe, host}));
    store_set(s, "client_version", tools::write_record(tools::ClientVersion{0, 0, 559}));
    return s;
}

TEST(ConfigStore, HostUrlRules) {
    struct Case {
        const char* host;
        const char* http;
        const char* msgpipe;
        const char* ws;
    } cases[] = {
        {"api.example.test", "https://api.example.test", "msg.example.test", "wss://msg.example.test"},
        {"https://a.test", "https://a.test", "wss://m.test", "wss://m.test"},
        {"http://a.test", "http://a.test", "ws://m.test", "ws://m.test"},
        {"httpsrv", "httpsrv", "wsrelay", "wsrelay"},
        {"HTTPS://a.test", "https://HTTPS://a.test", "WSS://m", "wss://WSS://m"},
    };
    for (const auto& c : cases) {
        Json s = filled(c.host, c.msgpipe);
        EXPECT_EQ(store_web_host_url(s), c.http);
        EXPECT_EQ(store_page_host_url(s), c.http);
        EXPECT_EQ(store_msgpipe_host_url(s), c.ws);
    }
}

TEST(ConfigStore, SetKeepsKeyPositionAndGettersFailOnMissingOrMistyped) {
    Json s = filled("h", "m");
    store_set(s, "channel", "again");
    EXPECT_EQ(s.begin().key(), "channel");
    EXPECT_EQ(store_get_channel(s), "again");
    EXPECT_EQ(store_get_client_version(s), (tools::ClientVersion{0, 0, 559}));

    Json empty = Json::object();
    EXPECT_FALSE(store_get_mac(empty));
    EXPECT_FALSE(store_web_host_url(empty));
    store_set(empty, "mac", 5);
    EXPECT_FALSE(store_get_mac(empty));
    store_set(empty, "host_map", "not an object");
    EXPECT_FALSE(store_get_host_map(empty));
}

}  // namespace
}  // namespace plovin::store
