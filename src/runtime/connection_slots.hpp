// The connections a local listener holds, within a bound.
//
// A connection takes a slot before it is accepted and gives it back when it
// ends. It is pending until its first complete message or handshake, then,
// on servers whose connections stay, established; each kind has a room of
// its own, so a flood of connections that never finish their handshake
// cannot push out the connections already served. When a slot is needed and
// its room is full, the connection of that kind that has waited longest for
// its peer is dropped (its task aborted), and the newcomer takes its slot
// once it has ended. A connection at work, or whose task has not yet run,
// is never dropped: the newcomer waits for it.
#pragma once

#include "runtime/runtime.hpp"
#include "runtime/waker.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace plovin::runtime {

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
public:
    struct Limits {
        std::size_t pending = 32;
        std::size_t established = 16;
    };

    enum class Kind { pending, established };

    class Slot {
    public:
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        // Gives the slot back.
        ~Slot();

        // How to end the connection when it is dropped (abort its task); run
        // at once when it was dropped already.
        void on_drop(std::function<void()> drop);
        // The connection waits for its peer from now: it may be dropped.
        // Called again while waiting, it moves to the back (fresh activity).
        void waiting();
        // The connection is at work: it is not dropped meanwhile.
        void working();
        // Moves the connection into the established room, waiting there for
        // a slot; the connection is at work afterwards.
        Async<void> establish();
        bool dropped() const;

    private:
        friend class ConnectionSlots;
        explicit Slot(std::shared_ptr<ConnectionSlots> owner) : owner_(std::move(owner)) {}

        std::shared_ptr<ConnectionSlots> owner_;
        // Under the owner's mutex:
        Kind kind_ = Kind::pending;
        bool waiting_ = false;
        bool dropped_ = false;
        std::list<Slot*>::iterator place_;  // in the room's waiting list while waiting_
        std::uint64_t since_ = 0;           // order of the last waiting()
        std::function<void()> drop_;
    };
    using SlotPtr = std::shared_ptr<Slot>;

    static std::shared_ptr<ConnectionSlots> make(Limits limits);

    // A pending slot for the next connection, waiting for room.
    Async<SlotPtr> admit();

    // Drops the connection of either kind that has waited longest for its
    // peer (the listener is out of descriptors); false when none waits.
    bool drop_longest_waiting();

    // Slots held (connections not yet ended), of one kind.
    std::size_t held(Kind kind) const;

private:
    struct Room {
        std::size_t capacity = 0;
        std::size_t held = 0;
        std::size_t dropping = 0;   // dropped, not yet ended
        std::list<Slot*> waiting;   // longest waiting first
        WakerList wakers;           // newcomers waiting for a slot
    };

    explicit ConnectionSlots(Limits limits);
    Room& room(Kind kind) { return kind == Kind::pending ? pending_ : established_; }
    const Room& room(Kind kind) const { return kind == Kind::pending ? pending_ : established_; }

    // With the mutex held: takes a slot of `kind` when one is free; else
    // drops the longest waiting connection of that kind (its drop function
    // goes to `to_run`) unless enough are being dropped already.
    bool try_take(Kind kind, std::vector<std::function<void()>>& to_run);
    // With the mutex held: ends `slot`'s wait in its room.
    void unlist(Slot& slot);
    // With the mutex held: marks the longest waiting of `room` dropped.
    bool drop_front(Room& room, std::vector<std::function<void()>>& to_run);
    Async<void> wait_for_slot(Kind kind);

    mutable std::mutex mutex_;
    std::uint64_t sequence_ = 0;
    Room pending_;
    Room established_;
};

using ConnectionSlotPtr = ConnectionSlots::SlotPtr;

}  // namespace plovin::runtime
