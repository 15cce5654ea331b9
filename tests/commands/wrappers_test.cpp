/*
 * Tests the layer between a dispatched call and the command's body. One group feeds JSON to the
 * argument and state readers and checks what they accept and what their errors mention. A second
 * runs small coroutine wrappers through run_command and counts answers: a call gets one, whether
 * its body answers, throws or stays silent, unless it was forgotten. The last group puts the
 * program into its exiting state, where replies are held back until release_unanswered drops them.
 * Managed states and the exit state are shared by the whole process, so the tests that change them
 * also restore them.
 */
#include "commands/wrappers.hpp"

#include "commands/dispatcher.hpp"
#include "commands/reply_capture.hpp"
#include "services/app/exit.hpp"
#include "shell/headless.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace plovin::commands {
namespace {

using testing::ReplyCapture;

// The same command name goes into the call and its Reply; later tests look for it in argument
// errors and in the text for unanswered calls.
Invocation make_call(Json args, const ReplyCapture& capture) {
    return Invocation{"vund_get_game_detail", std::move(args), "main", Reply("vund_get_game_detail", capture.fn())};
}

// A call whose answer nobody reads.
Invocation make_call(Json args) {
    // The temporary capture dies with this statement, but the reply function keeps its state
    // alive. Forgetting the reply then stops the call from being answered when it is destroyed.
    auto call = make_call(std::move(args), ReplyCapture{});
    call.reply.forget();
    return call;
}

TEST(CommandArguments, GameIdAcceptsOnlyJsonIntegersOfThirtyTwoBits) {
    struct Case {
        const char* args;
        std::optional<std::int32_t> value;
    };
    // The limits 2147483647 and -2147483648 pass and one step beyond either fails.
    // 18446744073709551615 would turn into -1 if it were merely cut to 32 bits. 12.0 and 1e2 are
    // whole numbers in value but are refused for being written with a fraction or exponent. The
    // lowest value is spelled as a subtraction because the literal 2147483648 does not fit a
    // 32-bit int before the minus is applied.
    const Case cases[] = {
        {R"({"gameId": 2147483647})", 2147483647},
        {R"({"gameId": -2147483648})", -2147483647 - 1},
        {R"({"gameId": 0, "appHandle": 5})", 0},
        {R"({"gameId": 2147483648})", std::nullopt},
        {R"({"gameId": -2147483649})", std::nullopt},
        {R"({"gameId": 18446744073709551615})", std::nullopt},
        {R"({"gameId": "12"})", std::nullopt},
        {R"({"gameId": 12.5})", std::nullopt},
        {R"({"gameId": 12.0})", std::nullopt},
        {R"({"gameId": 1e2})", std::nullopt},
        {R"({"gameId": null})", std::nullopt},
        {R"({"gameId": true})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([12])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const auto got = arg_i32(make_call(Json::parse(c.args)), "gameId");
        if (c.value) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.value);
        } else {
            ASSERT_FALSE(got.has_value());
            // The error must mention both the key and the command; the rest of the wording is left
            // free.
            EXPECT_NE(got.error().find("gameId"), std::string::npos);
            EXPECT_NE(got.error().find("vund_get_game_detail"), std::string::npos);
        }
    }
}

