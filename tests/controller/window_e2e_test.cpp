// End to end under X: the real plovin (gtk shell) against the stand-in
// service. The main page asks for payment addresses many times, one after
// another and at once: the hidden payment window mounts the stub checkout,
// the frame script submits it, and the gateway address comes back. Then the
// customer-service chat, served from the page host's own host, opens, gets
// its title bar late, and is closed from it.
#include <gtest/gtest.h>

#include "support/main_window_run.hpp"
#include "main/child_process.hpp"

#include <boost/url.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace plovin::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPaymentScript = R"JS(
(function () {
  const out = { done: false, sequential: [], concurrent: [], error: null };
  window.__pay = out;
  const call = (name, args) => window.plovin.invoke(name, args).then(v => ({ ok: v }), e => ({ err: e }));
  (async () => {
    for (let i = 0; i < 4; ++i) {
      out.sequential.push(await call('generator_s_payment_url', { params: { pk: 'pk_test_' + i, cs: 'cs_' + i + '&x=1#y+z' } }));
    }
    out.concurrent = await Promise.all([0, 1, 2].map(i =>
      call('generator_s_payment_url', { params: { pk: 'pk_c', cs: 'cs_c' + i } })));
    out.missing = await call('generator_s_payment_url', { params: { cs: 'x' } });
    out.done = true;
  })().catch(e => { out.error = String(e); out.done = true; });
  return 1;
})()
)JS";

// Percent-encodes everything but letters, digits and - . _ ~, so "cs_0&x=1#y+z" becomes
// "cs_0%26x%3D1%23y%2Bz".
std::string encode_component(const std::string& s) {
    return boost::urls::encode(s, boost::urls::unreserved_chars);
}

class WindowsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves SetUp, and GoogleTest then does not run the test body, so the pointers
        // below may stay null.
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
        // Checked first, because the port read below exists only once the service is up.
        ASSERT_TRUE(e2e.service_started()) << e2e.failure();
        service = &e2e.service();
        auto& options = e2e.options;
        const std::string port = std::to_string(service->port());
        options.extra_env["PLOVIN_PAYMENT_SCRIPT_URL"] = "https://localhost:" + port + "/checkout/provider.js";
        options.extra_env["PLOVIN_PAYMENT_CHECKOUT_ORIGIN"] = "https://localhost:" + port;
        options.extra_env["PLOVIN_PAYMENT_GATEWAY_HOST"] = "127.0.0.1";
        // The chat on the page host's own host: each window keeps its own rights.
        options.extra_env["PLOVIN_CHAT_HOST"] = "localhost";
        run = &e2e.run();
        // Comes after all options are filled in, since the environment is what the program is
        // started with.
        ASSERT_TRUE(e2e.open()) << e2e.failure();
    }

    Json windows() { return control.request({{"op", "windows"}})["value"]; }
    // Counts from the start of the run, so a test that expects one more call takes the number
    // beforehand.
    std::size_t calls_named(const std::string& name) {
        std::size_t n = 0;
        const Json calls = control.request({{"op", "calls"}});
        for (const auto& c : calls["value"]) n += c == name;
        return n;
    }
    std::string diagnostics() { return e2e.diagnostics(); }

    MainWindowRun e2e;
    StandInService* service = nullptr;
    PlovinRun* run = nullptr;
    // Refers into e2e and so has to be declared after it, as members are initialised in order of
    // declaration.
    Control& control = e2e.control;
};

