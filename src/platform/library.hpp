// Libraries loaded at run time: open by full path, look up exports by name,
// release.
#pragma once

#include <expected>
#include <string>

namespace plovin::platform {

// One reference to a loaded library. Move-only; dropping it releases the
// reference, and the library is unmapped once its last reference is gone.
// Loading the same path again while it is loaded gives another reference to
// the same module (`same_module` tells them apart from other modules).
class Library {
public:
    Library() = default;
    Library(Library&& other) noexcept;
    Library& operator=(Library&& other) noexcept;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library();

    bool valid() const { return handle_ != nullptr; }

    // The address of the export `name`, or nullptr when it has none.
    void* symbol(const char* name) const;

    bool same_module(const Library& other) const { return handle_ != nullptr && handle_ == other.handle_; }

    // Releases this reference now.
    void release();

private:
    friend std::expected<Library, std::string> load_library(const std::string& path);
    void* handle_ = nullptr;
};

// Loads the library file at `path` (a bare file name is looked up on the
// system's library path), binding every symbol at once and keeping
// its symbols to itself. Its own dependencies are found through the search
// path the library names for itself (its RUNPATH, `$ORIGIN` for a folder of
// its own). Fails with the loader's text.
std::expected<Library, std::string> load_library(const std::string& path);

}  // namespace plovin::platform
