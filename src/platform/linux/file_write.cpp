#include "platform/file_write.hpp"

#include "platform/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>

namespace plovin::platform {

namespace {

std::atomic<unsigned long> temp_counter{0};

constexpr std::string_view temp_mark = ".tmp-";

// The pid in `<name>.tmp-<pid>-<n>`, for a file name of that form.
std::optional<std::uint32_t> temp_owner(std::string_view file, std::string_view name) {
    if (!file.starts_with(name) || !file.substr(name.size()).starts_with(temp_mark)) return std::nullopt;
    const std::string_view rest = file.substr(name.size() + temp_mark.size());
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return std::nullopt;
    const auto digits = [](std::string_view t) { return t.find_first_not_of("0123456789") == std::string_view::npos; };
    if (!digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) return std::nullopt;
    std::uint32_t pid = 0;
    const auto parsed = std::from_chars(rest.data(), rest.data() + dash, pid);
    if (parsed.ec != std::errc() || pid == 0) return std::nullopt;
    return pid;
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                       unsigned mode) {
    const auto tmp = path.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(temp_counter++);
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return std::unexpected(tmp + ": " + std::strerror(errno));
    std::size_t done = 0;
    int err = 0;
    while (done < bytes.size()) {
        const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err != 0) {
        ::unlink(tmp.c_str());
        return std::unexpected(path.string() + ": " + std::strerror(err));
    }
    return {};
}

std::vector<std::filesystem::path> remove_stale_files(const std::filesystem::path& folder,
                                                     const std::function<bool(const std::string& name)>& stale) {
    std::vector<std::filesystem::path> removed;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const auto path = it->path();
        const std::string name = path.filename().string();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (!stale(name)) continue;
        if (::unlink(path.c_str()) == 0) removed.push_back(path);
    }
    return removed;
}

std::vector<std::filesystem::path> remove_stale_temporary_files(const std::filesystem::path& target) {
    const std::string name = target.filename().string();
    const auto own_program = process_name(current_pid());
    return remove_stale_files(target.parent_path(), [&](const std::string& file) {
        const auto pid = temp_owner(file, name);
        if (!pid) return false;
        // A pid in use by this program may still be writing it.
        const auto running = process_name(*pid);
        return !(running && own_program && *running == *own_program);
    });
}

}  // namespace plovin::platform
