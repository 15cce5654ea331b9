// Minimal shell link (.lnk) files for tests: the fixed header and a link
// information block with a volume id and an ANSI local base path.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace plovin::test_support {

inline std::string lnk_file_bytes(const std::string& local_base_path, const std::string& common_suffix = "") {
    std::string out;
    auto u16 = [&](std::uint16_t v) { out.append({char(v & 0xFF), char(v >> 8)}); };
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
    };
    // Header: size, class id 00021401-0000-0000-C000-000000000046, flags HasLinkInfo.
    u32(0x4C);
    u32(0x00021401);
    u16(0);
    u16(0);
    out.append({char(0xC0), 0, 0, 0, 0, 0, 0, 0x46});
    u32(0x02);      // link flags
    u32(0x20);      // file attributes: archive
    out.append(24, '\0');  // creation, access, write times
    u32(0);         // file size
    u32(0);         // icon index
    u32(1);         // show normal
    u16(0);         // hot key
    out.append(10, '\0');  // reserved

    // Link information.
    const std::uint32_t header_size = 0x1C;
    const std::string volume_label;  // empty
    const std::uint32_t volume_size = 0x10 + static_cast<std::uint32_t>(volume_label.size()) + 1;
    const std::uint32_t volume_offset = header_size;
    const std::uint32_t base_offset = volume_offset + volume_size;
    const std::uint32_t suffix_offset = base_offset + static_cast<std::uint32_t>(local_base_path.size()) + 1;
    const std::uint32_t total = suffix_offset + static_cast<std::uint32_t>(common_suffix.size()) + 1;
    u32(total);
    u32(header_size);
    u32(0x01);  // VolumeIDAndLocalBasePath
    u32(volume_offset);
    u32(base_offset);
    u32(0);  // no network link
    u32(suffix_offset);
    u32(volume_size);
    u32(3);           // fixed drive
    u32(0x12345678);  // serial
    u32(0x10);        // label offset
    out += volume_label;
    out.push_back('\0');
    out += local_base_path;
    out.push_back('\0');
    out += common_suffix;
    out.push_back('\0');

    u32(0);  // terminal extra data block
    return out;
}

inline void write_lnk_file(const std::string& path, const std::string& local_base_path,
                           const std::string& common_suffix = "") {
    std::ofstream(path, std::ios::binary) << lnk_file_bytes(local_base_path, common_suffix);
}

}  // namespace plovin::test_support
