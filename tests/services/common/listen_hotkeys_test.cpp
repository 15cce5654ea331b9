/*
 * Follows a key from raw readings to published events, one stage per group of tests: the
 * code-to-name table, the comparison of a reading with the names already held, the polling loop
 * that feeds a channel, and the listener that hands changes to a publisher. Most tests replay a
 * script through ScriptedKeys, so the expected changes follow from the script alone; the last one
 * presses a real key on the X display. Listener results arrive while the test waits, so Published
 * and KeyEvents collect them under a mutex and signal a condition variable. Collectors are set up
 * before a listener starts, so that no early change is missed.
 */
#include "services/common/listen_hotkeys.hpp"

#include "runtime/log.hpp"
#include "store/event_store.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdlib>
#include <set>

namespace plovin::services::common {

// GoogleTest finds this by argument-dependent lookup when a comparison fails, which is why it
// stands outside the unnamed namespace below.
void PrintTo(const KeyChange& c, std::ostream* os) { *os << (c.down ? "down " : "up ") << c.name; }

namespace {

// Each code is the index of the bit to set. An empty list gives a reading with no key held.
platform::KeyReading keys(std::initializer_list<int> codes) {
    platform::KeyReading r;
    for (int c : codes) r.set(static_cast<std::size_t>(c));
    return r;
}

KeyChange down(const char* n) { return {true, n}; }
KeyChange up(const char* n) { return {false, n}; }

TEST(KeyNames, NinetySixNamedCodes) {
    // The set drops repeated names while the counter does not, so the gap between the two totals
    // is the number of codes that share a name.
    std::set<std::string_view> names;
    int named = 0;
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would
    // never end.
    for (int vk = 0; vk < 256; ++vk) {
        if (auto n = key_name_for_vk(static_cast<std::uint8_t>(vk))) {
            ++named;
            names.insert(*n);
        }
    }
    // 97 codes: both Windows keys share "Meta".
    EXPECT_EQ(named, 97);
    EXPECT_EQ(names.size(), 96U);

    struct Case {
        int vk;
        const char* name;  // nullptr: unnamed
    };
    // Mostly the edges of ranges: 0x7B is the last F key with a name and 0x7C directly after it
    // has none. The side-neutral modifiers 0x10 to 0x12 are unnamed, while the sided codes such as
    // 0xA0 have names.
    const Case cases[] = {
        {0x30, "Key0"}, {0x39, "Key9"}, {0x41, "A"}, {0x5A, "Z"}, {0x60, "Numpad0"}, {0x69, "Numpad9"},
        {0x70, "F1"}, {0x7B, "F12"}, {0x7C, nullptr}, {0x87, nullptr}, {0x08, "Backspace"}, {0x0D, "Enter"},
        {0x5B, "Meta"}, {0x5C, "Meta"}, {0x5D, nullptr}, {0x10, nullptr}, {0x11, nullptr}, {0x12, nullptr},
        {0xA0, "LShift"}, {0xA5, "RAlt"}, {0x01, nullptr}, {0x02, nullptr}, {0x06, nullptr}, {0x13, nullptr},
        {0x2C, nullptr}, {0x90, nullptr}, {0x91, nullptr}, {0x6C, nullptr}, {0x6E, nullptr},
        {0x6D, "NumpadSubtract"}, {0xBE, "Dot"}, {0xC0, "Grave"}, {0xDC, "BackSlash"}, {0xDE, "Apostrophe"},
        {0x00, nullptr}, {0xFF, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vk);
        const auto n = key_name_for_vk(static_cast<std::uint8_t>(c.vk));
        if (c.name) {
            // Fatal, so that an unnamed code ends the test here and the empty optional is not
            // dereferenced below.
            ASSERT_TRUE(n.has_value());
            EXPECT_EQ(*n, c.name);
        } else {
            EXPECT_FALSE(n.has_value());
        }
    }
}

TEST(KeyDiff, ReadingSequences) {
    struct Case {
        const char* name;
        std::vector<platform::KeyReading> readings;
        // An empty inner list means that the reading must report nothing.
        std::vector<std::vector<KeyChange>> expected;  // per reading
    };
    // In the Meta case 0x5B goes down, 0x5C joins and 0x5B leaves; the name stays held throughout,
    // so "up" comes only when both are gone. In the last case Z is pressed a reading before A, so
    // Z is released first although 0x5A is the higher code.
    const Case cases[] = {
        {"held key reports once each way",
         {keys({0x41}), keys({0x41}), keys({0x41}), keys({})},
         {{down("A")}, {}, {}, {up("A")}}},
        {"both Windows keys are one Meta",
         {keys({0x5B}), keys({0x5B, 0x5C}), keys({0x5C}), keys({})},
         {{down("Meta")}, {}, {}, {up("Meta")}}},
        {"both pressed together give one down",
         {keys({0x5B, 0x5C}), keys({})},
         {{down("Meta")}, {up("Meta")}}},
        {"side-neutral codes are silent", {keys({0x10, 0xA0}), keys({0x10, 0xA1}), keys({})},
         {{down("LShift")}, {up("LShift"), down("RShift")}, {up("RShift")}}},
        {"mouse and unnamed codes are silent", {keys({0x01, 0x02, 0x5D, 0x90}), keys({})}, {{}, {}}},
        {"releases before presses, presses in code order",
         {keys({0x5A, 0x41}), keys({0x42, 0x30})},
         {{down("A"), down("Z")}, {up("A"), up("Z"), down("Key0"), down("B")}}},
        {"releases follow press order, not code order",
         {keys({0x5A}), keys({0x5A, 0x41}), keys({})},
         {{down("Z")}, {down("A")}, {up("Z"), up("A")}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Carries the held names from one reading to the next, in press order, so it must outlive
        // the inner loop and start empty for each case.
        std::vector<std::string> pressed;
        ASSERT_EQ(c.readings.size(), c.expected.size());
        for (std::size_t i = 0; i < c.readings.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(diff_key_reading(pressed, c.readings[i]), c.expected[i]);
        }
    }
}

// Plays a fixed sequence of readings, then stays at the last one.
class ScriptedKeys final : public platform::KeySource {
public:
    // The script needs at least one reading, since read() takes the front without checking for an
    // empty queue.
    explicit ScriptedKeys(std::vector<platform::KeyReading> script) : script_(script.begin(), script.end()) {}
    platform::KeyReading read() override {
        std::lock_guard lock(mutex_);
        ++reads_;
        // The last reading is never removed. A poller that reads on after the script has ended
        // sees the same keys held and so finds no further change.
        if (script_.size() > 1) {
            auto r = script_.front();
            script_.pop_front();
            return r;
        }
        return script_.front();
    }
    int reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }

private:
    // Mutable so that the const reads() can lock it too.
    mutable std::mutex mutex_;
    std::deque<platform::KeyReading> script_;
    int reads_ = 0;
};

TEST(KeyPolling, SendsChangesInOrderUntilStopped) {
    // Five readings give five changes: the empty third one releases A and B together, and the
    // repeated fifth adds nothing. C stays held at the end, so no "up" follows it.
    ScriptedKeys source({keys({0x41}), keys({0x41, 0x42}), keys({}), keys({0x43}), keys({0x43})});
    auto [tx, rx] = runtime::make_unbounded_channel<KeyChange>();
    std::atomic<bool> stop{false};
    // The sender moves into the thread, but the source and the stop flag are used by reference, so
    // the thread has to be joined before they go out of scope.
    std::thread poller([&, tx = std::move(tx)] {
        poll_keys(source, tx, [&] { return stop.load(); }, std::chrono::milliseconds(1));
    });
    const std::vector<KeyChange> expected{down("A"), down("B"), up("A"), up("B"), down("C")};
    std::vector<KeyChange> got;
    // Ends by count, because the poller keeps running until the flag is set.
    while (got.size() < expected.size()) {
        auto next = rx.recv_blocking();
        ASSERT_TRUE(next.has_value());
        got.push_back(std::move(*next));
    }
    stop = true;
    // After the join nothing can be sent any more, which makes the empty channel checked below a
    // final answer.
    poller.join();
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(KeyPolling, EndsWhenNobodyReceives) {
    ScriptedKeys source({keys({}), keys({0x41})});
    auto [tx, rx] = runtime::make_unbounded_channel<KeyChange>();
    rx.close();
    // The stop condition is never true, so only the closed channel can end this call. The first
    // reading holds no key and sends nothing; the second brings A, whose send fails, hence at
    // least two reads.
    poll_keys(source, tx, [] { return false; }, std::chrono::milliseconds(1));
    EXPECT_GE(source.reads(), 2);
}

// Records what the listener publishes.
struct Published {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<KeyChange> changes;

    // Static, with its arguments by value: the coroutine frame keeps its own copies, so the body
    // does not depend on the lambda in publisher() still existing when it runs.
    static runtime::Async<void> publish(Published* self, KeyChange change) {
        std::lock_guard lock(self->mutex);
        self->changes.push_back(std::move(change));
        self->changed.notify_all();
        co_return;
    }
    // The returned callback holds a plain pointer to this object, which therefore has to outlive
    // the listener. The tests declare it first, so it is destroyed last.
    KeyPublisher publisher() {
        return [this](KeyChange c) { return publish(this, std::move(c)); };
    }
    // Returns false if fewer than `n` changes came within 30 seconds. The condition is checked
    // before sleeping, so changes that came earlier count.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return changes.size() >= n; });
    }
};

TEST(HotkeyListener, PublishesEveryChangeInOrder) {
    // A down and its up in consecutive polls, many times: order must hold.
    std::vector<platform::KeyReading> script;
    std::vector<KeyChange> expected;
    for (int i = 0; i < 50; ++i) {
        // Fifty rounds run from A to Z and then from A to X: round 26 gives 0x41 again. That makes
        // 100 readings with one change each.
        script.push_back(keys({0x41 + i % 26}));
        script.push_back(keys({}));
        const std::string name(1, static_cast<char>('A' + i % 26));
        expected.push_back({true, name});
        expected.push_back({false, name});
    }
    Published published;
    HotkeyListener listener([&] { return std::expected<std::unique_ptr<platform::KeySource>, std::string>(
                                          std::make_unique<ScriptedKeys>(script)); },
                            published.publisher());
    ASSERT_TRUE(listener.start());
    ASSERT_TRUE(published.wait_for(expected.size()));
    // Stopped before the comparison: the wait is satisfied by at least the expected number, and
    // the equality below also catches extra changes.
    listener.stop();
    std::lock_guard lock(published.mutex);
    EXPECT_EQ(published.changes, expected);
}

TEST(HotkeyListener, WithoutKeySourcePublishesNothing) {
    Published published;
    HotkeyListener listener([] { return std::expected<std::unique_ptr<platform::KeySource>, std::string>(
                                     std::unexpected(std::string("cannot open the X display"))); },
                            published.publisher());
    EXPECT_FALSE(listener.start());
    // Stopping must also be accepted after a start that failed.
    listener.stop();
    EXPECT_TRUE(published.changes.empty());
}

// What the event store delivers of HotKeyDown and HotKeyUp.
class KeyEvents {
public:
    KeyEvents() {
        // Blocks until both callbacks are registered, so a listener started after this constructor
        // finds them in place.
        auto handles = runtime::block_on(listen(this));
        EXPECT_TRUE(handles.has_value());
        if (handles) handles_ = std::move(*handles);
    }
    // Runs before the members are destroyed, so the callbacks are stopped while the mutex and
    // lists they use still exist.
    ~KeyEvents() { (void)runtime::block_on(stop(std::move(handles_))); }

    // Waits until `downs` and `ups` payloads have arrived and returns all
    // that arrived, in order per kind.
    std::pair<std::vector<store::Json>, std::vector<store::Json>> wait_for(std::size_t downs, std::size_t ups) {
        std::unique_lock lock(mutex_);
        // A timeout is not reported here; the caller sees it as lists that are too short.
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return downs_.size() >= downs && ups_.size() >= ups; });
        return {downs_, ups_};
    }
    // Waits until `name` has arrived as a down (or up) event; how many times it has.
    std::size_t wait_for_name(bool down, const char* name) {
        std::unique_lock lock(mutex_);
        // A reference, not a copy, so that the condition sees payloads added during the wait.
        auto& seen = down ? downs_ : ups_;
        const store::Json want(name);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return std::ranges::count(seen, want) > 0; });
        return static_cast<std::size_t>(std::ranges::count(seen, want));
    }

