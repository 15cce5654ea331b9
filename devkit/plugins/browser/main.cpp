// Stand-in browser for cloud games: what the program starts through
// PLOVIN_BROWSER. It plays the cloud-game page: it reads `wsport` from the
// address of --app=URL and connects to ws://127.0.0.1:<wsport>/ with the
// Origin of that address, as a browser does for the page.
//
//   chrome --user-data-dir=DIR --app=URL
//
// Beside the executable: standin_script.json (optional) and
// standin_record.jsonl (appended: one JSON object per line, a whole line per
// write, so that several browsers can share it):
//   {"event":"start","pid","argv","cwd"}   at start
//   {"event":"upgrade","pid","status"}     the server's answer (101, 403, ...)
//   {"event":"received","pid","kind","data"}  every message read
//   {"event":"control","pid","kind","data"}   every pong or ping seen
//   {"event":"closed","pid","error"}        when reading ends
//
// Script: {"steps": [...]}, each step an object with "op":
//   connect {origin?}   origin: a text sent instead, null for none (done
//                       implicitly by the first step that needs a connection)
//   text {text} / binary {text}     a data message ("{pid}" in it: our pid)
//   ping {data?} / pong {data?}          control frames
//   close {code? (1000; null: none), reason?}   records the server's answer
//   await {count? (1)}  read and record that many messages
//   read                read and record until the connection ends
//   delay {ms} / exit {code?} / hang
// Default: connect, text "ready", read, hang (until killed).
#include "devkit/common/standin_files.hpp"
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;


void record(Json line) {
    line["pid"] = ::getpid();
    const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    const auto path = plovin::devkit::own_folder() / "standin_record.jsonl";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

[[noreturn]] void hang() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::string query_value(const std::string& url, const std::string& key) {
    const auto q = url.find('?');
    if (q == std::string::npos) return {};
    const auto end = url.find('#', q);
    const std::string query = url.substr(q + 1, end == std::string::npos ? std::string::npos : end - q - 1);
    std::size_t at = 0;
    while (at <= query.size()) {
        auto amp = query.find('&', at);
        if (amp == std::string::npos) amp = query.size();
        const std::string pair = query.substr(at, amp - at);
        if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
        at = amp + 1;
    }
    return {};
}

// scheme://host[:port] of the address, lower-case, without a default port.
std::string origin_of(const std::string& url) {
    const auto colon = url.find("://");
    if (colon == std::string::npos) return {};
    std::string scheme = url.substr(0, colon);
    const auto rest = url.substr(colon + 3);
    std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : authority) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((scheme == "https" && authority.ends_with(":443")) || (scheme == "http" && authority.ends_with(":80")))
        authority = authority.substr(0, authority.rfind(':'));
    return scheme + "://" + authority;
}

const char* kind_name(bool text) { return text ? "Text" : "Binary"; }

class Page {
public:
    Page(std::string port, std::string origin) : port_(std::move(port)), origin_(std::move(origin)), ws_(io_) {
        ws_.control_callback([](websocket::frame_type kind, beast::string_view payload) {
            const char* name = kind == websocket::frame_type::ping ? "Ping" : kind == websocket::frame_type::pong ? "Pong" : "Close";
            record({{"event", "control"}, {"kind", name}, {"data", std::string(payload)}});
        });
    }

    bool connected() const { return connected_; }

