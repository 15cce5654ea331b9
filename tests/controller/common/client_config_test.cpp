/*
 * Sends the config command through the dispatcher and compares the answer with the process-wide
 * store, which the test empties, fills in a known order and puts back at the end.
 */
#include "commands/dispatcher.hpp"
#include "commands/reply_capture.hpp"
#include "store/config_store.hpp"

#include <gtest/gtest.h>

namespace plovin::controller::common {
namespace {

using Json = nlohmann::ordered_json;

// A call that never answers becomes a failed reply, so the test stops at its check of ok instead
// of reading an empty optional.
shell::CommandReply get_config(Json args) {
    plovin::testing::ReplyCapture capture;
    commands::invoke_handler(shell::CommandCall{"common_get_client_config", std::move(args), "main", "https://p.test"},
                             capture.fn());
    return capture.wait().value_or(shell::CommandReply{false, "no answer"});
}

TEST(ClientConfig, AnswersACopyOfTheStoreInItsOrder) {
    const Json saved = *store::config_store().lock_blocking();
    *store::config_store().lock_blocking() = Json::object();

    auto empty = get_config(Json::object());
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.value.dump(), R"({"success":true,"msg":"成功","data":{}})");

    {
        // The guard lives in its own block because the handler reads the same store: held any
        // longer, it would block the call below.
        auto store = store::config_store().lock_blocking();
        store::store_set(*store, "mac", "00-11-22-33-44-55");
        store::store_set(*store, "channel", "official");
        store::store_set(*store, "client_version", Json::parse(R"({"major":0,"minor":0,"patch":559})"));
    }
    // The arguments have no effect, even null. Sorted keys would put "channel" before "mac", so
    // the text also proves insertion order.
    for (const char* args : {R"({})", R"({"params": 1})", R"(null)"}) {
        SCOPED_TRACE(args);
        auto filled = get_config(Json::parse(args));
        ASSERT_TRUE(filled.ok);
        EXPECT_EQ(filled.value["data"].dump(),
                  R"({"mac":"00-11-22-33-44-55","channel":"official","client_version":{"major":0,"minor":0,"patch":559}})");
    }
    *store::config_store().lock_blocking() = saved;
}

}  // namespace
}  // namespace plovin::controller::common
