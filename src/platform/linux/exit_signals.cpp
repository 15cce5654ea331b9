#include "platform/exit_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace plovin::platform {

namespace {

int signal_pipe[2] = {-1, -1};

extern "C" void note_signal(int sig) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] const auto n = ::write(signal_pipe[1], &byte, 1);  // full pipe: a signal is pending already
    errno = saved;
}

std::string_view name_of(int sig) {
    switch (sig) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
    }
    return "signal";
}

}  // namespace

void watch_exit_signals(std::function<void(std::string_view signal)> on_signal) {
    static std::once_flag once;
    std::call_once(once, [&] {
        if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
        // The reading end blocks; only the handler's end must never block.
        ::fcntl(signal_pipe[0], F_SETFL, 0);
        // Lives as long as the process: nothing else reads the pipe, and a
        // signal may come at any moment up to the end.
        std::thread([on_signal = std::move(on_signal)] {
            for (;;) {
                unsigned char sig = 0;
                const auto n = ::read(signal_pipe[0], &sig, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n != 1) return;
                on_signal(name_of(sig));
            }
        }).detach();
        struct sigaction action {};
        action.sa_handler = note_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);
    });
}

}  // namespace plovin::platform
