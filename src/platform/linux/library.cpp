#include "platform/library.hpp"

#include <dlfcn.h>

#include <mutex>
#include <utility>

namespace plovin::platform {

namespace {

// dlerror's text is per thread but the loader's state is not: one lock keeps
// a failure's text together with the call that caused it.
std::mutex& loader_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

Library::Library(Library&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Library& Library::operator=(Library&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Library::~Library() { release(); }

void* Library::symbol(const char* name) const {
    if (handle_ == nullptr) return nullptr;
    std::lock_guard lock(loader_mutex());
    ::dlerror();
    return ::dlsym(handle_, name);
}

void Library::release() {
    if (handle_ == nullptr) return;
    std::lock_guard lock(loader_mutex());
    ::dlclose(std::exchange(handle_, nullptr));
}

std::expected<Library, std::string> load_library(const std::string& path) {
    std::lock_guard lock(loader_mutex());
    ::dlerror();
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* text = ::dlerror();
        return std::unexpected(std::string(text ? text : "unknown loader failure"));
    }
    Library library;
    library.handle_ = handle;
    return library;
}

}  // namespace plovin::platform
