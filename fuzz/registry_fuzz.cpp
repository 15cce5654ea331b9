// A registry hive file as the disk holds it, whoever wrote it, and the
// calls made on it. The first line names a key and a value
// ("Software\Plovin|name"); the rest is the hive file. A value that is set
// reads back as it was set.
#include "platform/registry.hpp"

#include "support/scratch_dir.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace {

namespace fs = std::filesystem;
using namespace plovin::platform;

fs::path& folder() {
    static fs::path p;
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (fs::temp_directory_path() / "plovin-registry-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    folder() = pattern;
    ::setenv("PLOVIN_REGISTRY_DIR", pattern.c_str(), 1);
    std::atexit([] {
        std::error_code ec;
        fs::remove_all(folder(), ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto line_end = input.find('\n');
    const std::string_view line = line_end == std::string_view::npos ? input : input.substr(0, line_end);
    const std::string_view hive = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
    const auto bar = line.find('|');
    const std::string_view key = line.substr(0, bar);
    const std::string_view name = bar == std::string_view::npos ? std::string_view() : line.substr(bar + 1);

    plovin::testing::spit(folder() / "HKEY_CURRENT_USER.json", std::string(hive));
    (void)registry_open_key(RegistryRoot::current_user, key);
    (void)registry_get_value(RegistryRoot::current_user, key, name);
    (void)registry_get_string(RegistryRoot::current_user, key, name);
    (void)registry_get_value(RegistryRoot::current_user, "Software\\Plovin", "");
    if (registry_create_key(RegistryRoot::current_user, key)) {
        const auto value = RegistryValue::string("fuzz");
        if (registry_set_value(RegistryRoot::current_user, key, name, value)) {
            auto back = registry_get_value(RegistryRoot::current_user, key, name);
            if (!back || !(*back == value)) std::abort();
            (void)registry_delete_value(RegistryRoot::current_user, key, name);
        }
    }
    return 0;
}
