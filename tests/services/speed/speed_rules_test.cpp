// The accelerator's pure rules: page ids, list answers turned into replies,
// node id parts, the stop judgement, the start reply and the status event.
#include "services/speed/lists.hpp"
#include "services/speed/polling_speed_status.hpp"
#include "services/speed/start_speed.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace plovin::services::speed {
namespace {

// A want of 0 marks an id that cannot be used, which the function does not tell apart from a real
// "0".
struct IdCase {
    const char* name;
    Json params;
    std::uint64_t want;
};

TEST(SpeedRules, PageIds) {
    // One leading plus sign is accepted, as in "+12", but not two. A value too large for 64 bits
    // gives 0 and is not cut to the largest: 18446744073709551615 passes and the next number up
    // does not. The member must be a text, so the plain number 12 gives 0.
    const IdCase cases[] = {
        {"plain", Json{{"gameId", "12"}}, 12},
        {"leading zeros", Json{{"gameId", "007"}}, 7},
        {"one plus sign", Json{{"gameId", "+12"}}, 12},
        {"two plus signs", Json{{"gameId", "++12"}}, 0},
        {"plus alone", Json{{"gameId", "+"}}, 0},
        {"minus", Json{{"gameId", "-1"}}, 0},
        {"exponent", Json{{"gameId", "1e3"}}, 0},
        {"letters", Json{{"gameId", "12a"}}, 0},
        {"white space", Json{{"gameId", " 12"}}, 0},
        {"empty", Json{{"gameId", ""}}, 0},
        {"the largest", Json{{"gameId", "18446744073709551615"}}, std::numeric_limits<std::uint64_t>::max()},
        {"one above the largest", Json{{"gameId", "18446744073709551616"}}, 0},
        {"far above", Json{{"gameId", "99999999999999999999999"}}, 0},
        {"a number, not a text", Json{{"gameId", 12}}, 0},
        {"missing", Json{{"gameID", "12"}}, 0},
        {"params not an object", Json::array({"12"}), 0},
        {"params null", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_speed_id(c.params, "gameId"), c.want);
    }
}

// The stand-in's texts are not needed here: an empty slot gives "" for every code.
struct ListCase {
    const char* name;
    const char* answer;
    // Holds the two members as one JSON array, or the bare error text where a failure is expected.
    const char* want_areas;  // the reply's areaList and errorMsg, or the failure
};

TEST(SpeedRules, AreaListAnswers) {
    // "data" is JSON packed in a text, so it is parsed a second time. Missing, empty or non-text
    // data is a failure. Data that is present but no array, or a code other than the number 0,
    // gives a successful reply with an empty list. Members are copied as they come, so lsId "13"
    // stays a text, and an absent one turns into null.
    const ListCase cases[] = {
        {"two areas, further members dropped",
         R"({"code":0,"data":"[{\"lsId\":12,\"lsName\":\"华东\",\"x\":1},{\"lsId\":\"13\"}]"})",
         R"([[{"areaID":12,"areaName":"华东","isAllAreaServerGame":false},{"areaID":"13","areaName":null,"isAllAreaServerGame":false}],""])"},
        {"an element that is no object", R"({"code":0,"data":"[5]"})",
         R"([[{"areaID":null,"areaName":null,"isAllAreaServerGame":false}],""])"},
        {"empty array", R"({"code":0,"data":"[]"})", R"([[],""])"},
        {"data an object", R"({"code":0,"data":"{\"a\":1}"})", R"([[],""])"},
        {"failure code with a list", R"({"code":3,"data":"[{\"lsId\":1}]"})", R"([[],""])"},
        {"code as a text", R"({"code":"0","data":"[{\"lsId\":1}]"})", R"([[],""])"},
        {"code negative", R"({"code":-1,"data":"[{\"lsId\":1}]"})", R"([[],""])"},
        {"data not JSON", R"({"code":0,"data":"[oops"})", R"([[],""])"},
        {"data JSON null", R"({"code":0,"data":"null"})", R"([[],""])"},
        {"no data", R"({"code":3})", "data 为空"},
        {"empty data", R"({"code":0,"data":""})", "data 为空"},
        {"data not a text", R"({"code":0,"data":[]})", "data 为空"},
        {"answer not an object", R"([1])", "data 为空"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty slot makes errorMsg "" in every row, also for failure codes such as 3.
        auto reply = get_all_area_list(nullptr, Json::parse(c.answer), 7);
        if (!reply) {
            // A row that should have succeeded fails here as well, since its wanted JSON text
            // never equals an error text.
            EXPECT_EQ(reply.error(), c.want_areas);
            continue;
        }
        EXPECT_EQ(Json::array({(*reply)["areaList"], (*reply)["errorMsg"]}).dump(), Json::parse(c.want_areas).dump());
        // Pins the full reply with its member order. The two members checked above are taken over
        // from the reply, so this comparison is about everything around them.
        const Json shape{{"gameName", ""}, {"gameID", 7u}, {"isFree", false}, {"isCDN", false}, {"isConsole", false},
                         {"areaList", (*reply)["areaList"]}, {"errorMsg", (*reply)["errorMsg"]}};
        EXPECT_EQ(reply->dump(), shape.dump());
    }
}

TEST(SpeedRules, NodeListAnswers) {
    const auto answer = Json::parse(
        R"({"code":0,"data":"[{\"nodeId\":\"11_22\",\"nodeName\":\"上海\",\"nodeDelay\":30,\"nodeLoss\":1.5,\"nodeBusy\":true,\"extra\":0},{}]"})");
    auto reply = get_all_node_list(nullptr, answer);
    ASSERT_TRUE(reply);
    // The member "extra" is dropped, and the empty object still yields a node with all its
    // members, each null.
    EXPECT_EQ(reply->dump(),
              R"({"testSpeedBatchID":0,"moreTestSpeedBatch":false,"nodeList":[{"nodeID":"11_22","nodeName":"上海","nodeDelay":30,"nodeLoss":1.5,"nodeBusy":true},{"nodeID":null,"nodeName":null,"nodeDelay":null,"nodeLoss":null,"nodeBusy":null}],"errorMsg":""})");
    EXPECT_EQ(get_all_node_list(nullptr, Json::parse(R"({"code":0})")), std::unexpected(std::string("data 为空")));
}

TEST(SpeedRules, NodeIdParts) {
    struct Case {
        const char* node_id;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> want;
    };
    // Only the first two parts count, so "1_2_3" gives 1 and 2. A part that is no number counts as
    // 0, with the same rule for plus signs and leading zeros as page ids: "+5_007" gives 5 and 7.
    // Without an underscore there is no pair at all.
    const Case cases[] = {
        {"123_456", std::pair{123u, 456u}}, {"1_2_3", std::pair{1u, 2u}}, {"a_b", std::pair{0u, 0u}},
        {"_", std::pair{0u, 0u}},           {"12_", std::pair{12u, 0u}},  {"+5_007", std::pair{5u, 7u}},
        {"123", std::nullopt},              {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node_id);
        EXPECT_EQ(split_node_id(c.node_id), c.want);
    }
}

TEST(SpeedRules, StopJudgement) {
    struct Case {
        const char* name;
        Json answer;
        bool failed, stopped;
    };
    // Anything but a clear "still running" counts as stopped: code 0, readable data and isStop as
    // the boolean false are all needed. The text "false" is not enough. failed depends on the code
    // alone, so unreadable data with code 0 is stopped but not failed.
    const Case cases[] = {
        {"running", Json::parse(R"({"code":0,"data":"{\"isStop\":false}"})"), false, false},
        {"stopped", Json::parse(R"({"code":0,"data":"{\"isStop\":true}"})"), false, true},
        {"isStop missing", Json::parse(R"({"code":0,"data":"{}"})"), false, true},
        {"isStop a text", Json::parse(R"({"code":0,"data":"{\"isStop\":\"false\"}"})"), false, true},
        {"failure code", Json::parse(R"({"code":2,"data":"{\"isStop\":false}"})"), true, true},
        {"data unreadable", Json::parse(R"({"code":0,"data":"{"})"), false, true},
        {"data null", Json::parse(R"({"code":0,"data":"null"})"), false, true},
        {"no data", Json::parse(R"({"code":0})"), false, true},
        {"null answer", nullptr, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto j = speed_status_is_stopped(c.answer);
        EXPECT_EQ(j.failed, c.failed);
        EXPECT_EQ(j.stopped, c.stopped);
    }
}

TEST(SpeedRules, StartReplyAndModeNames) {
    // The code of the answer decides between the two replies; the codes in the reply are texts of
    // their own and not the library's number.
    EXPECT_EQ(start_speed_reply(nullptr, Json::parse(R"({"code":0})")).dump(),
              R"({"code":"1000","success":"1","msg":"加速成功"})");
    EXPECT_EQ(start_speed_reply(nullptr, Json::parse(R"({"code":5})")).dump(), R"({"code":"1001","success":"0","msg":""})");
    // A "0" given as a text is no success.
    EXPECT_EQ(start_speed_reply(nullptr, Json::parse(R"({"code":"0"})")).dump(), R"({"code":"1001","success":"0","msg":""})");
    // The code is reduced to its low 32 bits and read as signed: 4294967295 becomes -1, and
    // 4294967296 + 5 becomes 5.
    EXPECT_EQ(answer_code_i32(4294967295u), -1);
    EXPECT_EQ(answer_code_i32(4294967296u + 5), 5);
    EXPECT_EQ(speed_mode_name(1), "UdpNormal");
    EXPECT_EQ(speed_mode_name(2), "UdpDirect");
    EXPECT_EQ(speed_mode_name(3), "UdpWrap");
    // A mode outside the known numbers falls back to the same name as mode 3.
    EXPECT_EQ(speed_mode_name(0), "UdpWrap");
}

TEST(SpeedRules, StatusPayload) {
    const Json status = Json::parse(
        R"({"nodeId":"node-a","nodeDelay":30,"nodeLoss":100,"flowData":{"speedTime":5,"totalRecv":10,"disTcpRecv":2}})");
    // The delay of 30 is split into 1 for the first hop and 30 - 1 = 29 for the second. A loss of
    // 100 is shown as 10 in nodeLoss but stays 100 in loss_total and b_loss_avg. speedBytes adds
    // totalRecv and disTcpRecv: 10 + 2 = 12. The node id lands in areaID.
    EXPECT_EQ(speed_running_status(status, 7).dump(),
              R"({"gameID":7,"areaID":"node-a","mode":0,"nodeDelay":30,"nodeLoss":10,"speedTime":5,"speedBytes":12,)"
              R"("delay_total":30,"loss_total":100,"delay_ab":1,"loss_ab":0,"a_delay":1,"b_delay":29,"c_delay":0,)"
              R"("a_delay_avg":1,"a_loss_avg":0,"b_delay_avg":29,"b_loss_avg":100,"c_delay_avg":0,"c_loss_avg":0})");

    struct Case {
        const char* name;
        const char* status;
        const char* member;
        Json want;
    };
    // Only a loss of exactly 100 is changed in nodeLoss; 99 and 101 pass through. Delays that are
    // negative or fractional count as 0. At delay 0 the second hop is 0 and must not wrap around
    // below zero, and at delay 1 it is 1 - 1 = 0. The byte sum does wrap: the largest 64-bit
    // number plus 2 gives 1.
    const Case cases[] = {
        {"loss 99 stays", R"({"nodeLoss":99})", "nodeLoss", 99u},
        {"loss 101 stays", R"({"nodeLoss":101})", "nodeLoss", 101u},
        {"loss 100 in the total", R"({"nodeLoss":100})", "loss_total", 100u},
        {"fractional delay counts 0", R"({"nodeDelay":2.5})", "nodeDelay", 0u},
        {"negative delay counts 0", R"({"nodeDelay":-3})", "delay_total", 0u},
        {"delay 0: no second hop", R"({"nodeDelay":0})", "b_delay", 0u},
        {"delay 0: no second hop average", R"({"nodeDelay":0})", "b_delay_avg", 0u},
        {"delay 1", R"({"nodeDelay":1})", "b_delay", 0u},
        {"node id not a text", R"({"nodeId":5})", "areaID", ""},
        {"flowData missing", R"({"nodeDelay":3})", "speedBytes", 0u},
        {"flowData not an object", R"({"flowData":[1]})", "speedTime", 0u},
        {"a flowData member missing", R"({"flowData":{"totalRecv":4}})", "speedBytes", 4u},
        {"bytes wrap around", R"({"flowData":{"totalRecv":18446744073709551615,"disTcpRecv":2}})", "speedBytes", 1u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json payload = speed_running_status(Json::parse(c.status), 1);
        EXPECT_EQ(payload[c.member].dump(), c.want.dump());
        // The payload keeps its full set of members however little the status contains, so the
        // page can read each of them without a check.
        EXPECT_EQ(payload.size(), 20u);
    }
}

}  // namespace
}  // namespace plovin::services::speed
