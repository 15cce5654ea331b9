#include "platform/process_wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <unistd.h>

namespace plovin::platform {

runtime::Async<void> wait_process_exit(std::shared_ptr<Process> process) {
    if (!process || !process->valid()) co_return;
    // A descriptor of our own: the reactor owns and closes it.
    const int fd = ::fcntl(process->native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        // Without a reactor descriptor the pool waits instead.
        co_await runtime::spawn_blocking([process] { process->wait_exit(); });
        co_return;
    }
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::posix::stream_descriptor pidfd(executor, fd);
    auto [ec] = co_await pidfd.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec) co_return;
    if (ec == boost::asio::error::operation_aborted) runtime::throw_cancelled();
    co_await runtime::spawn_blocking([process] { process->wait_exit(); });
}

}  // namespace plovin::platform
