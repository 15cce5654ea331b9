// The stream layer under the cloud-game WebSocket that answers a client's
// close with a close frame without a status code.
//
// Beast answers a close itself, as soon as it has read one, and its answer
// always carries a code (the client's, or 1000 when the client sent none);
// sending a close of our own from the control callback is undefined
// behaviour. So the WebSocket is left to answer, and this layer, told by the
// control callback that the client's close has been read, sends the next
// close frame that starts on a frame boundary as the two bytes of a close
// without payload. It tracks where the frames it writes begin (from the end
// of the upgrade on), so a data frame still being written when the close
// arrives passes untouched.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace plovin::services::cloud_game {

// Where the frames of a WebSocket byte stream begin, from its bytes taken
// in order, in pieces of any size.
class FrameBoundaries {
public:
    // Whether the next byte taken begins a frame.
    bool at_frame_start() const { return header_size_ == 0 && payload_left_ == 0; }
    void take(std::span<const unsigned char> bytes);

    // The first `count` bytes of `buffers`.
    template <class ConstBufferSequence>
    void take(const ConstBufferSequence& buffers, std::size_t count) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             count > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
            const boost::asio::const_buffer piece(*it);
            const std::size_t n = std::min(count, piece.size());
            take(std::span(static_cast<const unsigned char*>(piece.data()), n));
            count -= n;
        }
    }

private:
    std::array<unsigned char, 14> header_{};
    std::size_t header_size_ = 0;
    std::uint64_t payload_left_ = 0;
};

template <class NextLayer>
class PlainCloseAnswer {
public:
    using executor_type = typename NextLayer::executor_type;

    explicit PlainCloseAnswer(NextLayer next) : next_(std::move(next)) {}

    executor_type get_executor() noexcept { return next_.get_executor(); }
    NextLayer& next_layer() noexcept { return next_; }
    const NextLayer& next_layer() const noexcept { return next_; }

    // The upgrade is done: what is written from here on are frames.
    void upgraded() { upgraded_ = true; }
    // The client's close has been read: the answer goes out without a code.
    void peer_closed() { peer_closed_ = true; }

    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return next_.async_read_some(buffers, std::forward<ReadToken>(token));
    }

    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return boost::asio::async_compose<WriteToken, void(boost::beast::error_code, std::size_t)>(
            WriteOp<ConstBufferSequence>{*this, buffers}, token, next_);
    }

private:
    static constexpr std::array<unsigned char, 2> kPlainClose{0x88, 0x00};

    // The size of the close frame at the start of `buffers` when it is the
    // answer to replace; 0 otherwise.
    template <class ConstBufferSequence>
    std::size_t close_to_replace(const ConstBufferSequence& buffers) const {
        if (!upgraded_ || !peer_closed_ || !frames_.at_frame_start()) return 0;
        std::array<unsigned char, 2> head{};
        if (boost::asio::buffer_copy(boost::asio::buffer(head), buffers) < head.size()) return 0;
        // FIN and close, unmasked, a payload that fits the length byte.
        if (head[0] != 0x88 || head[1] > 125) return 0;
        const std::size_t size = 2 + head[1];
        return boost::asio::buffer_size(buffers) >= size ? size : 0;
    }

    template <class ConstBufferSequence>
    struct WriteOp {
        PlainCloseAnswer& self;
        ConstBufferSequence buffers;
        std::size_t replaced = 0;  // the size of the frame sent as a plain close
        bool started = false;

        template <class Self>
        void operator()(Self& op, boost::beast::error_code ec = {}, std::size_t written = 0) {
            if (!started) {
                started = true;
                replaced = self.close_to_replace(buffers);
                if (replaced > 0) {
                    boost::asio::async_write(self.next_, boost::asio::buffer(kPlainClose), std::move(op));
                    return;
                }
                self.next_.async_write_some(buffers, std::move(op));
                return;
            }
            if (replaced > 0) {
                if (ec) return op.complete(ec, 0);
                self.frames_.take(buffers, replaced);
                self.peer_closed_ = false;
                return op.complete(ec, replaced);
            }
            if (self.upgraded_) self.frames_.take(buffers, written);
            op.complete(ec, written);
        }
    };

    NextLayer next_;
    FrameBoundaries frames_;
    bool upgraded_ = false;
    bool peer_closed_ = false;
};

// The WebSocket's teardown, done by the layer below.
template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, PlainCloseAnswer<NextLayer>& stream, TeardownHandler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

template <class NextLayer>
void teardown(boost::beast::role_type role, PlainCloseAnswer<NextLayer>& stream, boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

}  // namespace plovin::services::cloud_game
