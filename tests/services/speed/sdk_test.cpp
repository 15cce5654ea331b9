// The accelerator library binding against the stand-in library and its
// variants: answers through the callback, requests as sent, error texts,
// load failures, init only once per module, unloading.
#include "services/speed/sdk.hpp"

#include "support/scratch_dir.hpp"
#include "support/standin_speed_core.hpp"

#include <gtest/gtest.h>

namespace plovin::services::speed {
namespace {

namespace fs = std::filesystem;
using plovin::testing::install_speed_core;
using plovin::testing::ScratchDir;
using plovin::testing::speed_call_names;
using plovin::testing::speed_calls;
using plovin::testing::write_speed_script;

class SpeedSdkTest : public ::testing::Test {
protected:
    // Returns an empty slot on failure, because the fatal assertions cannot be used in a function
    // with a result. Callers therefore assert the slot before they use it. The variant gets a
    // folder of its own, which keeps its recorded calls apart.
    SpeedSdkSlot load(const std::string& variant = "full") {
        library_ = install_speed_core(dir_.path() / variant, variant);
        auto sdk = speed_sdk_load(library_.string());
        EXPECT_TRUE(sdk) << sdk.error();
        return sdk ? *sdk : nullptr;
    }
    // Meaningful only once library_ is set, by load() or by the test itself.
    fs::path folder() const { return library_.parent_path(); }

