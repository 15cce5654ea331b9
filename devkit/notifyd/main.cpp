// plovin_notifyd: a stand-in freedesktop notification server.
//
//   plovin_notifyd --address ADDR --log FILE [--script FILE]
//                  [--no-actions] [--no-markup] [--fail-notify TEXT]
//
// Connects to the message bus at ADDR and owns org.freedesktop.Notifications.
// Writes one JSON line per event to FILE: {"event":"ready"} once the name is
// owned, {"event":"Notify", "id", "app_name", "replaces_id", "app_icon",
// "summary", "body", "actions", "hints", "expire_timeout"} per call, and
// {"event":"ActionInvoked"|"NotificationClosed", "id", ...} per signal sent.
//
// The script (JSON) answers the n-th Notify call (0-based) with signals sent
// right after the call's reply:
//   {"notify": [[{"action": "1"}, {"close": 2}], [], [{"close": 1}]]}
// Calls beyond the list get no signal. CloseNotification closes with
// reason 3. --no-actions and --no-markup leave "actions" / "body-markup" out
// of the capabilities; --fail-notify answers every Notify with an error.
#include <gio/gio.h>
#include <glib-unix.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

// GDBus parses this XML at startup and checks incoming calls against it, so on_method sees only
// the methods listed here, with arguments of these types. The g_variant_get formats in on_method
// rely on that: change a signature here and the matching format and reply must change too.
constexpr const char* introspection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg direction="out" type="as"/></method>
    <method name="Notify">
      <arg direction="in" type="s"/><arg direction="in" type="u"/><arg direction="in" type="s"/>
      <arg direction="in" type="s"/><arg direction="in" type="s"/><arg direction="in" type="as"/>
      <arg direction="in" type="a{sv}"/><arg direction="in" type="i"/>
      <arg direction="out" type="u"/>
    </method>
    <method name="CloseNotification"><arg direction="in" type="u"/></method>
    <method name="GetServerInformation">
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
      <arg direction="out" type="s"/><arg direction="out" type="s"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// Settings from the command line, filled once before the bus is touched and only read afterwards.
struct Options {
    std::string address;
    std::string log;
    // Starts as an empty object because play() looks up a key in it with value(), which throws on
    // anything but an object.
    Json script = Json::object();
    bool actions = true;
    bool markup = true;
    // Unset means Notify works normally. A set but empty text still makes every Notify fail, since
    // the test is for presence and not for content.
    std::optional<std::string> fail_notify;
};

// State shared by all the GLib callbacks, which get it as their user data pointer. They run on the
// main loop's thread, so the counters and the log need no lock. The object lives in main and must
// outlast the loop.
struct Server {
    Options options;
    GDBusConnection* bus = nullptr;
    GMainLoop* loop = nullptr;
    std::ofstream log;
    guint32 last_id = 0;
    std::size_t notify_calls = 0;

    // dump() without an indent escapes line breaks inside strings, so one event stays one line.
    // The flush lets another process that follows the log see the event at once.
    void write(const Json& line) {
        log << line.dump() << "\n";
        log.flush();
    }

    // The null destination broadcasts the signal to whoever on the bus subscribed to it. args
    // comes in as a floating reference that GDBus takes over, so callers don't free it.
    void emit(const char* signal, GVariant* args) {
        g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications",
                                      "org.freedesktop.Notifications", signal, args, nullptr);
    }

    void closed(guint32 id, guint32 reason) {
        write({{"event", "NotificationClosed"}, {"id", id}, {"reason", reason}});
        emit("NotificationClosed", g_variant_new("(uu)", id, reason));
    }

    // call is the 0-based index of the Notify call. With {"notify": [[{"action": "1"}, {"close":
    // 2}], []]}, call 0 sends ActionInvoked "1" and then NotificationClosed with reason 2, call 1
    // sends nothing, and call 2 is past the size of 2 and returns early. A step holding both keys
    // acts on "action" only.
    void play(std::size_t call, guint32 id) {
        const Json& steps = options.script.value("notify", Json::array());
        if (call >= steps.size()) return;
        for (const auto& step : steps[call]) {
            if (step.contains("action")) {
                const std::string action = step["action"].get<std::string>();
                write({{"event", "ActionInvoked"}, {"id", id}, {"action", action}});
                emit("ActionInvoked", g_variant_new("(us)", id, action.c_str()));
            } else if (step.contains("close")) {
                closed(id, step["close"].get<guint32>());
            }
        }
        // Blocks until the queued signals have been written to the bus connection.
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
};

