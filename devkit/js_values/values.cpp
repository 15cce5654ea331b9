// Loaded into the program with LD_PRELOAD, counts the JavaScript values that
// WebKit makes in the program's own process: every time the WebKit library
// asks the JavaScript engine's library for the value object of a JavaScript
// value (a script message, a script's result). The count is kept in the file
// named by JS_VALUE_COUNT_FILE as "values N", rewritten at each value. The
// library takes itself out of the environment first, so the web engine's own
// processes do not load it.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

int out_fd = -1;
std::atomic<long> values{0};
std::mutex write_mutex;

__attribute__((constructor)) void start() {
    if (const char* path = std::getenv("JS_VALUE_COUNT_FILE"); path != nullptr && *path != '\0')
        out_fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("JS_VALUE_COUNT_FILE");
}

void record(long n) {
    if (out_fd < 0) return;
    char line[64];
    const int size = std::snprintf(line, sizeof line, "values %020ld\n", n);
    std::lock_guard lock(write_mutex);
    if (::pwrite(out_fd, line, static_cast<std::size_t>(size), 0) != size) return;
}

template <class F>
F next(const char* name) {
    void* f = ::dlsym(RTLD_NEXT, name);
    if (f == nullptr) {
        std::fprintf(stderr, "js_values: %s not found\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(f);
}

}  // namespace

// GRefPtr<JSCValue> jscContextGetOrCreateValue(JSCContext*, JSValueRef): the
// GRefPtr comes back through the caller's memory, whose address goes first.
extern "C" void* _Z26jscContextGetOrCreateValueP11_JSCContextPK13OpaqueJSValue(void* out, void* context,
                                                                                   const void* value) {
    using Real = void* (*)(void*, void*, const void*);
    static const Real real = next<Real>("_Z26jscContextGetOrCreateValueP11_JSCContextPK13OpaqueJSValue");
    record(++values);
    return real(out, context, value);
}
