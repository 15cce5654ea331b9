/*
 * Answers JSON requests, one per line, on a Unix socket and turns them into calls of the functions
 * in TestControlOps. One thread accepts connections and starts a further thread for each it keeps,
 * which reads a line, has it handled and writes the answer before reading the next. The operations
 * run on these connection threads, so two connections may be inside the same one at once.
 * Destruction ends the accepting thread first and then the connections, and waits for an operation
 * still running.
 */
#include "shell/test_control.hpp"

#include "platform/instance_lock.hpp"
#include "json/json.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <istream>
#include <list>
#include <thread>

namespace plovin::shell {

namespace {

// Invalid UTF-8 in a value is replaced instead of throwing. Line feeds inside strings come out
// escaped, so an answer stays on one line.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

class SocketControl final : public TestControl {
public:
    // The old socket file is removed first because bind fails on a path that exists. The thread
    // starts last, so a throw from an earlier step leaves no running thread behind.
    SocketControl(const std::string& path, TestControlOps ops) : ops_(std::move(ops)), acceptor_(io_) {
        namespace local = boost::asio::local;
        ::unlink(path.c_str());
        // bind creates the file with 0777 less the mask: 0777 & ~0077 = 0700. The mask belongs to
        // the whole process, so it is put back right after.
        const mode_t old = ::umask(0077);
        acceptor_.open(local::stream_protocol());
        acceptor_.bind(local::stream_protocol::endpoint(path));
        ::umask(old);
        acceptor_.listen();
        thread_ = std::thread([this] { loop(); });
    }
    ~SocketControl() override {
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // ends the blocking accept
        boost::system::error_code ec;
        acceptor_.close(ec);
        // Once this thread is joined nobody else touches peers_, so the loops below need no lock.
        thread_.join();
        // Every connection ends with the control: its thread uses this object.
        for (auto& peer : peers_) ::shutdown(peer.socket.native_handle(), SHUT_RDWR);
        for (auto& peer : peers_) peer.thread.join();
    }

private:
    // A connection: its socket stays open until its thread has been joined.
    struct Peer {
        explicit Peer(boost::asio::local::stream_protocol::socket s) : socket(std::move(s)) {}
        boost::asio::local::stream_protocol::socket socket;
        std::thread thread;
        // Set as the last act of the connection's thread and read by the accepting thread, which
        // may then join without a long wait.
        std::atomic<bool> ended{false};
    };

    void loop() {
        for (;;) {
            boost::asio::local::stream_protocol::socket peer(io_);
            boost::system::error_code ec;
            acceptor_.accept(peer, ec);
            // The destructor's shutdown arrives here as an error and ends the thread.
            if (ec) return;
            if (!platform::same_user_peer(peer.native_handle())) continue;
            // Finished connections are cleared away when the next one is accepted, not when they
            // end.
            std::erase_if(peers_, [](Peer& p) {
                if (!p.ended) return false;
                p.thread.join();
                return true;
            });
            // The thread keeps a reference to its Peer; a std::list leaves that valid while other
            // entries come and go.
            Peer& added = peers_.emplace_back(std::move(peer));
            added.thread = std::thread([this, &added] {
                serve(added.socket);
                added.ended = true;
            });
        }
    }

    void serve(boost::asio::local::stream_protocol::socket& peer) {
        // Lives across requests because a read may take in more than one line: with "a\nb\n"
        // received at once, "b" waits here for the next turn. A last line without a line feed gets
        // no answer.
        boost::asio::streambuf buffer;
        for (;;) {
            boost::system::error_code ec;
            boost::asio::read_until(peer, buffer, '\n', ec);
            if (ec) return;
            std::istream in(&buffer);
            std::string line;
            std::getline(in, line);
            Json answer = handle(line);
            std::string out = dump(answer) + "\n";
            boost::asio::write(peer, boost::asio::buffer(out), ec);
            if (ec) return;
        }
    }

    Json handle(const std::string& line) {
        auto parsed = json::parse_json(line, "test control");
        if (!parsed || !parsed->is_object()) return {{"ok", false}, {"error", "bad request"}};
        const Json& req = *parsed;
        const std::string op = req.value("op", "");
        if (op == "emit") {
            auto r = ops_.emit(req.value("window", ""), req.value("event", ""), req.value("payload", Json()));
            if (!r) return {{"ok", false}, {"error", r.error()}};
            return {{"ok", true}};
        }
        if (op == "eval") {
            auto r = ops_.eval(req.value("window", ""), req.value("script", ""));
            if (!r) return {{"ok", false}, {"error", r.error()}};
            // The script's value is JSON text; parsing it puts {"a":1} into the answer as an
            // object, not as a quoted string.
            auto value = json::parse_json(*r, "test control");
            if (!value) return {{"ok", false}, {"error", value.error()}};
            return {{"ok", true}, {"value", std::move(*value)}};
        }
        if (op == "calls") return {{"ok", true}, {"value", ops_.calls()}};
        if (op == "call_times") return {{"ok", true}, {"value", ops_.call_times()}};
        // This operation, delay_replies and script_limits may be left empty and are then answered
        // as unknown; the others are called unchecked and must be set.
        if (op == "call_traces" && ops_.call_traces) return {{"ok", true}, {"value", ops_.call_traces()}};
        if (op == "windows") return {{"ok", true}, {"value", ops_.windows()}};
        if (op == "delay_replies" && ops_.delay_replies) {
            // Entries that are not non-negative integers are skipped: [200, -5, 1.5, 0] gives 200
            // and 0.
            std::vector<std::chrono::milliseconds> delays;
            for (const auto& ms : req.value("ms", Json::array()))
                if (ms.is_number_unsigned()) delays.emplace_back(ms.get<std::int64_t>());
            ops_.delay_replies(req.value("command", ""), std::move(delays));
            return {{"ok", true}};
        }
        if (op == "script_limits" && ops_.script_limits) {
            auto r = ops_.script_limits(req.value("window", ""), req);
            if (!r) return {{"ok", false}, {"error", r.error()}};
            return {{"ok", true}};
        }
        return {{"ok", false}, {"error", "unknown op " + op}};
    }

    TestControlOps ops_;
    // Declared before the acceptor and the peers, whose sockets refer to it, so that it is
    // destroyed after them.
    boost::asio::io_context io_;
    boost::asio::local::stream_protocol::acceptor acceptor_;
    std::thread thread_;
    std::list<Peer> peers_;  // the accepting thread's, then the destructor's
};

}  // namespace

std::expected<std::unique_ptr<TestControl>, std::string> start_test_control(const std::string& path,
                                                                           TestControlOps ops) {
    // The socket calls in the constructor throw on failure; the caller gets the text as an error
    // instead.
    try {
        return std::make_unique<SocketControl>(path, std::move(ops));
    } catch (const std::exception& e) {
        return std::unexpected(std::string("test control: ") + e.what());
    }
}

}  // namespace plovin::shell