// Turns one hint value into JSON. Strings, booleans and the listed integer types keep their JSON
// type, so a byte 2 becomes the number 2. Anything else, such as an array or a structure, becomes
// a string in GVariant's text form with type annotations: a uint16 5 is logged as "uint16 5".
Json variant_json(GVariant* v) {
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) return g_variant_get_string(v, nullptr);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) return static_cast<bool>(g_variant_get_boolean(v));
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BYTE)) return g_variant_get_byte(v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(v);
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) return g_variant_get_int64(v);
    gchar* text = g_variant_print(v, TRUE);
    Json out = std::string(text);
    g_free(text);
    return out;
}

// Each path must answer the invocation exactly once, because the return functions take it over and
// the caller waits for that answer.
void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer data) {
    auto* server = static_cast<Server*>(data);
    if (g_strcmp0(method, "GetCapabilities") == 0) {
        GVariantBuilder caps;
        g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&caps, "s", "body");
        if (server->options.actions) g_variant_builder_add(&caps, "s", "actions");
        if (server->options.markup) g_variant_builder_add(&caps, "s", "body-markup");
        g_variant_builder_add(&caps, "s", "sound");
        // g_variant_new consumes the builder here, so it needs no clearing.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
        return;
    }
    if (g_strcmp0(method, "GetServerInformation") == 0) {
        g_dbus_method_invocation_return_value(invocation,
                                              g_variant_new("(ssss)", "plovin_notifyd", "Plovin", "1.0", "1.2"));
        return;
    }
    if (g_strcmp0(method, "CloseNotification") == 0) {
        guint32 id = 0;
        g_variant_get(params, "(u)", &id);
        // A null value sends an empty reply, which fits a method without out arguments. It is
        // queued before the signal, so the caller gets its reply first.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        server->closed(id, 3);
        return;
    }
    if (g_strcmp0(method, "Notify") != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        return;
    }
    const gchar *app_name = nullptr, *app_icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 expire = 0;
    GVariant* actions = nullptr;
    GVariant* hints = nullptr;
    // The "&s" strings point into params and are valid only while it lives. The "@" values are new
    // references, released below once both have been copied into JSON.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app_name, &replaces, &app_icon, &summary, &body, &actions,
                  &hints, &expire);
    // The null "id" reserves its place, as ordered_json keeps insertion order. It is filled in
    // later, and stays null in the line of a failed call.
    Json line{{"event", "Notify"}, {"id", nullptr}, {"app_name", app_name}, {"replaces_id", replaces},
              {"app_icon", app_icon}, {"summary", summary}, {"body", body}};
    Json action_list = Json::array();
    GVariantIter iter;
    const gchar* item = nullptr;
    g_variant_iter_init(&iter, actions);
    while (g_variant_iter_next(&iter, "&s", &item)) action_list.push_back(item);
    line["actions"] = action_list;
    Json hint_map = Json::object();
    GVariant* value = nullptr;
    const gchar* key = nullptr;
    g_variant_iter_init(&iter, hints);
    // The key is borrowed, but each value is a new reference with the variant wrapper already
    // removed, so it is released on every turn.
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        hint_map[key] = variant_json(value);
        g_variant_unref(value);
    }
    line["hints"] = hint_map;
    line["expire_timeout"] = expire;
    g_variant_unref(actions);
    g_variant_unref(hints);
    // The old value is the call's index into the script, so the first Notify gets 0.
    const std::size_t call = server->notify_calls++;
    if (server->options.fail_notify) {
        line["failed"] = *server->options.fail_notify;
        server->write(line);
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   server->options.fail_notify->c_str());
        return;
    }
    // Ids start at 1 because 0 in replaces_id means a new notification. A replacement keeps its id
    // and leaves the counter alone: calls replacing 0, 0, 1, 0 get ids 1, 2, 1, 3.
    const guint32 id = replaces != 0 ? replaces : ++server->last_id;
    line["id"] = id;
    server->write(line);
    // The log line is already written, so a client holding the reply can find its call there. The
    // reply goes out before play() sends signals, so the client knows the id that they name.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    g_dbus_connection_flush_sync(server->bus, nullptr, nullptr);
    server->play(call, id);
}

