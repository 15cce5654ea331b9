// Plugin package unpacking over arbitrary archives, within small bounds,
// into a plugin folder with files of its own, a hard link and a symlink out
// of it; then the same archive unpacked in place, into a folder holding a
// hard link and a symlink to files outside it and a FIFO.
//
// The first byte chooses the input's form: even, the rest is the archive's
// bytes; odd, the rest describes entries that are packed into a well-formed
// archive (every method, lying sizes, damaged checksums, symlinks, odd names),
// so the unpacking goes past the reader's own checks.
//
// Whatever the archive, nothing outside the plugin's folder changes, no
// symlink is made, no more than the bound is written, and a package that does
// not unpack leaves the folder exactly as it was. Unpacked in place, nothing
// outside the folder changes, nothing but files and folders is made, and the
// FIFO is never opened (the run would hang).
#include "services/plugins/unpack.hpp"
#include "tools/zip.hpp"

#include "support/scratch_dir.hpp"
#include "support/tree_snapshot.hpp"
#include "support/zip_builder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using plovin::testing::spit;
using plovin::testing::ZipBuilder;
using plovin::testing::ZipEntry;
using plovin::testing::ZipMethod;

constexpr std::uint64_t max_bytes = 4 << 20;
const plovin::tools::UnzipLimits limits{.max_total_bytes = max_bytes, .max_entries = 256};

fs::path root;

fs::path plugins() { return root / "plugins"; }
fs::path folder() { return plugins() / "p"; }
fs::path package() { return folder() / "p.zip"; }
fs::path in_place() { return root / "in-place"; }

// The plugin's folder as a plugin leaves it, and a folder beside it.
void lay_out() {
    std::error_code ec;
    fs::remove_all(plugins(), ec);
    spit(folder() / "Core.exe", "old core");
    spit(folder() / "config.ini", "[app]\r\nCHANNEL=own\r\n");
    spit(folder() / "logs/run.log", "log");
    spit(folder() / "lib/a.dll", "old library");
    spit(plugins() / "outside/victim.txt", "untouched");
    fs::create_directory_symlink("../outside", folder() / "linkdir", ec);
    fs::create_hard_link(plugins() / "outside/victim.txt", folder() / "lib/b.dll", ec);
}

// The in-place folder: a hard link, a symlink and a FIFO where entries
// named "hard.txt", "sym" and "fifo" go, and the files outside they name.
void lay_out_in_place() {
    std::error_code ec;
    fs::remove_all(root / "beside", ec);
    fs::remove_all(in_place(), ec);
    spit(root / "beside/linked.txt", "untouched");
    spit(root / "beside/named.txt", "untouched");
    fs::create_directories(in_place());
    fs::create_hard_link(root / "beside/linked.txt", in_place() / "hard.txt", ec);
    fs::create_symlink(root / "beside/named.txt", in_place() / "sym", ec);
    if (::mkfifo((in_place() / "fifo").c_str(), 0600) != 0) std::abort();
}

// Anything in place that is neither a file nor a folder, but for the
// symlink and the FIFO laid out there (when they still stand).
bool only_files_and_folders() {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(in_place(), ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) continue;
        const auto name = it->path().lexically_relative(in_place()).string();
        if ((S_ISLNK(st.st_mode) && name == "sym") || (S_ISFIFO(st.st_mode) && name == "fifo")) continue;
        return false;
    }
    return true;
}

// Reads entries from the description: a flag byte, a name of up to 63
// bytes, up to 4 KiB of data (repeated up to 255 times), each length first;
// at most 256 KiB of data in all, so that packing stays quick.
constexpr std::size_t max_built = 256 << 10;
std::string build_archive(const std::uint8_t* data, std::size_t size) {
    std::size_t at = 0;
    auto byte = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    auto bytes = [&](std::size_t n) {
        n = std::min(n, size - at);
        std::string s(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return s;
    };
    static constexpr ZipMethod methods[] = {ZipMethod::stored, ZipMethod::deflate, ZipMethod::bzip2, ZipMethod::zstd};
    ZipBuilder zip;
    std::size_t built = 0;
    for (int n = 0; at < size && n < 300; ++n) {
        const std::uint8_t flags = byte();
        ZipEntry e;
        e.name = bytes(byte() & 63);
        const std::size_t length = (std::size_t{byte()} << 8 | byte()) & 4095;
        const std::string piece = bytes(length);
        const int repeat = flags & 0x80 ? byte() : 1;
        for (int i = 0; i < repeat && built < max_built; ++i, built += piece.size()) e.data += piece;
        e.method = methods[flags & 3];
        e.bad_crc = flags & 0x04;
        e.encrypted = (flags & 0x18) == 0x18;
        e.utf8_flag = flags & 0x20;
        if (flags & 0x40) e.declared_size = byte();
        switch ((flags >> 3) & 3) {
            case 1: e.mode = 0100755; break;
            case 2: e.mode = flags & 0x20 ? 0010644 : 0120777; break;  // a FIFO, a symlink
            default: break;
        }
        zip.add(std::move(e));
    }
    return zip.bytes();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (fs::temp_directory_path() / "plovin-zip-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root = pattern;
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(root, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    lay_out();
    const auto before = plovin::testing::tree_snapshot(plugins());
    const std::string archive = data[0] & 1 ? build_archive(data + 1, size - 1)
                                            : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    spit(package(), archive);

    // Its lines name the paths it refuses; they say nothing here.
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
    const bool ok = plovin::services::plugins::unpack_plugin_package(package().string(), limits);
    lay_out_in_place();
    spit(root / "in-place.zip", archive);
    const auto beside = plovin::testing::tree_snapshot(root / "beside");
    (void)plovin::tools::unzip_to_dir((root / "in-place.zip").string(), in_place().string(), limits);
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    if (plovin::testing::tree_snapshot(root / "beside") != beside) std::abort();  // written through a link
    if (!only_files_and_folders()) std::abort();

    const auto after = plovin::testing::tree_snapshot(plugins());
    std::uint64_t grown = 0;
    for (const auto& [path, what] : after) {
        const auto old = before.find(path);
        if (!path.starts_with("p/") && old == before.end()) std::abort();  // something outside the folder
        if (old != before.end() && !path.starts_with("p/") && old->second != what) std::abort();
        if (fs::is_symlink(plugins() / path) && path != "p/linkdir") std::abort();  // a symlink was made
        if (fs::is_regular_file(fs::symlink_status(plugins() / path)) && old == before.end())
            grown += fs::file_size(plugins() / path);
    }
    if (grown > max_bytes + archive.size()) std::abort();  // more than the bound
    for (const auto& [path, what] : before)
        if (!path.starts_with("p/") && !after.contains(path)) std::abort();
    if (!ok && (after != before || fs::exists(package()))) std::abort();  // a refused package changed the folder
    return 0;
}