    bool connect(const Json& step) {
        std::optional<std::string> origin = origin_;
        if (step.contains("origin")) origin = step["origin"].is_null() ? std::nullopt : std::optional(step["origin"].get<std::string>());
        beast::error_code ec;
        auto& socket = ws_.next_layer();
        socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port_))}, ec);
        if (ec) {
            record({{"event", "upgrade"}, {"status", 0}, {"error", ec.message()}});
            return false;
        }
        ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            req.set(http::field::user_agent, "standin-browser");
            if (origin) req.set(http::field::origin, *origin);
        }));
        websocket::response_type response;
        ws_.handshake(response, "127.0.0.1:" + port_, "/", ec);
        record({{"event", "upgrade"}, {"status", response.result_int()}});
        connected_ = !ec;
        return connected_;
    }

    void send(bool text, const std::string& data) {
        ws_.text(text);
        beast::error_code ec;
        ws_.write(asio::buffer(data), ec);
        if (ec) record({{"event", "send_failed"}, {"error", ec.message()}});
    }
    void ping(const std::string& data, bool pong) {
        beast::error_code ec;
        if (pong)
            ws_.pong(websocket::ping_data(data), ec);
        else
            ws_.ping(websocket::ping_data(data), ec);
    }
    // A close with `code` (none: no status code) and `reason`.
    void close(std::optional<std::uint16_t> code, const std::string& reason) {
        beast::error_code ec;
        // Returns once the server's close frame has come back.
        ws_.close(code ? websocket::close_reason(static_cast<websocket::close_code>(*code), reason) : websocket::close_reason(), ec);
        // The server's answer: its status code (0 for none) and reason.
        record({{"event", "closed"},
                {"error", ec.message()},
                {"answer_code", static_cast<std::uint16_t>(ws_.reason().code)},
                {"answer_reason", std::string(ws_.reason().reason.c_str())}});
        connected_ = false;
    }
    // Reads one message; false when reading ended.
    bool read_one() {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws_.read(buffer, ec);
        if (ec) {
            record({{"event", "closed"}, {"error", ec.message()}});
            connected_ = false;
            return false;
        }
        record({{"event", "received"}, {"kind", kind_name(ws_.got_text())}, {"data", beast::buffers_to_string(buffer.data())}});
        return true;
    }

private:
    std::string port_;
    std::string origin_;
    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
    bool connected_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    Json args = Json::array();
    std::string app;
    for (int i = 0; i < argc; ++i) {
        args.push_back(argv[i]);
        const std::string a = argv[i];
        if (a.rfind("--app=", 0) == 0) app = a.substr(6);
    }
    std::error_code ec;
    record({{"event", "start"}, {"argv", args}, {"cwd", fs::current_path(ec).string()}});

    Json script = {{"steps", Json::array({{{"op", "connect"}}, {{"op", "text"}, {"text", "ready"}}, {{"op", "read"}}, {{"op", "hang"}}})}};
    {
        std::ifstream in(plovin::devkit::own_folder() / "standin_script.json");
        if (in) {
            auto parsed = Json::parse(in, nullptr, false);
            if (!parsed.is_discarded() && parsed.is_object()) script = parsed;
        }
    }
    Page page(query_value(app, "wsport"), origin_of(app));
    for (const auto& step : script.value("steps", Json::array())) {
        const std::string op = step.value("op", "");
        const bool needs_connection = op != "connect" && op != "delay" && op != "exit" && op != "hang";
        if (needs_connection && !page.connected() && !page.connect(Json::object())) hang();
        if (op == "connect") {
            if (!page.connect(step)) hang();
        } else if (op == "text" || op == "binary") {
            std::string data = step.value("text", "");
            if (auto at = data.find("{pid}"); at != std::string::npos) data.replace(at, 5, std::to_string(::getpid()));
            page.send(op == "text", data);
        } else if (op == "ping" || op == "pong") {
            page.ping(step.value("data", ""), op == "pong");
        } else if (op == "close") {
            std::optional<std::uint16_t> code = websocket::close_code::normal;
            if (step.contains("code")) code = step["code"].is_null() ? std::nullopt : std::optional(step["code"].get<std::uint16_t>());
            page.close(code, step.value("reason", ""));
        } else if (op == "await") {
            for (int i = 0; i < step.value("count", 1); ++i)
                if (!page.read_one()) break;
        } else if (op == "read") {
            while (page.read_one()) {
            }
        } else if (op == "delay") {
            std::this_thread::sleep_for(std::chrono::milliseconds(step.value("ms", 0)));
        } else if (op == "exit") {
            return step.value("code", 0);
        } else if (op == "hang") {
            hang();
        }
    }
    hang();
}
