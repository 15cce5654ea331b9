// The registry of managed states: one shared value behind an AsyncMutex per
// name, registered once at start-up and looked up by the commands.
#pragma once

#include "runtime/async_mutex.hpp"

#include <any>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace plovin::shell {

template <class T>
using Managed = std::shared_ptr<runtime::AsyncMutex<T>>;

class ManagedStates {
public:
    // Registers `state` under `name`; a second registration of a name is refused.
    template <class T>
    std::expected<void, std::string> manage(const std::string& name, Managed<T> state) {
        std::lock_guard lock(mutex_);
        if (states_.contains(name)) return std::unexpected("state " + name + " is already managed");
        states_.emplace(name, std::move(state));
        return {};
    }

    // The state under `name`, or null when none is registered with that type.
    template <class T>
    Managed<T> get(const std::string& name) const {
        std::lock_guard lock(mutex_);
        auto it = states_.find(name);
        if (it == states_.end()) return nullptr;
        if (auto p = std::any_cast<Managed<T>>(&it->second)) return *p;
        return nullptr;
    }

    bool contains(const std::string& name) const {
        std::lock_guard lock(mutex_);
        return states_.contains(name);
    }

    // Drops every state (tests only).
    void clear() {
        std::lock_guard lock(mutex_);
        states_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::any, std::less<>> states_;
};

// The process-wide registry.
ManagedStates& managed_states();

template <class T, class... Args>
Managed<T> make_managed(Args&&... args) {
    return std::make_shared<runtime::AsyncMutex<T>>(std::forward<Args>(args)...);
}

}  // namespace plovin::shell
