/*
 * Checks the configuration store, a JSON object filled with store_set and read through getters
 * that yield either a typed value or an error. Most tests build a private object and pass it to
 * the getters, so they share nothing. The URL getters work from the host_map entry and put a
 * scheme in front of hosts that lack one. The last test uses the process-wide object instead,
 * which is reached through a lock guard and must be left as it was found.
 */
#include "store/config_store.hpp"

#include <gtest/gtest.h>

using namespace plovin;
using store::Json;

namespace {

// Four hosts share one value, so a single input can be checked through four getters; the message
// host is separate because it follows the wss rule. All five fields are filled in, since a
// host_map with just web_host makes the getters fail.
Json store_with_hosts(const std::string& host, const std::string& msgpipe) {
    Json s = Json::object();
    store::store_set(s, "host_map",
                     Json{{"web_host", host}, {"api_host", host}, {"page_host", host}, {"msgpipe_host", msgpipe},
                          {"paysuccess_host", host}});
    return s;
}

}  // namespace

TEST(ConfigStore, HostUrlRules) {
    struct Case {
        std::string host;
        std::string want;
    };
    const Case https_cases[] = {
        {"api.example.com", "https://api.example.com"},
        {"https://api.example.com", "https://api.example.com"},
        {"http://api.example.com", "http://api.example.com"},
        {"httpsrv.example.com", "httpsrv.example.com"},
        {"HTTPS://Api.example.com", "https://HTTPS://Api.example.com"},
        {"api.example.com/", "https://api.example.com/"},
    };
    for (const auto& c : https_cases) {
        const auto s = store_with_hosts(c.host, "x");
        EXPECT_EQ(store::store_web_host_url(s), c.want) << c.host;
        EXPECT_EQ(store::store_api_host_url(s), c.want) << c.host;
        EXPECT_EQ(store::store_page_host_url(s), c.want) << c.host;
        EXPECT_EQ(store::store_paysuccess_host_url(s), c.want) << c.host;
    }
    const Case wss_cases[] = {
        {"msg.example.com", "wss://msg.example.com"},
        {"wss://msg.example.com", "wss://msg.example.com"},
        {"ws://msg.example.com", "ws://msg.example.com"},
        {"wsgate.example.com", "wsgate.example.com"},
        {"https://msg.example.com", "wss://https://msg.example.com"},
    };
    for (const auto& c : wss_cases) EXPECT_EQ(store::store_msgpipe_host_url(store_with_hosts("h", c.host)), c.want) << c.host;
}

TEST(ConfigStore, SetKeepsKeyOrderAndGettersReadCopies) {
    Json s = Json::object();
    store::store_set(s, "channel", "qztdefault");
    store::store_set(s, "setup_name", "setup.exe");
    store::store_set(s, "published_state", "1");
    store::store_set(s, "update_product_name", "Plovin");
    store::store_set(s, "mac", "00-11-22-33-44-55");
    store::store_set(s, "host_map", store_with_hosts("h", "m")["host_map"]);
    store::store_set(s, "client_version", Json{{"major", 1}, {"minor", 2}, {"patch", 3}});
    store::store_set(s, "channel", "other");  // replaced in place

    std::vector<std::string> keys;
    // Iteration must give the order of insertion. An object sorted by key would put client_version
    // second, and a replacement done by erasing and adding would move channel to the end.
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"channel", "setup_name", "published_state", "update_product_name", "mac",
                                              "host_map", "client_version"}));
    EXPECT_EQ(store::store_get_channel(s), "other");
    EXPECT_EQ(store::store_get_setup_name(s), "setup.exe");
    EXPECT_EQ(store::store_get_published_state(s), "1");
    EXPECT_EQ(store::store_get_update_product_name(s), "Plovin");
    EXPECT_EQ(store::store_get_mac(s), "00-11-22-33-44-55");
    EXPECT_EQ(store::store_get_client_version(s), (tools::ClientVersion{1, 2, 3}));
    EXPECT_EQ(store::store_get_host_map(s)->msgpipe_host, "m");
}

TEST(ConfigStore, GettersFailOnMissingOrMistypedKeys) {
    // Each entry is wrong in its own way: a number for a string, a host map with one field of
    // five, and a negative version part. The mac key is missing altogether.
    Json wrong = Json::object();
    store::store_set(wrong, "channel", 5);
    store::store_set(wrong, "host_map", Json{{"web_host", "h"}});
    store::store_set(wrong, "client_version", Json{{"major", -1}, {"minor", 0}, {"patch", 0}});
    // A null Json is tried as well, so the getters must cope with a store that is not an object.
    for (const Json& s : {Json::object(), wrong, Json()}) {
        EXPECT_FALSE(store::store_get_channel(s));
        EXPECT_FALSE(store::store_get_mac(s));
        EXPECT_FALSE(store::store_web_host_url(s));
        EXPECT_FALSE(store::store_msgpipe_host_url(s));
        EXPECT_FALSE(store::store_get_client_version(s));
    }
    // The error text has to name the key that could not be read.
    EXPECT_NE(store::store_get_channel(Json::object()).error().find("channel"), std::string::npos);
}

// Every caller reaches the one process-wide object: what one lock holder
// sets, the next one reads, and the store stays an object for the getters.
TEST(ConfigStore, ProcessStoreIsOneSharedObject) {
    EXPECT_EQ(&store::config_store(), &store::config_store());
    {
        // The guard lives in a block of its own so that the lock is released before the next
        // lock_blocking(), which would otherwise wait on this same thread.
        auto guard = store::config_store().lock_blocking();
        ASSERT_TRUE(guard->is_object());
        store::store_set(*guard, "channel", "shared-check");
    }
    {
        auto guard = store::config_store().lock_blocking();
        EXPECT_EQ(store::store_get_channel(*guard), "shared-check");
        // Removes the test value, since the object lives on for later tests in the process.
        guard->erase("channel");
    }
}
