/*
 * Drives the shell without a display: tests act as a page by naming a window, an origin and a
 * command, then look at the reply and at what the shell recorded. A call first has to pass the
 * access list; the shell: commands used here are then answered by the shell itself, and other
 * commands go to the handler set by the test. Each test builds its own shell before opening
 * windows, and a handler is needed only where a command may get past the shell.
 */
#include "shell/headless.hpp"

#include "support/scoped_env.hpp"
#include "support/scratch_dir.hpp"
#include "support/stand_in_explorer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <thread>

namespace plovin::shell {
namespace {

using namespace std::chrono_literals;

// Leaves every other option at its default, so a test sets only what it is about.
WindowOptions embedded_window(std::string label, std::string page) {
    WindowOptions o;
    o.label = std::move(label);
    o.page.embedded = std::move(page);
    return o;
}

// The refusals in these tests rest on this list: the embedded origin may call only from loading,
// with no command limit, and the other origin only from main with ping. Widening an entry would
// turn expected refusals into allowed calls.
AppContext context() {
    AppContext c;
    c.access = {{std::string(embedded_origin), {"loading"}, {}}, {"https://page.example.com", {"main"}, {"ping"}}};
    return c;
}

// Echoes the call back from another thread, as a command task would.
void echo_handler(CommandCall call, ReplyFn reply) {
    // The thread is detached and may outlive this function, so it must own both the call and the
    // reply function; references would dangle.
    std::thread([call = std::move(call), reply = std::move(reply)]() mutable {
        reply({true, Json{{"name", call.name}, {"args", call.args}, {"window", call.window}, {"origin", call.origin}}});
    }).detach();
}

TEST(HeadlessShell, PageCallsReachTheHandlerOnlyWhenAllowed) {
    HeadlessShell shell;
    ASSERT_TRUE(shell.build(context()));
    // Set before the first call, so that each allowed call in the table has something to answer
    // it.
    shell.set_command_handler(&echo_handler);
    ASSERT_TRUE(shell.open_window(embedded_window("loading", "loading.html")));
    WindowOptions main;
    main.label = "main";
    main.page.url = "https://page.example.com/index.html";
    ASSERT_TRUE(shell.open_window(main));

    struct Case {
        const char* window;
        const char* origin;
        const char* name;
        bool reaches_handler;
    } cases[] = {
        {"loading", "plovin://app", "common_loading_load_complete", true},
        {"main", "https://page.example.com", "ping", true},
        {"main", "https://page.example.com", "vund_start", false},  // outside the entry's command list
        {"main", "plovin://app", "common_loading_load_complete", false},
        {"loading", "https://page.example.com", "ping", false},
        {"main", "http://page.example.com", "ping", false},
        {"gone", "plovin://app", "ping", false},  // no such window
    };
    for (const auto& c : cases) {
        auto reply = shell.invoke_as_blocking(c.window, c.origin, c.name, Json{{"params", 1}});
        // The echo handler replies with ok set, so ok tells whether the call got through to it.
        EXPECT_EQ(reply.ok, c.reaches_handler) << c.window << " " << c.origin << " " << c.name << reply.value.dump();
        if (c.reaches_handler) {
            EXPECT_EQ(reply.value["name"], c.name);
            // The window in the call comes from the shell, not from the page's arguments, which
            // hold only params.
            EXPECT_EQ(reply.value["window"], c.window);
            EXPECT_EQ(reply.value["args"], (Json{{"params", 1}}));
        } else {
            // A refused call carries its reason as plain text in the value.
            EXPECT_TRUE(reply.value.is_string());
        }
    }

    // The same path through the awaitable form, this time with null arguments. The outer result
    // tells whether the call could be awaited, the inner ok how the command ended.
    auto async_reply =
        runtime::block_on(shell.invoke_as("loading", "plovin://app", "common_loading_load_complete", nullptr));
    ASSERT_TRUE(async_reply);
    EXPECT_TRUE(async_reply->ok);
}

// A raw call message is read whole: a NUL byte, text after the value or
// nesting past the bound refuses it, and nothing reaches the handler.
TEST(HeadlessShell, RawMessagesAreReadWhole) {
    HeadlessShell shell;
    ASSERT_TRUE(shell.build(context()));
    shell.set_command_handler(&echo_handler);
    ASSERT_TRUE(shell.open_window(embedded_window("loading", "loading.html")));
    using namespace std::string_literals;
    // The brackets balance, so the message is well-formed and can be refused only for its depth:
    // 513 arrays inside the message object.
    const std::string deep = std::string(513, '[') + std::string(513, ']');
    struct Case {
        const char* name;
        std::string message;
        bool ok;
        std::string value_start;  // of the reply's value: the echoed name, or the refusal
    };
    // Messages are std::string because a C string would end at the NUL and hide what follows it.
    // The cases with a second call would look valid to a reader that stops after the first value.
    const Case cases[] = {
        {"whole", R"({"name":"ping","args":{"params":1}})", true, "ping"},
        {"nul_then_a_second_call", R"({"name":"ping","args":{}})"s + '\0' + R"({"name":"b"})", false, "bad page call"},
        {"nul_after_the_call", R"({"name":"ping","args":{}})"s + '\0', false, "bad page call"},
        {"two_calls", R"({"name":"ping","args":{}}{"name":"b"})", false, "bad page call"},
        {"deep_args", R"({"name":"ping","args":)" + deep + "}", false, "bad page call"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = shell.invoke_message_blocking("loading", "plovin://app", c.message);
        EXPECT_EQ(reply.ok, c.ok) << reply.value.dump();
        const Json& shown = c.ok ? reply.value["name"] : reply.value;
        // Reading the value as a string below would throw on any other type.
        ASSERT_TRUE(shown.is_string()) << reply.value.dump();
        EXPECT_TRUE(shown.get<std::string>().starts_with(c.value_start)) << reply.value.dump();
    }
}

TEST(HeadlessShell, BuiltinCloseActsOnTheCallingWindowOnly) {
    HeadlessShell shell;
    ASSERT_TRUE(shell.build(context()));
    int handled = 0;
    // Counts calls that get past the shell; the count must still be 0 at the end, for the refused
    // close as well as for the one carried out.
    shell.set_command_handler([&handled](CommandCall, ReplyFn reply) {
        ++handled;
        reply({true, nullptr});
    });
    ASSERT_TRUE(shell.open_window(embedded_window("loading", "loading.html")));
    ASSERT_TRUE(shell.open_window(embedded_window("other", "loading.html")));

    // The window other shows the same page from the same origin, but the access list names only
    // loading, so it must stay open.
    EXPECT_FALSE(shell.invoke_as_blocking("other", "plovin://app", "shell:close", nullptr).ok);  // not allowed there
    EXPECT_TRUE(shell.has_window("other"));
    EXPECT_TRUE(shell.invoke_as_blocking("loading", "plovin://app", "shell:close", nullptr).ok);
    EXPECT_FALSE(shell.has_window("loading"));
    EXPECT_TRUE(shell.has_window("other"));
    EXPECT_EQ(handled, 0);
}

// The page reports where its window takes clicks; the shell keeps it for
// that window. Malformed reports are refused and change nothing.
TEST(HeadlessShell, InputRegionsAreRecordedForTheCallingWindow) {
    HeadlessShell shell;
    ASSERT_TRUE(shell.build(context()));
    ASSERT_TRUE(shell.open_window(embedded_window("loading", "loading.html")));
    EXPECT_EQ(shell.window("loading")->input_region, std::nullopt);  // the whole window until reported
    const Json button{{"rects", Json::array({{{"x", 657}, {"y", 30}, {"width", 48}, {"height", 48}}})}};
    ASSERT_TRUE(shell.invoke_as_blocking("loading", "plovin://app", "shell:set_input_region", button).ok);
    auto region = shell.window("loading")->input_region;
    ASSERT_TRUE(region.has_value());
    ASSERT_EQ(region->size(), 1u);
    EXPECT_DOUBLE_EQ((*region)[0].x, 657);
    EXPECT_DOUBLE_EQ((*region)[0].height, 48);
    // An empty list is a valid report and is stored as an empty region, which is not the same as
    // no report at all.
    ASSERT_TRUE(shell.invoke_as_blocking("loading", "plovin://app", "shell:set_input_region", Json{{"rects", Json::array()}}).ok);
    EXPECT_EQ(shell.window("loading")->input_region, std::vector<WindowBounds>{});

    // In order: no object, rects that is no array, a missing height, a negative width and a number
    // given as text.
    const Json bad[] = {
        nullptr,
        Json{{"rects", "all"}},
        Json{{"rects", Json::array({{{"x", 0}, {"y", 0}, {"width", 10}}})}},
        Json{{"rects", Json::array({{{"x", 0}, {"y", 0}, {"width", -1}, {"height", 10}}})}},
        Json{{"rects", Json::array({{{"x", "0"}, {"y", 0}, {"width", 1}, {"height", 10}}})}},
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(args.dump());
        const auto reply = shell.invoke_as_blocking("loading", "plovin://app", "shell:set_input_region", args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, "command shell:set_input_region needs {rects: [{x, y, width, height}]}");
        // Still the empty region stored above: a bad report neither clears it back to unset nor
        // replaces it.
        EXPECT_EQ(shell.window("loading")->input_region, std::vector<WindowBounds>{});
    }
}

struct LinkCase {
    const char* name;
    std::string url;
    bool opens;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LinkCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

// "shell:open" hands a mail, phone or web link to the default handler as one
// argument; every other link is refused with its reason and starts nothing.
class HeadlessLinkOpen : public ::testing::TestWithParam<LinkCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(shell_.build(context()));
        ASSERT_TRUE(shell_.open_window(embedded_window("loading", "loading.html")));
    }
    plovin::testing::ScratchDir dir_;
    plovin::testing::StandInExplorer explorer_{dir_.path()};
    plovin::testing::ScopedEnv env_{"PLOVIN_EXPLORER", explorer_.program().string()};
    HeadlessShell shell_;
};

TEST_P(HeadlessLinkOpen, OpensOnlyLinksForTheDefaultHandler) {
    const auto& c = GetParam();
    auto reply = shell_.invoke_as_blocking("loading", "plovin://app", "shell:open", Json{{"url", c.url}});
    if (!c.opens) {
        EXPECT_FALSE(reply.ok);
        // The refusal repeats the link unchanged, line breaks and shell characters included.
        EXPECT_EQ(reply.value, Json("link refused: " + c.url));
    } else {
        EXPECT_TRUE(reply.ok) << reply.value.dump();
    }
    // A link that does open comes after it, so the record is complete when it shows.
    const std::string marker = "https://marker.example.com/" + std::string(c.name);
    ASSERT_TRUE(shell_.invoke_as_blocking("loading", "plovin://app", "shell:open", Json{{"url", marker}}).ok);
    // A refused link leaves only the marker to wait for, an opened one makes two records. Without
    // the marker a refused case could pass simply because it looked too early.
    ASSERT_TRUE(explorer_.wait_for(c.opens ? 2 : 1));
    auto opened = explorer_.opened();
    // The two links may be recorded in either order, so both lists are sorted before they are
    // compared.
    std::ranges::sort(opened);
    // Each record is expected as "1 " and then the whole link, so a link with a space or quotes
    // must arrive in one piece.
    std::vector<std::string> expected{"1 " + marker};
    if (c.opens) expected.push_back("1 " + c.url);
    std::ranges::sort(expected);
    EXPECT_EQ(opened, expected);
}

// Many rows sit just on either side of a rule: a tel link opens but not with a leading plus, and a
// mailto link needs more than one character after the scheme.
INSTANTIATE_TEST_SUITE_P(
    Links, HeadlessLinkOpen,
    ::testing::Values(LinkCase{"mailto", "mailto:support@plovin.example.com", true},
                      LinkCase{"tel", "tel:10086", true},
                      LinkCase{"tel with a leading plus", "tel:+8610086", false},
                      LinkCase{"http", "http://plovin.example.com/a?b=c d", true},
                      LinkCase{"https", "https://plovin.example.com/", true},
                      LinkCase{"https, word in another script", "https://例子.example.com/", true},
                      LinkCase{"shell characters stay one argument", "https://x.example.com/$(id);`id`'\"", true},
                      LinkCase{"scheme and one word character only", "mailto:a", false},
                      LinkCase{"no word character after the scheme", "https://-x.example.com", false},
                      LinkCase{"upper-case scheme", "HTTPS://plovin.example.com", false},
                      LinkCase{"javascript", "javascript:alert(1)", false},
                      LinkCase{"file", "file:///etc/passwd", false},
                      LinkCase{"bare word", "plovin", false},
                      LinkCase{"empty", "", false},
                      LinkCase{"line break", "https://plovin.example.com/\n--help", false},
                      LinkCase{"carriage return", "mailto:a@b.example.com\rx", false},
                      LinkCase{"invalid UTF-8", "https://plovin.example.com/\xff", false}),
    [](const auto& info) {
        // GoogleTest takes only letters, digits and underscores in these names, so "line break"
        // becomes "line_break". Names must also be unique, so two cases may not differ in
        // punctuation alone.
        std::string name = info.param.name;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(HeadlessShell, OpenNeedsAUrlText) {
    HeadlessShell shell;
    ASSERT_TRUE(shell.build(context()));
    ASSERT_TRUE(shell.open_window(embedded_window("loading", "loading.html")));
    // Null, an object without url, a url that is a number, and a bare text in place of the object.
    // All fail before the link itself is judged, hence a different text from "link refused".
    for (const Json& args : {Json(nullptr), Json::object(), Json{{"url", 5}}, Json("https://x.example.com")}) {
        auto reply = shell.invoke_as_blocking("loading", "plovin://app", "shell:open", args);
        EXPECT_FALSE(reply.ok) << args.dump();
        EXPECT_EQ(reply.value, Json("shell:open needs a url text")) << args.dump();
    }
}

TEST(HeadlessShell, WindowsKeepOptionsAndState) {
    HeadlessShell shell;
    ASSERT_TRUE(shell.build(context()));
    auto o = embedded_window("loading", "loading.html");
    o.width = 735;
    o.height = 420;
    o.visible = false;
    ASSERT_TRUE(shell.open_window(o));
    EXPECT_FALSE(shell.open_window(o)) << "a label opens one window";
    // With neither a url nor an embedded page there is nothing to show, so opening fails.
    WindowOptions no_page;
    no_page.label = "x";
    EXPECT_FALSE(shell.open_window(no_page));

    EXPECT_EQ(shell.is_visible("loading").value(), false);
    EXPECT_EQ(shell.is_focused("loading").value(), false);
    ASSERT_TRUE(shell.show("loading"));
    ASSERT_TRUE(shell.focus("loading"));
    EXPECT_EQ(shell.is_focused("loading").value(), true);
    ASSERT_TRUE(shell.minimize("loading"));
    EXPECT_EQ(shell.is_minimized("loading").value(), true);
    // Minimizing also takes the focus that was given just above.
    EXPECT_EQ(shell.is_focused("loading").value(), false);
    ASSERT_TRUE(shell.set_bounds("loading", {10, 20, 300, 200}));
    EXPECT_EQ(shell.bounds("loading")->width, 300);
    // Even without a real window the handle is nonzero, because 0 is the answer for an unknown
    // label, as checked at the end.
    EXPECT_NE(shell.native_handle("loading"), 0u);

    // Every one of these operations must fail with the same text for a label that is not open.
    for (auto r : {shell.show("nope"), shell.hide("nope"), shell.close("nope"), shell.emit("nope", "e", nullptr)})
        EXPECT_EQ(r.error(), "window nope not found");
    EXPECT_FALSE(shell.is_visible("nope"));
    EXPECT_EQ(shell.native_handle("nope"), 0u);
}

TEST(HeadlessShell, RecordsEventsDialogsTrayAndExit) {
    HeadlessShell shell;
    ASSERT_TRUE(shell.build(context()));
    ASSERT_TRUE(shell.open_window(embedded_window("loading", "loading.html")));
    ASSERT_TRUE(shell.emit("loading", "start_client_update", ""));
    ASSERT_TRUE(shell.emit("loading", "change_client_update", Json{{"progress", 12.5}}));
    // Waits until both events are recorded, at most 30 seconds.
    ASSERT_TRUE(shell.wait_events("loading", 2, 30s));
    auto events = shell.events("loading");
    // Stops on a wrong count before the list is indexed.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].event, "change_client_update");
    EXPECT_EQ(events[1].payload["progress"], 12.5);

    shell.message_dialog("t", "x", DialogKind::error, "loading");
    shell.message_dialog("t", "y", DialogKind::info, "main");  // no such window: no owner
    // Sets in advance what ask_dialog returns, since nobody is there to click.
    shell.set_ask_answer(false);
    EXPECT_FALSE(shell.ask_dialog("q", "z", std::nullopt));
    auto dialogs = shell.dialogs();
    ASSERT_EQ(dialogs.size(), 3u);
    EXPECT_EQ(dialogs[0].owner, "loading");
    EXPECT_EQ(dialogs[1].owner, std::nullopt);
    // A question is recorded without a kind, which sets it apart from the two message dialogs.
    EXPECT_EQ(dialogs[2].kind, std::nullopt);

    std::vector<std::string> clicked;
    shell.set_tray({{"quit", "退出"}}, [&clicked](const TrayEvent& e) { clicked.push_back(e.item_id); });
    // The handler must have run by the time this returns, as the list is checked right after
    // without waiting.
    shell.tray_event({TrayEventKind::item_clicked, "quit"});
    EXPECT_EQ(clicked, std::vector<std::string>{"quit"});

    // The new thread may reach run before or after exit is called below, and run has to return 3
    // either way.
    std::thread loop([&shell] { EXPECT_EQ(shell.run(), 3); });
    shell.exit(3);
    loop.join();
    EXPECT_EQ(shell.exit_code(), 3);
    // Ending the loop also closes the windows and removes the tray; this is checked after the
    // join, when run has returned.
    EXPECT_FALSE(shell.has_window("loading"));
    EXPECT_FALSE(shell.tray_set());
}

TEST(HeadlessShell, NavigationHookDecides) {
    HeadlessShell shell;
    ASSERT_TRUE(shell.build(context()));
    std::vector<std::string> seen;
    auto o = embedded_window("pay", "loading.html");
    // Returning true lets the navigation go ahead. The hook holds a reference to seen, which
    // therefore must outlive the calls below.
    o.navigation_hook = [&seen](const std::string& url) {
        seen.push_back(url);
        return url.find("blocked") == std::string::npos;
    };
    ASSERT_TRUE(shell.open_window(o));
    EXPECT_TRUE(shell.simulate_navigation("pay", "https://gateway.example.com/ok"));
    EXPECT_FALSE(shell.simulate_navigation("pay", "https://blocked.example.com/"));
    // The blocked address was shown to the hook but not taken over, so the window keeps the last
    // one allowed.
    EXPECT_EQ(shell.window("pay")->url, "https://gateway.example.com/ok");
    // One question for each navigation, and none for the page the window was opened with.
    EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace plovin::shell
