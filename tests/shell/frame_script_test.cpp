/*
 * Covers how a script meant for certain origins is limited to them: URL patterns choose pages by
 * scheme and host, and a condition wrapped around the source compares the page's full origin. It
 * also covers how a page reference is turned into an embedded file's path.
 */
#include "shell/frame_script.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace plovin::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(FrameScript, PatternsByHostAndAGuardWithThePort) {
    const FrameScript script{"go();", {"https://Checkout.Example.test:8443", "https://pay.example.test:443",
                                       "plovin://app", "not an origin", "http://plain.example.test"}};
    // Patterns carry no port, so 8443 is lost here and has to be checked by the guard. The
    // embedded origin and the unparsable text give no pattern.
    EXPECT_THAT(frame_script_patterns(script),
                ElementsAre("https://checkout.example.test/*", "https://pay.example.test/*",
                            "http://plain.example.test/*"));
    const std::string guarded = guarded_frame_script(script);
    // Port 443 is left out because location.origin omits a scheme's default port; with it the
    // comparison would never match.
    EXPECT_THAT(guarded, HasSubstr(R"(["https://checkout.example.test:8443","https://pay.example.test","http://plain.example.test"].indexOf(location.origin) >= 0)"));
    EXPECT_THAT(guarded, HasSubstr("go();"));
}

TEST(FrameScript, NoUsableOriginGivesNoPattern) {
    // The web view would run a script without patterns everywhere: the
    // shell adds none then.
    EXPECT_TRUE(frame_script_patterns({"go();", {}}).empty());
    EXPECT_TRUE(frame_script_patterns({"go();", {"plovin://app", "*"}}).empty());
}

TEST(EmbeddedAssetPath, QueryAndFragmentAreNotPartOfTheFile) {
    // The result has a leading slash, the form in which embedded assets are looked up.
    EXPECT_EQ(embedded_asset_path("s-payment.html?pk=a&cs=b"), "/s-payment.html");
    EXPECT_EQ(embedded_asset_path("loading.html#top"), "/loading.html");
    EXPECT_EQ(embedded_asset_path("loading.html"), "/loading.html");
}

}  // namespace
}  // namespace plovin::shell