    ScratchDir dir_;
    fs::path library_;
};

TEST_F(SpeedSdkTest, LoadInitialisesOnceWithTheChannelAndBothCallbacks) {
    auto sdk = load();
    ASSERT_TRUE(sdk);
    const auto calls = speed_calls(folder());
    // Init first, then the two callbacks. Later tests rely on these three entries and count their
    // own calls from index 3.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0]["export"], "SCAPI_SDKInitalizeV2");
    EXPECT_EQ(calls[0]["args"], (Json::array({"1001002", "", 0})));
    EXPECT_EQ(calls[1]["export"], "SCAPI_SDKSetSpeedCallback");
    EXPECT_EQ(calls[1]["args"], Json::array({true}));
    EXPECT_EQ(calls[2]["export"], "SCAPI_SDKSetErrorCallback");

    // The same file again while it is loaded: the same module, no second init.
    auto again = speed_sdk_load(library_.string(), sdk);
    // The slot in use is passed along, and the loader hands the same one back. The call count
    // stays at 3, so neither the init nor the callbacks ran twice.
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, sdk);
    EXPECT_EQ(speed_calls(folder()).size(), 3u);
}

TEST_F(SpeedSdkTest, AnEmptySlotCallsNothing) {
    // The library is installed but not loaded, so that an unwanted call would leave a trace in
    // this folder.
    install_speed_core(dir_.path());
    const SpeedSdkSlot empty;
    EXPECT_EQ(speed_call_service(empty, "GetGameLogicServer", Json{{"gameId", "7"}}), Json(nullptr));
    EXPECT_EQ(speed_sdk_error_msg(empty, 3), "");
    EXPECT_FALSE(speed_sdk_uninit(empty));
    EXPECT_TRUE(speed_calls(dir_.path()).empty());
}

// The wanted value is what the caller gets after parsing; null stands for every answer that cannot
// be used.
struct AnswerCase {
    const char* name;
    Json entry;  // the script's entry for the service
    Json want;
};

TEST_F(SpeedSdkTest, TheAnswerIsTheLastTextAsOneJsonValue) {
    auto sdk = load();
    ASSERT_TRUE(sdk);
    // Only the last callback counts: {"code":1} followed by {"code":2} gives 2, and a good text
    // followed by zero bytes gives null, not the earlier text. White space around the value is
    // accepted, while anything else after it makes the whole answer null.
    const AnswerCase cases[] = {
        {"one text", Json{{"answers", {R"({"code":0,"data":"[]"})"}}}, Json::parse(R"({"code":0,"data":"[]"})")},
        {"two callbacks: the second counts", Json{{"answers", {R"({"code":1})", R"({"code":2})"}}}, Json{{"code", 2}}},
        {"a text, then zero bytes", Json{{"answers", {R"({"code":1})", ""}}}, nullptr},
        {"zero bytes", Json{{"answers", {""}}}, nullptr},
        {"no callback", Json{{"answers", Json::array()}}, nullptr},
        {"invalid UTF-8", Json{{"answers_hex", {"7b22223aff7d"}}}, nullptr},
        {"a valid text after an invalid one", Json{{"answers_hex", {"ff", "7b7d"}}}, Json::object()},
        {"white space around", Json{{"answers", {" \t\r\n{\"code\":0} \n"}}}, Json{{"code", 0}}},
        {"a character after the value", Json{{"answers", {"{\"code\":0}x"}}}, nullptr},
        {"two values", Json{{"answers", {"{} {}"}}}, nullptr},
        {"the count takes in the NUL", Json{{"answers_hex", {"7b7d00"}}}, nullptr},
        {"not JSON", Json{{"answers", {"加速"}}}, nullptr},
        {"key order kept", Json{{"answers", {R"({"z":1,"a":2})"}}}, Json::parse(R"({"z":1,"a":2})")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewritten while the library stays loaded, so each row changes the answer without another
        // init.
        write_speed_script(folder(), Json{{"services", {{"GetGameLogicServer", c.entry}}}});
        const Json answer = speed_call_service(sdk, "GetGameLogicServer", Json{{"gameId", "7"}});
        // Comparing the dumped text also checks the order of the keys, which the comparison of the
        // values might let pass.
        EXPECT_EQ(answer.dump(), c.want.dump());
    }
}

TEST_F(SpeedSdkTest, RequestsGoOutAsCompactTextInInsertionOrder) {
    auto sdk = load();
    ASSERT_TRUE(sdk);
    (void)speed_call_service(sdk, "GetAllGameNodeList", Json{{"gameId", "7"}, {"logicServerId", "3"}});
    (void)speed_call_service(sdk, "StopSpeed", nullptr);
    (void)speed_call_service(sdk, "GetAllGameNodeList", Json{{"mode", "UdpWrap"}});
    const auto calls = speed_calls(folder());
    // Three calls from loading plus the three above.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[3]["args"][0], "GetAllGameNodeList");
    EXPECT_EQ(calls[3]["request"], R"({"gameId":"7","logicServerId":"3"})");
    // A null parameter still goes out as the JSON text null, not as an empty request.
    EXPECT_EQ(calls[4]["request"], "null");
    EXPECT_EQ(calls[5]["request"], R"({"mode":"UdpWrap"})");
    for (const auto& c : calls) EXPECT_EQ(c["overlap"], false);
}

TEST_F(SpeedSdkTest, ErrorTextsUpToTheFirstNulWithinTheBuffer) {
    auto sdk = load();
    ASSERT_TRUE(sdk);
    // Exactly as long as the buffer of 256, so code 4 leaves no room for a NUL and code 5, with
    // its tail, is cut to the same text.
    const std::string full(256, 'e');
    write_speed_script(folder(), Json{{"errors",
                                       {{"3", "线路繁忙"},
                                        {"4", full},
                                        {"5", full + "tail"},
                                        {"6", {{"hex", "61ff62"}}},
                                        {"7", {{"hex", "616200ff"}}},
                                        {"-2", "负数"}}}});
    struct Case {
        std::int32_t code;
        std::string want;
    };
    // Code 6 has an invalid byte inside the text and gives "". Code 7 has one only after the first
    // NUL, where it is no longer read, and gives "ab".
    const Case cases[] = {{3, "线路繁忙"}, {4, full}, {5, full}, {6, ""}, {7, "ab"}, {-2, "负数"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(speed_sdk_error_msg(sdk, c.code), c.want);
    }
    // Shows that the negative code reaches the library unchanged, together with the buffer size.
    EXPECT_EQ(speed_calls(folder()).back()["args"], (Json::array({-2, 256})));
}

TEST_F(SpeedSdkTest, LoadFailuresNameWhatIsMissingAndCallNothing) {
    struct Case {
        std::string variant;
        std::string want;
    };
    // Each variant lacks one of the three exports that loading requires, and each has its own
    // error text.
    const Case cases[] = {
        {"no_init", speed_init_missing},
        {"no_speed_callback", speed_speed_callback_missing},
        {"no_error_callback", speed_error_callback_missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        const auto path = install_speed_core(dir_.path() / c.variant, c.variant);
        auto sdk = speed_sdk_load(path.string());
        ASSERT_FALSE(sdk);
        EXPECT_EQ(sdk.error(), c.want);
        // All required exports are looked up before the first is called; otherwise a missing
        // callback export would leave an initialised library behind.
        EXPECT_TRUE(speed_calls(path.parent_path()).empty());
        // A failed load must also give the module back.
        EXPECT_FALSE(plovin::testing::library_mapped(path));
    }

    // Neither the folder nor the file exists, so the error comes from the system's loader. Only
    // the prefix and the file name are checked, as the rest of the text is the loader's own.
    auto missing = speed_sdk_load((dir_.path() / "nowhere" / "SpeedCore.dll").string());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed to load SpeedCore library: ")) << missing.error();
    EXPECT_NE(missing.error().find("SpeedCore.dll"), std::string::npos) << missing.error();

    // The file exists but is no library, which must end in the same kind of error as a missing
    // one.
    plovin::testing::spit(dir_.path() / "garbage" / "SpeedCore.dll", "MZ not a library");
    auto garbage = speed_sdk_load((dir_.path() / "garbage" / "SpeedCore.dll").string());
    ASSERT_FALSE(garbage);
    EXPECT_TRUE(garbage.error().starts_with("Failed to load SpeedCore library: ")) << garbage.error();
}

// The exports for calls, error texts and shutdown are optional: loading succeeds without them, and
// each function then answers as it does for an empty slot.
TEST_F(SpeedSdkTest, ALibraryWithoutTheCallExportsAnswersNothing) {
    auto sdk = load("no_calls");
    ASSERT_TRUE(sdk);
    EXPECT_EQ(speed_call_service(sdk, "GetSpeedStatus", nullptr), Json(nullptr));
    EXPECT_EQ(speed_sdk_error_msg(sdk, 1), "");
    EXPECT_FALSE(speed_sdk_uninit(sdk));
    EXPECT_EQ(speed_call_names(folder()),
              (std::vector<std::string>{"SCAPI_SDKInitalizeV2", "SCAPI_SDKSetSpeedCallback", "SCAPI_SDKSetErrorCallback"}));
}

TEST_F(SpeedSdkTest, UninitJoinsTheCallbackThreadAndReleaseUnmapsTheLibrary) {
    library_ = install_speed_core(dir_.path() / "full");
    // Written before loading, so that the library finds the callback thread's setting in time. At
    // 1 ms the thread is busy when the shutdown comes.
    write_speed_script(folder(), Json{{"callback_thread", {{"interval_ms", 1}}}});
    auto loaded = speed_sdk_load(library_.string());
    ASSERT_TRUE(loaded) << loaded.error();
    auto sdk = *loaded;
    EXPECT_TRUE(plovin::testing::library_mapped(library_));
    // Has to come before the references go: unmapping the library while its thread still runs
    // would pull the code from under it.
    EXPECT_TRUE(speed_sdk_uninit(sdk));
    sdk.reset();
    // sdk was a copy, so the slot inside loaded is the second owner. The library is unmapped only
    // when both are gone.
    loaded->reset();
    EXPECT_FALSE(plovin::testing::library_mapped(library_));
    // The record lies in the folder, so it can still be read after the library is unmapped.
    EXPECT_EQ(speed_call_names(folder()).back(), "SCAPI_SDKUnInitalize");
}

}  // namespace
}  // namespace plovin::services::speed