private:
    static runtime::Async<void> add(KeyEvents* self, bool down, store::Json payload) {
        std::lock_guard lock(self->mutex_);
        (down ? self->downs_ : self->ups_).push_back(std::move(payload));
        self->changed_.notify_all();
        co_return;
    }
    static runtime::Async<std::vector<store::ListenerHandle>> listen(KeyEvents* self) {
        std::vector<store::ListenerHandle> handles;
        store::EventCallback on_down = [self](store::Json p) { return add(self, true, std::move(p)); };
        handles.push_back(co_await store::event_listen(store::EventKind::HotKeyDown, std::move(on_down)));
        store::EventCallback on_up = [self](store::Json p) { return add(self, false, std::move(p)); };
        handles.push_back(co_await store::event_listen(store::EventKind::HotKeyUp, std::move(on_up)));
        co_return handles;
    }
    static runtime::Async<void> stop(std::vector<store::ListenerHandle> handles) {
        for (auto& h : handles) store::listener_stop(std::move(h));
        co_return;
    }

    std::vector<store::ListenerHandle> handles_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<store::Json> downs_, ups_;
};

std::vector<store::Json> names(std::initializer_list<const char*> list) {
    std::vector<store::Json> out;
    for (const char* n : list) out.emplace_back(n);
    return out;
}

