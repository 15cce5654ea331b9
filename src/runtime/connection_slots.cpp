/*
 * Keeps connections within two bounded rooms that share one mutex. A newcomer loops in
 * wait_for_slot: it takes a free place, or has the longest waiting connection marked dropped, then
 * parks and tries again when woken. The place comes free when a slot is destroyed or moves to the
 * other room, which lowers the count and wakes newcomers. Drop functions and wakers are gathered
 * under the mutex and run after its release.
 */
#include "runtime/connection_slots.hpp"

#include <algorithm>

namespace plovin::runtime {

namespace {

void run_all(std::vector<std::function<void()>>& fns) {
    for (auto& f : fns) f();
    fns.clear();
}

}  // namespace

ConnectionSlots::ConnectionSlots(Limits limits) {
    pending_.capacity = std::max<std::size_t>(1, limits.pending);
    established_.capacity = std::max<std::size_t>(1, limits.established);
}

std::shared_ptr<ConnectionSlots> ConnectionSlots::make(Limits limits) {
    return std::shared_ptr<ConnectionSlots>(new ConnectionSlots(limits));
}

std::size_t ConnectionSlots::held(Kind kind) const {
    std::lock_guard lock(mutex_);
    return room(kind).held;
}

void ConnectionSlots::unlist(Slot& slot) {
    if (!slot.waiting_) return;
    room(slot.kind_).waiting.erase(slot.place_);
    slot.waiting_ = false;
}

// The victim's place stays counted in `held` until its slot is destroyed; `dropping` tells that it
// is on its way out.
bool ConnectionSlots::drop_front(Room& r, std::vector<std::function<void()>>& to_run) {
    if (r.waiting.empty()) return false;
    Slot* victim = r.waiting.front();
    r.waiting.pop_front();
    victim->waiting_ = false;
    victim->dropped_ = true;
    ++r.dropping;
    if (victim->drop_) to_run.push_back(victim->drop_);
    return true;
}

// With capacity 2, held 2 and dropping 0, the front is dropped and dropping becomes 1. The next
// newcomer sees 2 - 1 < 2, drops nobody and has to wait as well.
bool ConnectionSlots::try_take(Kind kind, std::vector<std::function<void()>>& to_run) {
    Room& r = room(kind);
    if (r.held < r.capacity) {
        ++r.held;
        return true;
    }
    // Full: unless enough are on their way out, the longest waiting goes.
    if (r.held - r.dropping >= r.capacity) drop_front(r, to_run);
    return false;
}

Async<void> ConnectionSlots::wait_for_slot(Kind kind) {
    for (;;) {
        std::vector<std::function<void()>> to_run;
        WakerPtr waker;
        {
            std::lock_guard lock(mutex_);
            if (try_take(kind, to_run)) co_return;
            // Registered under the same lock as the failed try, so a place given back in between
            // cannot go unnoticed.
            waker = std::make_shared<Waker>();
            room(kind).wakers.add(waker);
        }
        // The mutex must be free here: a drop function that destroys a slot would lock it again in
        // ~Slot.
        run_all(to_run);
        co_await park(waker);
    }
}

Async<ConnectionSlots::SlotPtr> ConnectionSlots::admit() {
    co_await wait_for_slot(Kind::pending);
    co_return SlotPtr(new Slot(shared_from_this()));
}

bool ConnectionSlots::drop_longest_waiting() {
    std::vector<std::function<void()>> to_run;
    bool dropped = false;
    {
        std::lock_guard lock(mutex_);
        Room* r = nullptr;
        if (!pending_.waiting.empty()) r = &pending_;
        // since_ comes from one counter for both rooms, so the fronts compare directly: 4 in
        // established goes before 7 in pending.
        if (!established_.waiting.empty() &&
            (!r || established_.waiting.front()->since_ < pending_.waiting.front()->since_))
            r = &established_;
        if (r) dropped = drop_front(*r, to_run);
    }
    run_all(to_run);
    return dropped;
}

ConnectionSlots::Slot::~Slot() {
    std::vector<WakerPtr> wake;
    {
        std::lock_guard lock(owner_->mutex_);
        Room& r = owner_->room(kind_);
        // The list holds a raw pointer to this slot, so the entry must go before the slot does.
        owner_->unlist(*this);
        --r.held;
        if (dropped_) --r.dropping;
        wake = r.wakers.take();
    }
    WakerList::fire_all(std::move(wake));
}

void ConnectionSlots::Slot::on_drop(std::function<void()> drop) {
    {
        std::lock_guard lock(owner_->mutex_);
        if (!dropped_) {
            drop_ = std::move(drop);
            return;
        }
    }
    if (drop) drop();
}

void ConnectionSlots::Slot::waiting() {
    std::vector<WakerPtr> wake;
    {
        std::lock_guard lock(owner_->mutex_);
        // Listing a dropped slot again could have it dropped twice, raising `dropping` twice
        // against one decrement.
        if (dropped_) return;
        Room& r = owner_->room(kind_);
        owner_->unlist(*this);
        place_ = r.waiting.insert(r.waiting.end(), this);
        waiting_ = true;
        since_ = ++owner_->sequence_;
        // A newcomer waiting for room may now take this slot's place.
        wake = r.wakers.take();
    }
    WakerList::fire_all(std::move(wake));
}

void ConnectionSlots::Slot::working() {
    std::lock_guard lock(owner_->mutex_);
    owner_->unlist(*this);
}

bool ConnectionSlots::Slot::dropped() const {
    std::lock_guard lock(owner_->mutex_);
    return dropped_;
}

Async<void> ConnectionSlots::Slot::establish() {
    {
        std::lock_guard lock(owner_->mutex_);
        if (kind_ == Kind::established || dropped_) co_return;
        owner_->unlist(*this);
    }
    // Being unlisted, the slot cannot be picked for dropping during this wait. It gives up its
    // pending place only after taking the established one, so for a moment it counts in both
    // rooms.
    co_await owner_->wait_for_slot(Kind::established);
    std::vector<WakerPtr> wake;
    {
        std::lock_guard lock(owner_->mutex_);
        --owner_->pending_.held;
        kind_ = Kind::established;
        wake = owner_->pending_.wakers.take();
    }
    WakerList::fire_all(std::move(wake));
}

}  // namespace plovin::runtime
