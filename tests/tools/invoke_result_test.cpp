/*
 * Checks how the outcome of a command becomes a reply with an ok flag and a JSON value, comparing
 * dumped text where key order counts.
 */
#include "tools/invoke_result.hpp"

#include <gtest/gtest.h>

namespace plovin::tools {
namespace {

TEST(InvokeResult, FailureWithNullDataResolvesWithAllThreeKeysInOrder) {
    auto reply = invoke_result_to_response(InvokeResult{false, "", nullptr});
    // A failed InvokeResult is still an ok reply; its failure travels in the success field.
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.value.dump(), R"({"success":false,"msg":"","data":null})");
}

TEST(InvokeResult, DataObjectKeepsInsertionOrder) {
    Json data = Json::object();
    data["zeta"] = 1;
    data["alpha"] = Json::object({{"y", 2}, {"b", 3}});
    auto reply = invoke_result_to_response(InvokeResult::ok(data, "done"));
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.value.dump(), R"({"success":true,"msg":"done","data":{"zeta":1,"alpha":{"y":2,"b":3}}})");
}

TEST(InvokeResult, ErrorValuePassesThroughAsRejection) {
    Json error = "invalid args `params` for command `x`";
    auto reply = invoke_result_to_response(std::unexpected(error));
    // The error side of the expected gives ok false, and its value goes out unwrapped.
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, error);
}

}  // namespace
}  // namespace plovin::tools
