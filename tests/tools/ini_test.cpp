/*
 * Checks the reader and writer of INI text and the helpers that work on a file. ini_parse turns
 * text into an IniDocument, set_ini_value changes it in place and ini_format writes it back;
 * read_ini_value and write_ini_value do the same for a file on disk. Text with one bad line fails
 * as a whole, and a write must then leave the file as it was.
 */
#include "tools/ini.hpp"

#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace plovin::tools;

namespace {

using plovin::testing::ScratchDir;

// Binary mode keeps line ends and odd bytes as given. The temporary stream closes at the end of
// the statement, so the file is complete for the next reader.
void write_raw(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_raw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(Ini, LookupsOfTheTextForm) {
    struct Case {
        const char* name;
        std::string text;
        const char* section;
        const char* key;
        const char* want;  // nullptr: key not found
    };
    // A lookup stops at the first section of that name, so a key in a second [app] is not found. A
    // backslash starts an escape, quoted or not: a doubled one gives one backslash, \n a line
    // break, \x4e2d the character U+4E2D, and \G just loses its backslash. Comment marks count at
    // the start of a line, not inside a value.
    const Case cases[] = {
        {"plain", "[app]\nk=v\n", "app", "k", "v"},
        {"spaces around separator", "[app]\n  k  =   v  \n", "app", "k", "v"},
        {"colon separator", "[app]\nk: v\n", "app", "k", "v"},
        {"crlf", "[app]\r\nk=v\r\n", "app", "k", "v"},
        {"trimmed header", "[  app ]\nk=v\n", "app", "k", "v"},
        {"first of a repeated key", "[app]\nk=1\nk=2\n", "app", "k", "1"},
        {"first of a repeated section", "[app]\na=1\n[app]\nk=2\n", "app", "k", nullptr},
        {"key case matters", "[app]\nKey=v\n", "app", "key", nullptr},
        {"section case matters", "[App]\nk=v\n", "app", "k", nullptr},
        {"doubled backslash", "[app]\np=C:\\\\Games\\\\x\n", "app", "p", "C:\\Games\\x"},
        {"single backslashes are lost", "[app]\np=C:\\Games\\y\n", "app", "p", "C:Gamesy"},
        {"backslash n is a line break", "[app]\np=C:\\new\n", "app", "p", "C:\new"},
        {"escapes apply inside quotes", "[app]\np=\"C:\\new\"\n", "app", "p", "C:\new"},
        {"hex escape", "[app]\nk=\\x4e2d\n", "app", "k", "\xE4\xB8\xAD"},
        {"quoted keeps spaces and marks", "[app]\nk=\" a;#=: \"\n", "app", "k", " a;#=: "},
        {"single quotes", "[app]\nk=' x '\n", "app", "k", " x "},
        {"text after closing quote", "[app]\nk=\"a\" b  \n", "app", "k", "a b"},
        {"comment chars inside a value", "[app]\nk=a ; b # c\n", "app", "k", "a ; b # c"},
        {"comment lines", "; top\n# also\n[app]\n;k=x\nk=v\n", "app", "k", "v"},
        {"empty value", "[app]\nk=\n", "app", "k", ""},
        {"non-ascii", "[app]\nk=下载\n", "app", "k", "下载"},
        {"pairs before a header are not in a section", "k=v\n[app]\n", "app", "k", nullptr},
    };
    for (const auto& c : cases) {
        auto doc = ini_parse(c.text);
        ASSERT_TRUE(doc) << c.name << ": " << doc.error();
        // Null means the key is absent; an empty value, as in k=, gives a pointer to an empty
        // string.
        const auto* v = doc->get(c.section, c.key);
        if (!c.want) {
            EXPECT_EQ(v, nullptr) << c.name;
        } else {
            ASSERT_NE(v, nullptr) << c.name;
            EXPECT_EQ(*v, c.want) << c.name;
        }
    }
}

TEST(Ini, TextsThatDoNotLoad) {
    struct Case {
        const char* name;
        std::string text;
    };
    // A comment must start in the first column and may not follow a header. The \x escape needs
    // four hex digits, so \x12 at the end of the text is too short.
    const Case cases[] = {
        {"indented comment", "[app]\n  ; note\nk=v\n"},
        {"comment after header", "[app] ; note\nk=v\n"},
        {"separator without key", "[app]\n=v\n"},
        {"line without separator", "[app]\nlonely\n"},
        {"open header", "[app\nk=v"},
        {"open quote", "[app]\nk=\"abc\n"},
        {"bad hex escape", "[app]\nk=\\xZZ12\n"},
        {"short hex escape", "[app]\nk=\\x12"},
        {"not utf-8", "[app]\nk=\xff\xfe\n"},
    };
    for (const auto& c : cases) EXPECT_FALSE(ini_parse(c.text)) << c.name;
}

TEST(Ini, WrittenForm) {
    IniDocument doc;
    doc.sections.push_back({std::nullopt, {{"top", "1"}}});
    doc.sections.push_back({"empty", {}});
    doc.sections.push_back({"app", {{"path", "C:\\x"}, {"ctl", "a\tb\nc"}, {"zh", "中文"}}});
    doc.sections.push_back({"game", {{"type", "PL"}}});
    // Lines end in CR LF, and backslash, tab and line break are written as escapes, so reading the
    // text back gives the same values.
    EXPECT_EQ(ini_format(doc),
              "top=1\r\n"
              "[empty]\r\n"
              "\r\n[app]\r\npath=C:\\\\x\r\nctl=a\\tb\\nc\r\nzh=中文\r\n"
              "\r\n[game]\r\ntype=PL\r\n");
    auto back = ini_parse(ini_format(doc));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back->get("app", "ctl"), "a\tb\nc");
    EXPECT_EQ(*back->get("app", "path"), "C:\\x");
}

TEST(Ini, SetReplacesFirstAndDropsRepeats) {
    auto doc = ini_parse("[a]\nk=1\nx=2\nk=3\n[a]\nk=4\n");
    ASSERT_TRUE(doc);
    // In the first [a], k=1 becomes k=new in its place and k=3 goes. The second [a] keeps k=4,
    // since a lookup does not reach it.
    EXPECT_TRUE(set_ini_value(*doc, "a", "k", "new"));
    EXPECT_TRUE(set_ini_value(*doc, "b", "n", "v"));
    EXPECT_EQ(ini_format(*doc), "[a]\r\nk=new\r\nx=2\r\n\r\n[a]\r\nk=4\r\n\r\n[b]\r\nn=v\r\n");
}

TEST(Ini, FileHelpers) {
    ScratchDir dir;
    const auto path = dir / "config.ini";

    EXPECT_EQ(read_ini_value("app", "k", path), "");
    ASSERT_TRUE(write_ini_value("app", "download_path", "D:\\Games\\下载", path));
    EXPECT_EQ(read_raw(path), "[app]\r\ndownload_path=D:\\\\Games\\\\下载\r\n");
    EXPECT_EQ(read_ini_value("app", "download_path", path), "D:\\Games\\下载");

    // Outer spaces do not survive a write and a read, because an unquoted value is trimmed.
    ASSERT_TRUE(write_ini_value("app", "pad", "  spaced  ", path));
    EXPECT_EQ(read_ini_value("app", "pad", path), "spaced");

    // A byte-order mark is skipped; comments are dropped by a write.
    write_raw(path, "\xEF\xBB\xBF; keep me?\r\n[static]\r\nchannel = abc\r\n");
    EXPECT_EQ(read_ini_value("static", "channel", path), "abc");
    ASSERT_TRUE(write_ini_value("app", "need_restart_system", "1", path));
    EXPECT_EQ(read_raw(path), "[static]\r\nchannel=abc\r\n\r\n[app]\r\nneed_restart_system=1\r\n");

    // A write into a folder that does not exist fails.
    EXPECT_FALSE(write_ini_value("app", "k", "v", dir / "missing/config.ini"));
}

TEST(Ini, UnloadableFileIsNeverOverwritten) {
    ScratchDir dir;
    // One text breaks the syntax, the other is not UTF-8. Reading either gives an empty string,
    // the same as for a missing file, so a caller learns of the trouble from the failed write.
    const std::string broken[] = {"[app]\n  ;indented\nk=v\n", "[app]\nk=\xff\n"};
    for (const auto& text : broken) {
        const auto path = dir / "broken.ini";
        write_raw(path, text);
        EXPECT_EQ(read_ini_value("app", "k", path), "");
        EXPECT_FALSE(write_ini_value("app", "k", "x", path));
        EXPECT_EQ(read_raw(path), text);
    }
    // A folder in place of the file cannot be loaded either.
    EXPECT_EQ(read_ini_value("app", "k", dir.str()), "");
    EXPECT_FALSE(write_ini_value("app", "k", "x", dir.str()));
}

// Each write changes one key but replaces the whole file. Two overlapping writers could start from
// the same old text, and the later one would wipe out the other's key, so the writes must take
// turns.
TEST(Ini, ConcurrentWritersLoseNothing) {
    ScratchDir dir;
    const auto path = dir / "config.ini";
    constexpr int writers = 8, rounds = 25;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        // w is copied because the loop goes on changing it; the rest is held by reference and
        // stays alive until the joins below.
        threads.emplace_back([&, w] {
            for (int r = 0; r < rounds; ++r)
                ASSERT_TRUE(write_ini_value("app", "k" + std::to_string(w), std::to_string(r), path));
        });
    }
    for (auto& t : threads) t.join();
    for (int w = 0; w < writers; ++w)
        EXPECT_EQ(read_ini_value("app", "k" + std::to_string(w), path), std::to_string(rounds - 1));
}