int usage() {
    std::cerr << "usage: plovin_notifyd --address ADDR --log FILE [--script FILE] [--no-actions] [--no-markup] "
                 "[--fail-notify TEXT]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Server server;
    Options& o = server.options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the following argument as the option's value and advances i, so the loop does not
        // read it again as an option. It gives nullopt when the option is the last argument.
        auto next = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (a == "--address") {
            auto v = next();
            if (!v) return usage();
            o.address = *v;
        } else if (a == "--log") {
            auto v = next();
            if (!v) return usage();
            o.log = *v;
        } else if (a == "--script") {
            auto v = next();
            if (!v) return usage();
            std::ifstream in(*v);
            // With exceptions off, a parse failure gives a discarded value. A file that cannot be
            // opened reads as empty and ends up in the same error branch.
            o.script = Json::parse(in, nullptr, false);
            if (o.script.is_discarded() || !o.script.is_object()) {
                std::cerr << "unreadable script " << *v << "\n";
                return 2;
            }
        } else if (a == "--no-actions") {
            o.actions = false;
        } else if (a == "--no-markup") {
            o.markup = false;
        } else if (a == "--fail-notify") {
            auto v = next();
            if (!v) return usage();
            o.fail_notify = *v;
        } else {
            return usage();
        }
    }
    if (o.address.empty() || o.log.empty()) return usage();
    // Appends, so events from earlier runs stay in the file.
    server.log.open(o.log, std::ios::app);
    if (!server.log) {
        std::cerr << "cannot write " << o.log << "\n";
        return 1;
    }

    GError* error = nullptr;
    // The message bus flag makes GDBus register with the bus and get a unique name, without which
    // it could not own a well-known name.
    server.bus = g_dbus_connection_new_for_address_sync(
        o.address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (server.bus == nullptr) {
        std::cerr << "cannot connect: " << error->message << "\n";
        return 1;
    }
    // Otherwise GDBus would end the process itself when the bus closes. This way the "closed"
    // handler stops the loop and main returns normally.
    g_dbus_connection_set_exit_on_close(server.bus, FALSE);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    static const GDBusInterfaceVTable vtable{&on_method, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so a client that sees the name appear
    // can call it straight away.
    g_dbus_connection_register_object(server.bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                      &server, nullptr, &error);
    server.loop = g_main_loop_new(nullptr, FALSE);
    // Without queueing, a name that already has an owner leads directly to the second callback,
    // which logs "name lost" and stops the loop, instead of waiting for the name to come free.
    g_bus_own_name_on_connection(
        server.bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer data) {
            static_cast<Server*>(data)->write({{"event", "ready"}});
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
            auto* s = static_cast<Server*>(data);
            s->write({{"event", "name lost"}});
            g_main_loop_quit(s->loop);
        },
        &server, nullptr);
    // The bus going away ends the stand-in.
    g_signal_connect(server.bus, "closed",
                     G_CALLBACK(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
                         g_main_loop_quit(static_cast<Server*>(data)->loop);
                     }),
                     &server);
    // GLib runs this callback from the main loop and not inside the signal handler, so it may call
    // g_main_loop_quit. The loop pointer is passed by value here, so the loop must exist by now.
    g_unix_signal_add(SIGTERM, [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
    }, server.loop);
    g_main_loop_run(server.loop);
    g_dbus_node_info_unref(node);
    g_object_unref(server.bus);
    // Losing the name also ends with 0. Only the "name lost" line in the log tells it from a
    // SIGTERM.
    return 0;
}
