/*
 * Settles which start of the program becomes the first instance. The lock file alone decides the
 * role; the socket only carries the hand-over message. check tries the lock, and while another
 * process holds it, sends the working folder and arguments to that process instead, repeating both
 * until one works or the deadline passes. The winner serves the socket with a handler that undoes
 * the format of single_instance_message, then keeps lock and server as members until the guard
 * goes.
 */
#include "bootstrap/single_instance.hpp"

#include "bootstrap/system_tray.hpp"
#include "runtime/log.hpp"

#include <algorithm>
#include <thread>

namespace plovin::bootstrap {

// The second start's arguments and folder are ignored: its only effect is that window "main" comes
// forward.
void single_instance_callback(shell::Shell& shell, const std::vector<std::string>&, const std::string&) {
    LOG_INFO("Plovin", "app 重复运行，已阻止");
    bring_main_to_front(shell);
}

// Folder "D:/g" with arguments "a" and "b" gives "D:/g|a|b"; with no arguments the text is the
// folder alone.
std::string single_instance_message(const std::string& cwd, const std::vector<std::string>& args) {
    std::string text = cwd;
    for (const auto& a : args) text += "|" + a;
    return text;
}

SingleInstanceGuard::SingleInstanceGuard(std::filesystem::path dir, std::string identifier, Callback callback)
    : dir_(std::move(dir)), identifier_(std::move(identifier)), callback_(std::move(callback)) {}

// The server goes before the lock, so no other process can take the lock and serve the same path
// while this one still listens.
SingleInstanceGuard::~SingleInstanceGuard() {
    server_.reset();
    lock_.reset();
}

void SingleInstanceGuard::stop_serving() { server_.reset(); }

std::expected<InstanceRole, std::string> SingleInstanceGuard::check(const std::vector<std::string>& args,
                                                                    const std::string& cwd,
                                                                    std::chrono::milliseconds answer_timeout) {
    const auto lock_path = dir_ / (identifier_ + "-sim.lock");
    const auto socket_path = dir_ / (identifier_ + "-siw.sock");
    const auto deadline = std::chrono::steady_clock::now() + answer_timeout;
    std::unique_ptr<platform::InstanceLock> held;
    bool retried = false;
    // The first instance serves its socket a moment after it took the lock,
    // and stops serving a moment before it ends: until the deadline, a lock
    // held by nobody who listens is asked again, and so is the socket.
    for (;;) {
        // Three results: an error ends the check, a lock makes this the first instance, and an
        // empty pointer means another process holds it.
        auto lock = platform::try_instance_lock(lock_path);
        if (!lock) return std::unexpected(lock.error());
        if (*lock) {
            held = std::move(*lock);
            break;
        }
        // Rounded up, so 0.4 ms left still counts as 1 ms; past the deadline the negative rest
        // becomes 0 below.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto sent = platform::send_instance_message(socket_path, single_instance_tag, single_instance_message(cwd, args),
                                                    static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (sent) return InstanceRole::handed_over;
        // Only not_served is worth another try; with any other failure the check gives up at once,
        // even with time left.
        if (sent.error().kind != platform::InstanceSendFailure::not_served || std::chrono::steady_clock::now() >= deadline) {
            LOG_WARN("Plovin::bootstrap::single_instance", "running instance did not answer: {}", sent.error().text);
            return InstanceRole::unanswered;
        }
        if (!retried) LOG_DEBUG("Plovin::bootstrap::single_instance", "instance lock held, socket not served: asking again");
        retried = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A copy for the handler, which then doesn't refer to the guard itself.
    auto callback = callback_;
    auto server = platform::serve_instance_socket(socket_path, [callback](std::uint32_t tag, const std::string& text) {
        if (tag != single_instance_tag) return;
        std::vector<std::string> pieces;
        std::size_t start = 0;
        for (;;) {
            // "D|a||b" splits into "D", "a", "" and "b": empty arguments keep their place. Text
            // without a bar gives one piece, so front() below has something to read.
            auto bar = text.find('|', start);
            pieces.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        const std::string cwd = pieces.front();
        pieces.erase(pieces.begin());
        callback(pieces, cwd);
    });
    if (!server) return std::unexpected(server.error());
    // Stored only once the socket is served; on the error return above, the local lock object is
    // destroyed instead.
    lock_ = std::move(held);
    server_ = std::move(*server);
    return InstanceRole::first;
}

}  // namespace plovin::bootstrap