TEST(HotkeyListener, PublishesIntoTheEventStore) {
    KeyEvents events;
    HotkeyListener listener([] { return std::expected<std::unique_ptr<platform::KeySource>, std::string>(
                                     std::make_unique<ScriptedKeys>(std::vector<platform::KeyReading>{
                                         keys({0x41}), keys({0x41, 0x70}), keys({0x70}), keys({}),
                                         keys({0x5B}), keys({0x5B, 0x5C}), keys({})})); },
                            &publish_key_change);
    ASSERT_TRUE(listener.start());
    // The script presses A, F1 and one Meta, as 0x5C joins 0x5B without a change of its own, so
    // three of each kind are due.
    const auto [downs, ups] = events.wait_for(3, 3);
    listener.stop();
    EXPECT_EQ(downs, names({"A", "F1", "Meta"}));
    EXPECT_EQ(ups, names({"A", "F1", "Meta"}));
}

// The process's listener on the X display: a key pressed on the display
// reaches the event store as HotKeyDown and, once released, HotKeyUp. Other
// tests may press keys on the same display, so only F9 is looked at.
TEST(HotkeyListener, ProcessListenerPublishesDesktopKeys) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const KeyCode code = XKeysymToKeycode(display, XK_F9);
    // Xlib returns 0 when no key on the display produces the symbol.
    ASSERT_NE(code, 0);
    KeyEvents events;
    start_hotkey_listener();
    start_hotkey_listener();  // a second start changes nothing

    XTestFakeKeyEvent(display, code, True, CurrentTime);
    // Sends the buffered request now; otherwise the press could stay in the client's buffer while
    // the test waits for it.
    XFlush(display);
    // The release is sent only after the press has been seen, because a press that begins and ends
    // between two polls would leave no trace.
    EXPECT_EQ(events.wait_for_name(true, "F9"), 1U);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XFlush(display);
    EXPECT_EQ(events.wait_for_name(false, "F9"), 1U);
    XCloseDisplay(display);
    // Returns at once, as the press is already recorded, and shows that neither the release nor
    // later polls added a second one.
    EXPECT_EQ(events.wait_for_name(true, "F9"), 1U);
}

}  // namespace
}  // namespace plovin::services::common
