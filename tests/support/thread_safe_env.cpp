// setenv and unsetenv for the test binary.
//
// Tests change settings (PLOVIN_PIPE_DIR, PLOVIN_CA_FILE, ...) while runtime
// threads of earlier steps may still read the environment. The C library's
// setenv can move the environment array and free the old one under a reader
// in another thread. Here each change publishes a fresh array, and no array
// or entry is ever freed, so a reader always walks memory that stays valid.
// They replace the library's functions for every caller in this process.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::mutex& env_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

// Every array and entry published, kept reachable for the leak checker.
std::vector<void*>& published() {
    static auto* kept = new std::vector<void*>;
    return *kept;
}

bool valid_name(const char* name) { return name != nullptr && *name != '\0' && std::strchr(name, '=') == nullptr; }

bool names(const char* entry, const char* name, std::size_t length) {
    return std::strncmp(entry, name, length) == 0 && entry[length] == '=';
}

char* make_entry(const char* name, const char* value) {
    const std::string text = std::string(name) + "=" + (value != nullptr ? value : "");
    auto* entry = new char[text.size() + 1];
    std::memcpy(entry, text.c_str(), text.size() + 1);
    published().push_back(entry);
    return entry;
}

void publish(const std::vector<char*>& entries) {
    auto** array = new char*[entries.size() + 1];
    std::copy(entries.begin(), entries.end(), array);
    array[entries.size()] = nullptr;
    published().push_back(array);
    __atomic_store_n(&environ, array, __ATOMIC_RELEASE);
}

// The current entries except those of `name`; `present` tells whether it had any.
std::vector<char*> entries_without(const char* name, bool& present) {
    const std::size_t length = std::strlen(name);
    std::vector<char*> entries;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (names(*e, name, length))
            present = true;
        else
            entries.push_back(*e);
    }
    return entries;
}

int refused() {
    errno = EINVAL;
    return -1;
}

}  // namespace

extern "C" int setenv(const char* name, const char* value, int overwrite) noexcept {
    if (!valid_name(name)) return refused();
    std::lock_guard lock(env_mutex());
    bool present = false;
    std::vector<char*> entries = entries_without(name, present);
    if (present && !overwrite) return 0;
    entries.push_back(make_entry(name, value));
    publish(entries);
    return 0;
}

extern "C" int unsetenv(const char* name) noexcept {
    if (!valid_name(name)) return refused();
    std::lock_guard lock(env_mutex());
    bool present = false;
    std::vector<char*> entries = entries_without(name, present);
    if (present) publish(entries);
    return 0;
}
