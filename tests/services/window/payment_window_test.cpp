/*
 * Checks the payment command from its parameters to its reply. The first tests take the pure steps
 * one by one: reading the two keys, composing the page address, recognising a gateway address,
 * building the window options and the settings script. The PaymentFlow tests then run the whole
 * command as a spawned task on a headless shell, while the test thread plays the browser by
 * simulating navigations and finally joins the task. A separate test runs the tasks that store a
 * gateway address in a chosen order, since navigations and their tasks need not finish in step.
 */
#include "services/window/payment_window.hpp"

#include "shell/headless.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "main/child_process.hpp"

#include <boost/url.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>

namespace plovin::services::window {
namespace {

using plovin::testing::ScopedEnv;
using plovin::testing::ScratchDir;

// With keys set the read must succeed and error is ignored; without them the read must fail with
// exactly this error.
struct KeysCase {
    const char* name;
    Json params;
    std::optional<PaymentKeys> keys;
    std::string error;
};
// Lets gtest print a case by its name instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const KeysCase& c) { return os << c.name; }
class PaymentKeysRead : public ::testing::TestWithParam<KeysCase> {};

// The order shows when both keys are bad: {"pk": null} without cs reports pk, so cs is looked at
// only after pk has passed.
TEST_P(PaymentKeysRead, PkFirstThenCs) {
    const auto& c = GetParam();
    auto keys = read_payment_keys(c.params);
    if (c.keys) {
        ASSERT_TRUE(keys) << keys.error();
        EXPECT_EQ(keys->pk, c.keys->pk);
        EXPECT_EQ(keys->cs, c.keys->cs);
    } else {
        ASSERT_FALSE(keys);
        EXPECT_EQ(keys.error(), c.error);
    }
}

// An empty string is a valid key, while a missing key, a null or a number is not. The array case
// holds the texts "pk" and "cs" as elements, which must not pass for members.
INSTANTIATE_TEST_SUITE_P(
    Cases, PaymentKeysRead,
    ::testing::Values(
        KeysCase{"both", Json{{"pk", "pk_test_1"}, {"cs", "cs_test_1"}, {"x", 1}}, PaymentKeys{"pk_test_1", "cs_test_1"}, ""},
        KeysCase{"empty_accepted", Json{{"pk", ""}, {"cs", ""}}, PaymentKeys{"", ""}, ""},
        KeysCase{"no_pk", Json{{"cs", "c"}}, std::nullopt, "pk参数异常"},
        KeysCase{"pk_number", Json{{"pk", 1}, {"cs", "c"}}, std::nullopt, "pk参数异常"},
        KeysCase{"pk_null_and_no_cs", Json{{"pk", nullptr}}, std::nullopt, "pk参数异常"},
        KeysCase{"params_not_object", Json::array({"pk", "cs"}), std::nullopt, "pk参数异常"},
        KeysCase{"no_cs", Json{{"pk", "p"}}, std::nullopt, "cs参数异常"},
        KeysCase{"cs_number", Json{{"pk", "p"}, {"cs", 5}}, std::nullopt, "cs参数异常"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PaymentPageAddress, ValuesCannotReshapeTheQuery) {
    // Each value carries characters with a meaning in a query. Unescaped, the "&" in pk would
    // yield a second cs, and "#frag" would swallow the real one.
    const PaymentKeys keys{"pk&cs=evil#frag", "cs_1+2 3/?=%"};
    const std::string address = payment_page_address(keys);
    EXPECT_TRUE(address.starts_with("s-payment.html?pk=")) << address;
    // The address is relative and has no scheme, so it parses as a URI reference but not as a full
    // URI.
    auto parsed = boost::urls::parse_uri_reference(address);
    ASSERT_TRUE(parsed) << address;
    EXPECT_EQ(std::string(parsed->path()), "s-payment.html");
    EXPECT_FALSE(parsed->has_fragment());
    auto params = parsed->params();
    ASSERT_EQ(std::distance(params.begin(), params.end()), 2);
    EXPECT_EQ((*params.find("pk")).value, keys.pk);
    EXPECT_EQ((*params.find("cs")).value, keys.cs);
    // A "+" stays a plus for the page's reader, never a blank.
    EXPECT_EQ(address.find('+'), std::string::npos);
    // An empty value keeps its key, so the page still finds cs.
    EXPECT_EQ(payment_page_address({"a", ""}), "s-payment.html?pk=a&cs=");
}

struct GatewayCase {
    const char* name;
    std::string url;
    std::string gateway;
    bool ok;
};
std::ostream& operator<<(std::ostream& os, const GatewayCase& c) { return os << c.name; }
class PaymentGateway : public ::testing::TestWithParam<GatewayCase> {};

// The gateway must be the host itself or follow a dot in it, compared without regard to letter
// case or port.
TEST_P(PaymentGateway, HttpsHostOrSubdomain) {
    EXPECT_EQ(is_gateway_address(GetParam().url, GetParam().gateway), GetParam().ok);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PaymentGateway,
    ::testing::Values(GatewayCase{"host", "https://pay.example.test/checkout?s=1", "pay.example.test", true},
                      GatewayCase{"subdomain", "https://eu.pay.example.test/c", "pay.example.test", true},
                      GatewayCase{"letter_case", "HTTPS://Pay.Example.TEST/c", "pay.example.test", true},
                      GatewayCase{"address_with_port", "https://127.0.0.1:8443/gw", "127.0.0.1", true},
                      GatewayCase{"http", "http://pay.example.test/c", "pay.example.test", false},
                      GatewayCase{"host_only_in_query", "https://other.test/?next=https://pay.example.test/",
                                  "pay.example.test", false},
                      GatewayCase{"host_as_user_info", "https://pay.example.test@other.test/", "pay.example.test",
                                  false},
                      GatewayCase{"suffix_without_dot", "https://notpay.example.test/", "pay.example.test", false},
                      GatewayCase{"gateway_as_prefix", "https://pay.example.test.other.test/", "pay.example.test",
                                  false},
                      GatewayCase{"embedded_page", "plovin://app/s-payment.html?pk=pay.example.test",
                                  "pay.example.test", false},
                      GatewayCase{"unparsable", "https://pay.example.test/a b", "pay.example.test", false},
                      GatewayCase{"empty_gateway", "https://pay.example.test/", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PaymentWindowOptions, HiddenFramelessWithTheFrameScriptForTheCheckoutOnly) {
    const PaymentSettings settings{"https://js.example.test/v3/", "https://checkout.example.test", "pay.example.test"};
    const auto o = payment_window_options("s-payment.html?pk=a&cs=b", "/tmp/t/temp/chrome_user_dir", settings);
    EXPECT_EQ(o.label, "s-payment");
    EXPECT_EQ(o.page.embedded, "s-payment.html?pk=a&cs=b");
    EXPECT_TRUE(o.page.url.empty());
    EXPECT_EQ(o.title, "Plovin");
    EXPECT_EQ(o.user_agent,
              "Mozilla/5.0 (Linux; Android 8.0.0; SM-G955U Build/R16NW) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/116.0.0.0 Mobile Safari/537.36");
    EXPECT_EQ(o.data_directory, "/tmp/t/temp/chrome_user_dir");
    EXPECT_FALSE(o.visible);
    EXPECT_FALSE(o.decorations);
    // Size and position are optional and left unset here, unlike the fixed size of window "main".
    EXPECT_FALSE(o.width);
    EXPECT_FALSE(o.x);
    // The page learns the provider script and the checkout origin; nothing
    // else runs in the top frame.
    ASSERT_EQ(o.init_scripts.size(), 1U);
    // The quotes belong to the expected text: each address must appear as a complete string
    // literal.
    EXPECT_THAT(o.init_scripts[0], ::testing::HasSubstr("\"https://js.example.test/v3/\""));
    EXPECT_THAT(o.init_scripts[0], ::testing::HasSubstr("\"https://checkout.example.test\""));
    ASSERT_EQ(o.frame_scripts.size(), 1U);
    EXPECT_EQ(o.frame_scripts[0].source, payment_frame_script());
    EXPECT_THAT(o.frame_scripts[0].origins, ::testing::ElementsAre("https://checkout.example.test"));
}

TEST(PaymentSettingsScript, TextsCannotLeaveTheirLiterals) {
    // The quote in the first address would end its literal early; it has to come out with a
    // backslash before it.
    const auto script = payment_settings_script({"https://x.test/\"});alert(1);//</script>", "https://c.test", "g"});
    EXPECT_THAT(script, ::testing::HasSubstr("\\\"});alert(1);//</script>"));
}

// The command against the headless shell, with an injectable clock.
class PaymentFlow : public ::testing::Test {
protected:
    // Declared before the environment overrides, which take their paths from it; members are built
    // in this order and destroyed in reverse.
    ScratchDir dir;
    ScopedEnv appdata{"PLOVIN_APPDATA", (dir.path() / "appdata").string()};
    ScopedEnv local{"PLOVIN_LOCALAPPDATA", (dir.path() / "local").string()};
    ScopedEnv gateway{"PLOVIN_PAYMENT_GATEWAY_HOST", "pay.example.test"};
    ScopedEnv origin{"PLOVIN_PAYMENT_CHECKOUT_ORIGIN", "https://checkout.example.test"};
    std::shared_ptr<shell::HeadlessShell> ui = std::make_shared<shell::HeadlessShell>();
    // Atomic because the injected clock is called by the spawned command, not by the test's own
    // code.
    std::atomic<int> clock_reads = 0;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    void SetUp() override { shell::install_shell(ui); }

    // A check every 10 ms keeps the flows short; tests that need another pace or clock change the
    // returned copy.
    PaymentWaitOptions options() {
        PaymentWaitOptions o;
        o.check_interval = std::chrono::milliseconds(10);
        return o;
    }
    // Returns at once with the command still running, so the test can drive the window before it
    // joins.
    runtime::JoinHandle<std::expected<Json, std::string>> call(Json params, PaymentWaitOptions o) {
        return runtime::spawn(generate_payment_url(std::move(params), app::AppHandle{"main"}, std::move(o)));
    }
    // The command opens its window at some later moment, so a test waits here before it navigates;
    // false means that 30 s passed without a window.
    bool window_open() {
        return plovin::testing::wait_until([&] { return ui->has_window("s-payment"); }, std::chrono::seconds(30));
    }
};

TEST_F(PaymentFlow, LatestGatewayAddressBeforeACheckIsTheAnswerAndTheWindowCloses) {
    // The first check comes long after the navigations below.
    auto o = options();
    // Five seconds leave room for every navigation below to land before the command first looks
    // for an address. With the usual 10 ms, address A could be answered before C arrives.
    o.check_interval = std::chrono::seconds(5);
    auto task = call(Json{{"pk", "pk_1"}, {"cs", "cs&1"}}, o);
    ASSERT_TRUE(window_open());
    const auto w = ui->window("s-payment");
    ASSERT_TRUE(w);
    // The "&" in the key arrives as %26, so "cs&1" stays one value.
    EXPECT_EQ(w->url, "plovin://app/s-payment.html?pk=pk_1&cs=cs%261");
    EXPECT_FALSE(w->visible);
    EXPECT_TRUE(std::filesystem::is_directory(w->options.data_directory));
    EXPECT_TRUE(w->options.data_directory.ends_with("/temp/chrome_user_dir"));

    // None of these three counts as a gateway address: the page itself, a checkout address with
    // the gateway only in its query, and one over http. They must still be let through.
    EXPECT_TRUE(ui->simulate_navigation("s-payment", "plovin://app/s-payment.html?pk=pk_1&cs=cs%261"));
    EXPECT_TRUE(ui->simulate_navigation("s-payment", "https://checkout.example.test/frame?host=pay.example.test"));
    EXPECT_TRUE(ui->simulate_navigation("s-payment", "http://pay.example.test/insecure"));
    // Each gateway address replaces the one before; the last one is answered.
    for (const char* url : {"https://pay.example.test/session/A?x=1#f", "https://pay.example.test/session/B",
                            "https://checkout.example.test/after", "https://pay.example.test/session/C?step=3"})
        EXPECT_TRUE(ui->simulate_navigation("s-payment", url)) << url;
    auto reply = task.join_blocking();
    ASSERT_TRUE(reply);
    ASSERT_TRUE(*reply) << reply->error();
    // Session C is the last gateway address. The checkout address between B and C neither replaces
    // B nor ends the wait.
    EXPECT_EQ(**reply, (Json{{"url", "https://pay.example.test/session/C?step=3"}}));
    EXPECT_FALSE(ui->has_window("s-payment"));
}

TEST(PaymentUrlStore, TasksOfLaterNavigationsWinWhateverOrderTheyRunIn) {
    auto store = std::make_shared<runtime::AsyncMutex<std::string>>();
    // Shared by the tasks of one window: it lets a task see that a later turn has already been
    // stored.
    auto turns = std::make_shared<PaymentStoreTurns>();
    // The second navigation's task reaches the lock first.
    runtime::block_on(payment_url_store_task(store, "B", PaymentStoreTurn{turns, 2})).value();
    // Turn 1 runs after turn 2 has stored "B", so its "A" is dropped and the task still ends
    // without an error.
    runtime::block_on(payment_url_store_task(store, "A", PaymentStoreTurn{turns, 1})).value();
    EXPECT_EQ(*store->lock_blocking(), "B");
    // Turn 3 is later than the stored 2 and replaces the text.
    runtime::block_on(payment_url_store_task(store, "C", PaymentStoreTurn{turns, 3})).value();
    EXPECT_EQ(*store->lock_blocking(), "C");
    // Without turns the text is simply replaced.
    runtime::block_on(payment_url_store_task(store, "D")).value();
    EXPECT_EQ(*store->lock_blocking(), "D");
}

TEST_F(PaymentFlow, NoGatewayWithinTheLimitClosesAndRejects) {
    auto o = options();
    // The first reading gives the start, each later one 61 s after it. The command thus sees its
    // limit pass at once, without a real wait.
    o.now = [this] { return start + std::chrono::seconds(++clock_reads > 1 ? 61 : 0); };
    auto reply = call(Json{{"pk", ""}, {"cs", ""}}, o).join_blocking();
    ASSERT_TRUE(reply);
    ASSERT_FALSE(*reply);
    EXPECT_EQ(reply->error(), "支付链接获取超时");
    EXPECT_FALSE(ui->has_window("s-payment"));
    // The list of opened windows keeps closed ones too: the window did open, once, before it was
    // closed for the timeout.
    EXPECT_EQ(ui->opened(), std::vector<std::string>{"s-payment"});
}

TEST_F(PaymentFlow, SecondCallWhileTheWindowExistsIsRejectedAtOnce) {
    auto first = call(Json{{"pk", "a"}, {"cs", "b"}}, options());
    // Without this wait the second call could open the window first, and the first would be the
    // one rejected.
    ASSERT_TRUE(window_open());
    auto second = call(Json{{"pk", "c"}, {"cs", "d"}}, options()).join_blocking();
    ASSERT_TRUE(second);
    ASSERT_FALSE(*second);
    EXPECT_EQ(second->error(), "支付窗口已存在");
    // The rejected call leaves the window alone: it still shows the first call's keys a and b.
    EXPECT_EQ(ui->window("s-payment")->url, "plovin://app/s-payment.html?pk=a&cs=b");
    // A gateway address: the window may close for it before it is recorded.
    (void)ui->simulate_navigation("s-payment", "https://pay.example.test/x");
    auto done = first.join_blocking();
    ASSERT_TRUE(done && *done);
    // Once it is gone, the next call opens it again.
    auto third = call(Json{{"pk", "e"}, {"cs", "f"}}, options());
    // The first reply has been joined and its window is gone, so a window seen now belongs to the
    // third call.
    ASSERT_TRUE(window_open());
    (void)ui->simulate_navigation("s-payment", "https://pay.example.test/y");
    auto again = third.join_blocking();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(**again, (Json{{"url", "https://pay.example.test/y"}}));
}

TEST_F(PaymentFlow, BadKeysOpenNothingAndABuildFailureIsNamed) {
    auto bad = call(Json{{"cs", "b"}}, options()).join_blocking();
    ASSERT_TRUE(bad);
    ASSERT_FALSE(*bad);
    EXPECT_EQ(bad->error(), "pk参数异常");
    // The keys are read before any window is built, so a bad pk leaves no trace in the shell.
    EXPECT_TRUE(ui->opened().empty());

    // An application without the page cannot build the window.
    shell::AppContext context;
    // Finds no asset under any name, so the embedded payment page cannot be resolved.
    context.assets = [](std::string_view) -> const shell::Asset* { return nullptr; };
    ASSERT_TRUE(ui->build(context));
    auto failed = call(Json{{"pk", "a"}, {"cs", "b"}}, options()).join_blocking();
    ASSERT_TRUE(failed);
    ASSERT_FALSE(*failed);
    // The caller gets this fixed text whatever reason the shell gave.
    EXPECT_EQ(failed->error(), "error build s-payment window");
}

}  // namespace
}  // namespace plovin::services::window
