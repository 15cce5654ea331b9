// Stand-in share-game service: connects to the program's bridge server as a
// TLS WebSocket client and plays a script.
//
//   PLGameService.exe PORT
//
// Beside the executable: standin_script.json (optional) and
// standin_record.jsonl (written: one JSON object per line for every step and
// every message received; the first, "started", holds the arguments, the
// working folder and whether ver.ini and config.ini lie beside it). The server certificate must be the leaf of
// ../app/extends/cert/identity.pfx (password: PLOVIN_BRIDGE_IDENTITY_PASSWORD
// when set, else identity.pass beside it), valid at the time of the
// handshake.
//
// Script: {"steps": [...]}, each step an object with "op":
//   connect {origin?, raw_request?, pin? (default true)}  (done implicitly by
//           the first step that needs a connection)
//   status {text, kind? (1), number? (counts up)}  MessagePack triple, binary
//   text {text} / binary {hex}    a data message
//   ping {data?}                  a control frame
//   close {code? (1000; null: none), reason?}
//   await_login                   read until a binary message arrives
//   await_close                   read until the server ends the connection
//   delay {ms} / exit {code} / hang
// Default: await_login, status "connect", "find game path success",
// "login success", await_close, exit 0.
#include "devkit/common/standin_files.hpp"
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string unhex(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

class Recorder {
public:
    explicit Recorder(const fs::path& file) : out_(file, std::ios::app) {}
    void write(Json line) {
        out_ << line.dump() << "\n";
        out_.flush();
    }

private:
    std::ofstream out_;
};

// DER of the leaf certificate in the identity beside the program's plugins.
std::optional<std::string> pinned_leaf(const fs::path& pfx) {
    auto bytes = plovin::devkit::read_whole_file(pfx);
    const char* configured = std::getenv("PLOVIN_BRIDGE_IDENTITY_PASSWORD");
    auto password = configured && *configured ? std::string(configured)
                                              : plovin::devkit::read_whole_file(pfx.parent_path() / "identity.pass");
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size()));
    if (!p12) return std::nullopt;
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* chain = nullptr;
    const bool ok = PKCS12_parse(p12, password.c_str(), &key, &cert, &chain) == 1 && cert;
    PKCS12_free(p12);
    std::optional<std::string> der;
    if (ok) {
        unsigned char* out = nullptr;
        const int len = i2d_X509(cert, &out);
        if (len > 0) der = std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
        OPENSSL_free(out);
    }
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(chain, X509_free);
    return der;
}

// Strict mode (the default) writes each value in the widest form the
// program must read (uint 64, str 32): a reader that only knows the
// shortest forms fails on it. PLOVIN_STANDIN_MODE=full writes the shortest.
std::string msgpack_triple(std::uint64_t number, std::uint64_t kind, const std::string& text) {
    std::vector<std::uint8_t> out;
    const auto big_endian = [&out](std::uint64_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    if (plovin::devkit::standin_strict()) {
        for (auto v : {number, kind}) {
            out.push_back(0xcf);
            big_endian(v, 8);
        }
        out.push_back(0xdb);
        big_endian(text.size(), 4);
        out.insert(out.end(), text.begin(), text.end());
        return std::string(out.begin(), out.end());
    }
    for (auto v : {number, kind}) {
        auto one = Json::to_msgpack(Json(v));
        out.insert(out.end(), one.begin(), one.end());
    }
    auto s = Json::to_msgpack(Json(text));
    out.insert(out.end(), s.begin(), s.end());
    return std::string(out.begin(), out.end());
}

class Client {
public:
    Client(std::uint16_t port, Recorder& record) : port_(port), record_(record), tls_(asio::ssl::context::tls_client) {}

    bool connected() const { return ws_ != nullptr; }

    bool connect(const Json& step) {
        const bool pin = step.value("pin", true);
        tls_.set_verify_mode(asio::ssl::verify_peer);
        auto leaf = pinned_leaf(plovin::devkit::own_folder() / ".." / "app" / "extends" / "cert" / "identity.pfx");
        tls_.set_verify_callback([pin, leaf](bool, asio::ssl::verify_context& ctx) {
            if (!pin) return true;
            X509_STORE_CTX* store = ctx.native_handle();
            if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
            X509* cert = X509_STORE_CTX_get_current_cert(store);
            unsigned char* out = nullptr;
            const int len = i2d_X509(cert, &out);
            const bool same = leaf && len > 0 && std::string(reinterpret_cast<char*>(out), len) == *leaf;
            OPENSSL_free(out);
            // Like any TLS client, it refuses a certificate outside its dates.
            const bool dated = X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 &&
                               X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
            return same && dated;
        });
        ws_ = std::make_unique<websocket::stream<asio::ssl::stream<tcp::socket>>>(io_, tls_);
        beast::error_code ec;
        beast::get_lowest_layer(*ws_).connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
        if (ec) return fail("connect", ec);
        ws_->next_layer().handshake(asio::ssl::stream_base::client, ec);
        if (ec) return fail("tls", ec);
        if (step.contains("raw_request")) {
            asio::write(ws_->next_layer(), asio::buffer(step["raw_request"].get<std::string>()), ec);
            beast::flat_buffer buffer;
            beast::http::response<beast::http::string_body> response;
            beast::http::read(ws_->next_layer(), buffer, response, ec);
            record_.write({{"event", "raw_response"}, {"status", ec ? 0 : response.result_int()}});
            ws_.reset();
            return false;
        }
        if (step.contains("origin"))
            ws_->set_option(websocket::stream_base::decorator(
                [o = step["origin"].get<std::string>()](websocket::request_type& r) { r.set("Origin", o); }));
        ws_->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
            if (kind == websocket::frame_type::ping) record_.write({{"kind", "ping"}, {"data", std::string(payload)}});
            if (kind == websocket::frame_type::pong) record_.write({{"kind", "pong"}, {"data", std::string(payload)}});
        });
        ws_->handshake("localhost", "/", ec);
        if (ec) return fail("upgrade", ec);
        record_.write({{"event", "connected"}});
        return true;
    }

    // Reads one data message and records it; false when the connection ended.
    bool read_one(bool* was_binary = nullptr) {
        beast::flat_buffer buffer;
        beast::error_code ec;
        ws_->read(buffer, ec);
        if (ec) {
            record_.write({{"event", "closed"}, {"reason", ec.message()}});
            ws_.reset();
            return false;
        }
        auto data = beast::buffers_to_string(buffer.data());
        Json line{{"kind", ws_->got_text() ? "text" : "binary"}};
        if (ws_->got_text()) {
            line["data"] = data;
        } else {
            line["hex"] = hex(data);
            auto decoded = Json::from_msgpack(data, true, false);
            if (!decoded.is_discarded()) line["msgpack"] = decoded;
        }
        record_.write(line);
        if (was_binary) *was_binary = !ws_->got_text();
        return true;
    }

    bool write(bool text, const std::string& data) {
        beast::error_code ec;
        ws_->text(text);
        ws_->write(asio::buffer(data), ec);
        return ec ? fail("send", ec) : true;
    }
    bool ping(const std::string& data) {
        beast::error_code ec;
        ws_->ping(websocket::ping_data(data), ec);
        return ec ? fail("ping", ec) : true;
    }
    // A close with `code` (none: no status code) and `reason`.
    bool close(std::optional<std::uint16_t> code, const std::string& reason) {
        beast::error_code ec;
        ws_->close(code ? websocket::close_reason(static_cast<websocket::close_code>(*code), reason) : websocket::close_reason(), ec);
        // Read the server's answer to the close.
        beast::flat_buffer buffer;
        while (!ec) ws_->read(buffer, ec);
        record_.write({{"event", "closed"}, {"reason", "by us"}});
        ws_.reset();
        return true;
    }

