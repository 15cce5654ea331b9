// Waits on two pending receives at once. Whichever side is ready first is
// taken; the other side consumes nothing and keeps its value queued.
#pragma once

#include "runtime/runtime.hpp"

#include <variant>

namespace plovin::runtime {

// A receiving end usable in select: Receiver<T> or BroadcastReceiver<T>.
template <class R>
concept Selectable = requires(R r, const WakerPtr& w) {
    { r.try_take_or_park(w) };
};

template <Selectable A, Selectable B>
using SelectResult = std::variant<typename decltype(std::declval<A&>().try_take_or_park(nullptr))::value_type,
                                  typename decltype(std::declval<B&>().try_take_or_park(nullptr))::value_type>;

// Index 0 holds the outcome of `a`, index 1 that of `b`. When both are ready
// `a` wins, so callers that need fairness alternate the order.
template <Selectable A, Selectable B>
Async<SelectResult<A, B>> select(A& a, B& b) {
    using Out = SelectResult<A, B>;
    for (;;) {
        // What is ready now is taken without making a waker.
        if (auto r = a.try_take_or_park(nullptr)) co_return Out(std::in_place_index<0>, std::move(*r));
        if (auto r = b.try_take_or_park(nullptr)) co_return Out(std::in_place_index<1>, std::move(*r));
        auto waker = std::make_shared<Waker>();
        if (auto r = a.try_take_or_park(waker)) co_return Out(std::in_place_index<0>, std::move(*r));
        if (auto r = b.try_take_or_park(waker)) co_return Out(std::in_place_index<1>, std::move(*r));
        co_await park(waker);
    }
}

}  // namespace plovin::runtime
