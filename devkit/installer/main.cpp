// plovin_installer: stands in for the client's installer.
//
// Writes installer_record.json beside its own executable:
//   {"argv": [<every argument, argv[0] first>], "cwd": "<working folder>"}
// (written to a temporary name and renamed, so a reader never sees half a
// record) and exits with 0.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::cerr << "plovin_installer: own path not readable\n";
        return 1;
    }
    nlohmann::ordered_json record;
    record["argv"] = nlohmann::ordered_json::array();
    for (int i = 0; i < argc; ++i) record["argv"].push_back(argv[i]);
    record["cwd"] = fs::current_path(ec).string();

    const fs::path out = self.parent_path() / "installer_record.json";
    fs::path tmp = out;
    tmp += ".tmp";
    {
        std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
        file << record.dump() << '\n';
        if (!file) return 1;
    }
    fs::rename(tmp, out, ec);
    return ec ? 1 : 0;
}
