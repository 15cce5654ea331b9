// Thread-local locale switch for libraries that convert text through the C locale.
#pragma once

namespace plovin::platform {

// While it lives, the calling thread's locale is C.UTF-8 (multibyte text is UTF-8).
class ScopedUtf8Locale {
public:
    ScopedUtf8Locale();
    ~ScopedUtf8Locale();
    ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
    ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

private:
    void* own_ = nullptr;
    void* previous_ = nullptr;
};

}  // namespace plovin::platform
