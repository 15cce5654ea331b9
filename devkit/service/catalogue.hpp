// Enciphered answers of the stand-in service: the title-list file and the
// game details. They are made when the service starts, from plain fixture
// files, with the program's own encryption and the pass phrase setting
// PLOVIN_SERVER_TEXT_PASSPHRASE; without it the enciphered answers are
// missing (404).
//
//   DIR/X.plain                        GET /X answers the enciphered text of the file
//   GET /anon/game/detail/by/gameid?gameId=N:
//     DIR/anon/game/detail/by/gameid/N.json    that reply unchanged (for malformed replies)
//     DIR/anon/game/detail/by/gameid/N.plain   {"success":true,"code":200,"msg":"成功","result":<enciphered
//                                              text in lines of 76 characters>}
//     neither                                  {"success":false,"code":404,"msg":"游戏不存在","result":null}
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plovin::devkit::service {

inline constexpr std::string_view plain_suffix = ".plain";
inline constexpr std::string_view game_detail_path = "/anon/game/detail/by/gameid";

class SealedTexts {
public:
    SealedTexts() = default;
    // Every "*.plain" file under each folder, enciphered with `passphrase`.
    SealedTexts(const std::vector<std::filesystem::path>& roots, const std::string& passphrase);

    // The enciphered text served as `relative` (the plain file's path
    // without ".plain") under `root`, if any.
    const std::string* find(const std::filesystem::path& root, const std::filesystem::path& relative) const;

private:
    std::map<std::filesystem::path, std::map<std::filesystem::path, std::string>> texts_;
};

// The game id of a detail request's query value: decimal, optional "-",
// within 32 bits.
std::optional<std::string> detail_game_id(std::string_view value);

// The detail reply carrying an enciphered text, broken into 76-character lines.
std::string detail_reply(const std::string& sealed);
std::string detail_missing_reply();

}  // namespace plovin::devkit::service