private:
    bool fail(const char* step, const beast::error_code& ec) {
        record_.write({{"event", std::string(step) + "_failed"}, {"reason", ec.message()}});
        ws_.reset();
        return false;
    }

    std::uint16_t port_;
    Recorder& record_;
    asio::io_context io_;
    asio::ssl::context tls_;
    std::unique_ptr<websocket::stream<asio::ssl::stream<tcp::socket>>> ws_;
};

Json default_script() {
    return Json{{"steps", Json::array({Json{{"op", "await_login"}}, Json{{"op", "status"}, {"text", "connect"}},
                                       Json{{"op", "status"}, {"text", "find game path success"}},
                                       Json{{"op", "status"}, {"text", "login success"}}, Json{{"op", "await_close"}},
                                       Json{{"op", "exit"}, {"code", 0}}})}};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: PLGameService.exe PORT\n";
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
    const auto dir = plovin::devkit::own_folder();
    Recorder record(dir / "standin_record.jsonl");
    Json script = default_script();
    if (auto text = plovin::devkit::read_whole_file(dir / "standin_script.json"); !text.empty()) {
        script = Json::parse(text, nullptr, false);
        if (script.is_discarded()) {
            record.write({{"event", "bad_script"}});
            return 3;
        }
    }
    Json args = Json::array();
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    std::error_code ec;
    record.write({{"event", "started"},
                  {"pid", ::getpid()},
                  {"port", port},
                  {"args", args},
                  {"cwd", fs::current_path(ec).string()},
                  {"ver.ini", fs::exists(dir / "ver.ini")},
                  {"config.ini", fs::exists(dir / "config.ini")}});

    Client client(port, record);
    std::uint64_t number = 0;
    for (const auto& step : script["steps"]) {
        const std::string op = step.value("op", "");
        record.write({{"event", "step"}, {"op", op}});
        if (op == "delay") {
            std::this_thread::sleep_for(std::chrono::milliseconds(step.value("ms", 0)));
            continue;
        }
        if (op == "exit") return step.value("code", 0);
        if (op == "hang") {
            for (;;) ::pause();
        }
        if (op == "connect") {
            client.connect(step);
            continue;
        }
        if (!client.connected() && !client.connect(Json::object())) return 1;
        if (op == "status") {
            client.write(false, msgpack_triple(step.value("number", ++number), step.value("kind", 1), step.value("text", "")));
        } else if (op == "text") {
            client.write(true, step.value("text", ""));
        } else if (op == "binary") {
            client.write(false, unhex(step.value("hex", "")));
        } else if (op == "ping") {
            client.ping(step.value("data", ""));
        } else if (op == "close") {
            std::optional<std::uint16_t> code = websocket::close_code::normal;
            if (step.contains("code")) code = step["code"].is_null() ? std::nullopt : std::optional(step["code"].get<std::uint16_t>());
            client.close(code, step.value("reason", ""));
        } else if (op == "await_login") {
            bool binary = false;
            while (client.read_one(&binary) && !binary) {
            }
        } else if (op == "await_close") {
            while (client.read_one()) {
            }
        } else {
            record.write({{"event", "unknown_step"}, {"op", op}});
        }
    }
    return 0;
}
