/*
 * Checks that the pages and assets built into the program can be found by path, with the right
 * media type and some content, and that the two splash images have the expected size. The size is
 * read straight from the PNG header bytes, so no image library is needed.
 */
#include "shell/embedded_pages.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace plovin::shell {
namespace {

// Joins four bytes, highest first: 00 00 04 1A gives 4 * 256 + 26 = 1050. The cast keeps a byte of
// 0x80 or more from being sign-extended over the higher bits. There is no bounds check, so the
// caller must make sure that at + 4 bytes exist.
std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

TEST(EmbeddedPages, TheAssetsThePagesNeed) {
    struct Case {
        const char* path;
        const char* mime;
    };
    const Case cases[] = {
        {"/loading.html", "text/html; charset=utf-8"},
        {"/assets/loading-DeaEsmqE.js", "text/javascript; charset=utf-8"},
        {"/assets/loading-DYirspXq.css", "text/css; charset=utf-8"},
        {"/assets/loading-DnnkIlKi.gif", "image/gif"},
        {"/float-controller.html", "text/html; charset=utf-8"},
        {"/assets/float-controller-Tkj9Wldz.js", "text/javascript; charset=utf-8"},
        {"/s-payment.html", "text/html; charset=utf-8"},
        {"/assets/s-payment-D19YFvN7.js", "text/javascript; charset=utf-8"},
        {"/assets/event-DN20Xqn0.js", "text/javascript; charset=utf-8"},
        {"/assets/modulepreload-polyfill-B5Qt9EMx.js", "text/javascript; charset=utf-8"},
        {"/assets/game-DNaTfc6b.svg", "image/svg+xml"},
        {"/assets/physics-CoYbrPJP.svg", "image/svg+xml"},
        {"/assets/splash-1-Kq3vT8xa.png", "image/png"},
        {"/assets/splash-2-Dm4kR7pe.png", "image/png"},
    };
    for (const auto& c : cases) {
        const Asset* asset = find_embedded_asset(c.path);
        // Stops at a missing path, since the next lines read through the pointer.
        ASSERT_NE(asset, nullptr) << c.path;
        EXPECT_EQ(asset->mime, c.mime) << c.path;
        EXPECT_FALSE(asset->data.empty()) << c.path;
    }
}

TEST(EmbeddedPages, SplashImagesAre1050By600Png) {
    for (const char* path : {"/assets/splash-1-Kq3vT8xa.png", "/assets/splash-2-Dm4kR7pe.png"}) {
        const Asset* asset = find_embedded_asset(path);
        ASSERT_NE(asset, nullptr) << path;
        const std::string_view png = asset->data;
        // 24 bytes cover everything read below: 8 of signature, 4 of chunk length, 4 of chunk
        // type, 4 of width and 4 of height. With fewer, big_endian would read past the end.
        ASSERT_GE(png.size(), 24U) << path;
        EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8)) << path;
        // The header chunk comes first in a PNG. Its type follows the chunk length at bytes 8 to
        // 11, which puts the width at 16 and the height at 20.
        EXPECT_EQ(png.substr(12, 4), "IHDR") << path;
        EXPECT_EQ(big_endian(png, 16), 1050U) << path;
        EXPECT_EQ(big_endian(png, 20), 600U) << path;
    }
}

}  // namespace
}  // namespace plovin::shell