TEST_F(WindowsEndToEnd, PaymentAddressesOneAfterAnotherAndAtOnce) {
    // The evaluation returns as soon as the calls are under way; its ok says only that the script
    // ran, not how the payments went.
    auto started = control.eval("main", kPaymentScript);
    ASSERT_EQ(started["ok"], true) << started.dump();
    Json pay;
    // One limit for all eight calls: four in turn, three at once and one without a pk.
    ASSERT_TRUE(wait_until(
        [&] {
            pay = control.eval_json("main", "window.__pay");
            return pay.is_object() && pay["done"] == true;
        },
        300s))
        << pay.dump() << diagnostics();
    // Set only when the script itself threw; refused commands are found in their own entries.
    ASSERT_TRUE(pay["error"].is_null()) << pay["error"];

    const std::string gateway = "https://127.0.0.1:" + std::to_string(service->port()) + "/checkout/gateway.html?session=";
    auto answered = [&](const std::string& cs) {
        // The whole expected reply, with the secret encoded exactly once in the session parameter.
        return Json{{"ok", {{"success", true}, {"msg", "成功"}, {"data", {{"url", gateway + encode_component(cs)}}}}}};
    };
    ASSERT_EQ(pay["sequential"].size(), 4U);
    for (int i = 0; i < 4; ++i) {
        // The characters &, =, # and + would split or cut the address, or turn into a space, if
        // the secret were put in unencoded.
        const std::string cs = "cs_" + std::to_string(i) + "&x=1#y+z";
        EXPECT_EQ(pay["sequential"][i], answered(cs)) << i << diagnostics();
    }
    // At once: the window is one; the calls it cannot take are refused.
    std::size_t served = 0;
    ASSERT_EQ(pay["concurrent"].size(), 3U);
    for (int i = 0; i < 3; ++i) {
        const Json& reply = pay["concurrent"][i];
        if (reply == answered("cs_c" + std::to_string(i))) {
            ++served;
        } else {
            // How many of the three are served depends on timing, so each must be either a full
            // answer for its own cs or exactly this refusal.
            EXPECT_EQ(reply, (Json{{"err", "支付窗口已存在"}})) << reply.dump();
        }
    }
    EXPECT_GE(served, 1U);
    EXPECT_EQ(pay["missing"], (Json{{"err", "pk参数异常"}}));

    // Each checkout was submitted once, by the frame script.
    std::size_t submits = 0;
    const auto requests = service->requests();
    for (const auto& r : requests)
        if (r.value("target", "").starts_with("/checkout/submitted.json")) ++submits;
    // Refused calls submit nothing: with one of the three served the count is 5, with all served
    // it is 7. A checkout submitted twice would exceed it.
    EXPECT_EQ(submits, 4U + served);
    EXPECT_FALSE(windows().contains("s-payment")) << windows().dump();
    // The addresses carry the client secret: never logged.
    EXPECT_EQ(run->log_text().find("cs_1"), std::string::npos);
}

TEST_F(WindowsEndToEnd, PaymentPageBlocksReloadButNotTheShiftedKeyAndAnswersItsOwnGatewayNavigation) {
    // Empty keys: the page mounts no checkout and waits.
    auto called = control.eval("main", "window.__pay1 = null; window.plovin.invoke('generator_s_payment_url', "
                                       "{params: {pk: '', cs: ''}}).then(v => window.__pay1 = {ok: v}, "
                                       "e => window.__pay1 = {err: e}); 1");
    ASSERT_EQ(called["ok"], true) << called.dump();
    Json loaded;
    ASSERT_TRUE(wait_until(
        [&] {
            // The window appears some time after the call, so nothing is evaluated in it before it
            // is listed.
            if (!windows().contains("s-payment")) return false;
            loaded = control.eval("s-payment", "document.readyState === 'complete' && !!window.plovinEvent")["value"];
            return loaded == true;
        },
        60s))
        << windows().dump() << diagnostics();
    // dispatchEvent returns false when a handler cancelled the event, so the negation gives true
    // for a blocked key. This works only with cancelable set. Ctrl+R, F7 and F8 are blocked;
    // Ctrl+Shift+R and a plain r go through.
    auto blocked = control.eval("s-payment", R"JS(JSON.stringify([
      {key: 'r', ctrlKey: true}, {key: 'R', ctrlKey: true, shiftKey: true}, {key: 'r'}, {key: 'F7'}, {key: 'F8'}
    ].map(init => !window.dispatchEvent(new KeyboardEvent('keydown', Object.assign({cancelable: true}, init))))))JS")["value"];
    // The array may arrive as JSON text. Parsing without exceptions turns bad text into a
    // discarded value, which fails the comparison below instead of throwing.
    if (blocked.is_string()) blocked = Json::parse(blocked.get<std::string>(), nullptr, false);
    EXPECT_EQ(blocked, Json::parse("[true,false,false,true,true]")) << blocked.dump();

    // The page's own way to the gateway is captured like the checkout's.
    const std::string gateway = "https://127.0.0.1:" + std::to_string(service->port()) + "/checkout/gateway.html?session=own";
    control.eval("s-payment", "location.href = '" + gateway + "'; 1");
    Json reply;
    // The global was set to null before the call, so the first other value is the command's
    // outcome, good or bad.
    ASSERT_TRUE(wait_until([&] { return !(reply = control.eval_json("main", "window.__pay1")).is_null(); }, 60s))
        << diagnostics();
    EXPECT_EQ(reply, (Json{{"ok", {{"success", true}, {"msg", "成功"}, {"data", {{"url", gateway}}}}}}));
    // The window may still be listed for a moment after the reply, so its end is awaited.
    EXPECT_TRUE(wait_until([&] { return !windows().contains("s-payment"); }, 30s)) << windows().dump();
}