TEST(CommandArguments, JsonAndTextKinds) {
    struct Case {
        const char* args;
        bool json_ok;
        bool text_ok;
    };
    // A key that is present with null counts as a JSON argument but not as text, while an absent
    // key fails both readers. The empty string is valid text. In the last row the whole argument
    // is the text "params", which must not be mistaken for an object with that key.
    const Case cases[] = {
        {R"({"params": null})", true, false},
        {R"({"params": {"a": 1}})", true, false},
        {R"({"params": ""})", true, true},
        {R"({"params": "x"})", true, true},
        {R"({"params": 3})", true, false},
        {R"({"other": 1})", false, false},
        {R"(null)", false, false},
        {R"("params")", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const auto call = make_call(Json::parse(c.args));
        const auto json = arg_json(call, "params");
        EXPECT_EQ(json.has_value(), c.json_ok);
        if (json) {
            EXPECT_EQ(*json, Json::parse(c.args)["params"]);
        }
        const auto text = arg_text(call, "params");
        EXPECT_EQ(text.has_value(), c.text_ok);
        if (!text) {
            EXPECT_NE(text.error().find("params"), std::string::npos);
        }
    }
}

// The default of 7 lets the test recognise the object it registered when it reads it back.
struct ProbeState {
    int value = 7;
};

TEST(CommandArguments, StateMustBeRegisteredWithItsType) {
    // The registry outlives a single test, so it is emptied first to make the missing case
    // certain, and again at the end to leave nothing for later tests.
    shell::managed_states().clear();
    const auto call = make_call(Json::object());
    const auto missing = arg_state<ProbeState>(call, "probeState");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), missing_state_text("probeState", "vund_get_game_detail"));

    ASSERT_TRUE(shell::managed_states().manage("probeState", shell::make_managed<ProbeState>()).has_value());
    // The name exists but holds a ProbeState, so asking for an int must fail instead of
    // reinterpreting the object.
    EXPECT_FALSE(arg_state<int>(call, "probeState").has_value());
    const auto found = arg_state<ProbeState>(call, "probeState");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ((*found)->lock_blocking()->value, 7);
    shell::managed_states().clear();
}

// The unreachable co_return is what makes this a coroutine. Without it the exception would leave
// the plain function call itself, before run_command had a task to watch.
runtime::Async<void> throwing_wrapper(Invocation) {
    throw std::runtime_error("boom");
    co_return;
}
runtime::Async<void> silent_wrapper(Invocation) { co_return; }
// The first answer wins: the call must resolve with "first", and the later rejection must be
// dropped.
runtime::Async<void> twice_wrapper(Invocation call) {
    call.reply.resolve(Json("first"));
    call.reply.reject(Json("second"));
    co_return;
}
runtime::Async<void> failing_body_wrapper(Invocation call) {
    call.reply.answer(std::unexpected(Json("失败")));
    co_return;
}
// A result with success false is still an answer from the command, so the call resolves and the
// page finds the failure inside the value.
runtime::Async<void> result_wrapper(Invocation call) {
    call.reply.answer(tools::InvokeResult{false, "不行", Json::array({1})});
    co_return;
}
runtime::Async<void> text_error_wrapper(Invocation call) {
    call.reply.answer_text(std::unexpected(std::string("重启失败")));
    co_return;
}

