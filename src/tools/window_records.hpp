// Window, install and notification records exchanged by the features.
#pragma once

#include "tools/record.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plovin::tools {

// The client area of the game window, in screen pixels.
struct WindowBounds {
    // The position is signed, so a window that starts left of or above the screen's origin can be
    // held with a negative x or y.
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    static constexpr std::string_view record_name = "WindowBounds";
    static constexpr auto record_fields() {
        // Each field pairs a name with a member pointer, so the list needs no object and serves
        // every instance. A member added to the struct has to be added here by hand, while the
        // defaulted comparison picks it up by itself.
        return std::tuple{field("x", &WindowBounds::x), field("y", &WindowBounds::y),
                          field("width", &WindowBounds::width), field("height", &WindowBounds::height)};
    }
    // Exact on all four numbers: 0, 0, 800, 600 and 1, 0, 800, 600 are unequal, so a move without
    // a resize counts as a difference.
    bool operator==(const WindowBounds&) const = default;
};

// One game's install description.
struct PlatformInstalledParams {
    std::int32_t id = 0;
    std::string platform;
    std::string main_process;
    std::string lnk_name;
    std::string lnk_target;
    // Order and repeats count when two records are compared: {a, b} and {b, a} are unequal.
    std::vector<std::string> vec_reg_path;

    static constexpr std::string_view record_name = "PlatformInstalledParams";
    static constexpr auto record_fields() {
        return std::tuple{field("id", &PlatformInstalledParams::id),
                          field("platform", &PlatformInstalledParams::platform),
                          field("main_process", &PlatformInstalledParams::main_process),
                          field("lnk_name", &PlatformInstalledParams::lnk_name),
                          field("lnk_target", &PlatformInstalledParams::lnk_target),
                          field("vec_reg_path", &PlatformInstalledParams::vec_reg_path)};
    }
    bool operator==(const PlatformInstalledParams&) const = default;
};

// The install path found for one game.
struct VundPlatformInstalledStatus {
    std::int32_t id = 0;
    std::string path;

    static constexpr std::string_view record_name = "VundPlatformInstalledStatus";
    static constexpr auto record_fields() {
        return std::tuple{field("id", &VundPlatformInstalledStatus::id),
                          field("path", &VundPlatformInstalledStatus::path)};
    }
    // The path is compared byte for byte, so one folder spelled with and without a closing slash
    // gives two unequal records.
    bool operator==(const VundPlatformInstalledStatus&) const = default;
};

// The content of a system notification.
struct NotificationParams {
    std::string title;
    std::string text1;
    std::string text2;
    std::string btn1;
    std::string btn2;
    std::string image;
    // No value and an empty string are distinct states and compare unequal; the plain strings
    // above can only be empty.
    std::optional<std::string> image_local_url;

    static constexpr std::string_view record_name = "NotificationParams";
    static constexpr auto record_fields() {
        return std::tuple{field("title", &NotificationParams::title), field("text1", &NotificationParams::text1),
                          field("text2", &NotificationParams::text2), field("btn1", &NotificationParams::btn1),
                          field("btn2", &NotificationParams::btn2), field("image", &NotificationParams::image),
                          field("image_local_url", &NotificationParams::image_local_url)};
    }
    bool operator==(const NotificationParams&) const = default;
};

}  // namespace plovin::tools