TEST_F(WindowsEndToEnd, ChatWindowGetsItsTitleBarAndClosesFromIt) {
    const std::string chat = "https://localhost:" + std::to_string(service->port()) + "/chat/index.html";
    // The second round shows that closing the window frees its label, so that the chat can be
    // opened again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto opened = control.eval("main", "window.__chat = null; window.plovin.invoke('open_custom_window', {url: '" +
                                               chat + "'}).then(v => window.__chat = {ok: v}, e => window.__chat = {err: e}); 1");
        ASSERT_EQ(opened["ok"], true) << opened.dump();
        Json reply;
        ASSERT_TRUE(wait_until([&] { return !(reply = control.eval_json("main", "window.__chat")).is_null(); }, 60s));
        EXPECT_EQ(reply, (Json{{"ok", {{"success", true}, {"msg", "成功"}, {"data", nullptr}}}}));
        // A second open while it stands is refused with the shell's text.
        if (round == 0) {
            // A global of its own keeps this refusal apart from the first call's reply.
            auto again = control.eval("main", "window.__chat2 = null; window.plovin.invoke('open_custom_window', {url: '" +
                                                  chat + "'}).then(v => window.__chat2 = {ok: v}, e => window.__chat2 = {err: e}); 1");
            ASSERT_EQ(again["ok"], true);
            Json second;
            ASSERT_TRUE(wait_until([&] { return !(second = control.eval_json("main", "window.__chat2")).is_null(); }, 60s));
            EXPECT_EQ(second, (Json{{"err", "a window with label customService already exists"}}));
            // The refusal must also show up in the program's output, which may come later than the
            // reply in the page.
            EXPECT_TRUE(wait_until([&] { return run->output().find("err: a window with label customService already exists") != std::string::npos; }, 30s));
        }

        // The close button comes with the late header, once.
        Json state;
        ASSERT_TRUE(wait_until(
            [&] {
                state = control.eval("customService",
                                     "JSON.stringify({buttons: document.querySelectorAll('.custom-closebtn').length,"
                                     " header: (document.querySelector('.pClayout-header') || {getAttribute: () => null})"
                                     ".getAttribute('data-plovin-drag-region'),"
                                     " title: (document.querySelector('.pClayout-header-title') || {getAttribute: () => null})"
                                     ".getAttribute('data-plovin-drag-region'),"
                                     " last: document.querySelector('.pClayout-header') &&"
                                     " document.querySelector('.pClayout-header').lastElementChild.className})")["value"];
                if (state.is_string()) state = Json::parse(state.get<std::string>(), nullptr, false);
                // Exactly one: a title bar fitted twice would give two buttons and never satisfy
                // this.
                return state.is_object() && state["buttons"] == 1;
            },
            60s))
            << state.dump() << diagnostics();
        EXPECT_EQ(state["header"], "true");
        EXPECT_EQ(state["title"], "true");
        EXPECT_EQ(state["last"], "custom-closebtn");

        // The browser's own actions are blocked; F12 asks for the devtools.
        const std::size_t f12_before = calls_named("common_toggle_devtools");
        // One entry per event, true where it was cancelled. The plain a at the end must pass,
        // which shows that the page does not simply block every key.
        auto blocked = control.eval("customService", R"JS(JSON.stringify([
          ['keydown', {key: 'r', ctrlKey: true}], ['keydown', {key: 'F7'}], ['keydown', {key: 'F8'}],
          ['keydown', {key: 'F12'}], ['contextmenu', {}], ['dragover', {}], ['drop', {}], ['keydown', {key: 'a'}]
        ].map(([type, init]) => !window.dispatchEvent(type.startsWith('key')
            ? new KeyboardEvent(type, Object.assign({cancelable: true}, init))
            : new Event(type, {cancelable: true})))))JS")["value"];
        if (blocked.is_string()) blocked = Json::parse(blocked.get<std::string>(), nullptr, false);
        EXPECT_EQ(blocked, Json::parse("[true,true,true,true,true,true,true,false]")) << blocked.dump();
        // The command arrives after the key event has returned, so it is awaited; the exact count
        // means one press asks once.
        EXPECT_TRUE(wait_until([&] { return calls_named("common_toggle_devtools") == f12_before + 1; }, 30s))
            << control.request({{"op", "calls"}}).dump();

        // Any other command is refused for the chat page.
        control.eval("customService", "window.__other = null; window.plovin.invoke('common_get_client_config')"
                                      ".then(v => window.__other = {ok: v}, e => window.__other = {err: e}); 1");
        Json other;
        ASSERT_TRUE(wait_until([&] { return !(other = control.eval("customService", "window.__other")["value"]).is_null(); }, 30s));
        // Must be an error: the page on the chat's host gets no client configuration, although its
        // host name is the page host's own.
        ASSERT_TRUE(other.contains("err")) << other.dump();
        EXPECT_NE(other["err"].get<std::string>().find("refused"), std::string::npos) << other.dump();

        // The button closes the chat, and only the chat.
        control.eval("customService", "document.querySelector('.custom-closebtn').click(); 1");
        ASSERT_TRUE(wait_until([&] { return !windows().contains("customService"); }, 30s)) << windows().dump();
        // Checked after the chat has gone, so closing it cannot have taken the main window along.
        EXPECT_TRUE(windows().contains("main"));
    }
}

}  // namespace
}  // namespace plovin::testing