TEST(RunCommand, EveryCallGetsExactlyOneAnswer) {
    struct Case {
        const char* name;
        Wrapper wrapper;
        bool ok;
        Json value;
    };
    // The first two rows expect the same text: a body that throws and one that ends without
    // answering look alike to the page.
    const Case cases[] = {
        {"throws", &throwing_wrapper, false, Json(unanswered_text("vund_get_game_detail"))},
        {"ends silently", &silent_wrapper, false, Json(unanswered_text("vund_get_game_detail"))},
        {"answers twice", &twice_wrapper, true, Json("first")},
        {"error value", &failing_body_wrapper, false, Json("失败")},
        {"failed InvokeResult resolves",
         &result_wrapper,
         true,
         Json::parse(R"({"success": false, "msg": "不行", "data": [1]})")},
        {"text error rejects", &text_error_wrapper, false, Json("重启失败")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyCapture capture;
        // The run itself must succeed even for the throwing wrapper, so the exception becomes a
        // rejection and does not reach the caller. As block_on returns after the task has ended,
        // the count below needs no wait.
        ASSERT_TRUE(runtime::block_on(run_command(c.wrapper, make_call(Json::object(), capture))).has_value());
        ASSERT_EQ(capture.count(), 1U);
        const auto reply = capture.wait();
        EXPECT_EQ(reply->ok, c.ok);
        EXPECT_EQ(reply->value, c.value);
        EXPECT_EQ(reply->value.dump(), c.value.dump());  // key order too
    }
}

TEST(RunCommand, ForgottenCallStaysUnanswered) {
    ReplyCapture capture;
    auto call = make_call(Json::object(), capture);
    // Without this step the silent wrapper would be rejected with the unanswered text, as in the
    // test above.
    call.reply.forget();
    ASSERT_TRUE(runtime::block_on(run_command(&silent_wrapper, std::move(call))).has_value());
    EXPECT_EQ(capture.count(), 0U);
    // Held, not destroyed: a shell answers a call whose function is destroyed.
    EXPECT_EQ(capture.released(), 0U);
    // Dropping the held functions destroys them, which the capture counts once per fn() call
    // however many copies were made.
    release_unanswered();
    EXPECT_EQ(capture.released(), 1U);
}

// The program has begun to exit (through the exit routine, its last step
// replaced); every call is then left unanswered, its reply function held.
class WhileExiting : public ::testing::Test {
protected:
    void SetUp() override {
        shell::install_shell(shell_);
        // Has to be replaced before app_exit runs, so that the routine goes through its steps
        // without reaching the real final one.
        services::app::set_final_exit([](shell::Shell&, int) {});
        ASSERT_TRUE(runtime::block_on(services::app::app_exit(services::app::AppHandle{"main"},
                                                              services::app::AppExitReason::PageRequest))
                        .has_value());
        ASSERT_TRUE(services::app::app_exiting());
    }
    // Undoes the exit state as well as the replaced step; otherwise calls in later tests of this
    // process would stay unanswered too. Replies still held are dropped last.
    void TearDown() override {
        services::app::set_final_exit({});
        services::app::app_exit_reset();
        release_unanswered();
    }
    std::shared_ptr<shell::HeadlessShell> shell_ = std::make_shared<shell::HeadlessShell>();
};

TEST_F(WhileExiting, NoCallIsAnswered) {
    struct Case {
        const char* name;
        std::function<void(const ReplyCapture&)> call;
    };
    // Builds a case that runs the wrapper to its end. The inner lambda returns nothing, as
    // ASSERT_TRUE requires, and a failure there leaves just that lambda.
    auto run = [](Wrapper wrapper) {
        return [wrapper](const ReplyCapture& capture) {
            ASSERT_TRUE(runtime::block_on(run_command(wrapper, make_call(Json::object(), capture))).has_value());
        };
    };
    auto dispatch = [](const char* name) {
        return [name](const ReplyCapture& capture) {
            invoke_handler(shell::CommandCall{name, Json::object(), "main", "https://page.test"}, capture.fn());
        };
    };
    // Covers the ways a reply can end: used by the body, left over by it, destroyed with a call
    // that never ran, or stopped at the dispatcher for known and unknown names alike.
    const Case cases[] = {
        {"answered by its body", run(&twice_wrapper)},
        {"error value", run(&failing_body_wrapper)},
        {"ends silently", run(&silent_wrapper)},
        {"throws", run(&throwing_wrapper)},
        {"task dropped before it ran", [](const ReplyCapture& capture) { (void)make_call(Json::object(), capture); }},
        {"arrives for a command", dispatch("common_repair_dns")},
        {"arrives for an unknown name", dispatch("no_such_command")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplyCapture capture;
        c.call(capture);
        EXPECT_EQ(capture.count(), 0U);
        // Zero here means the function is held, not lost; after the release it must be gone
        // exactly once, still without an answer.
        EXPECT_EQ(capture.released(), 0U);
        release_unanswered();
        EXPECT_EQ(capture.released(), 1U);
        EXPECT_EQ(capture.count(), 0U);
    }
}

}  // namespace
}  // namespace plovin::commands
