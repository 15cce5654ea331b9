/*
 * Checks `unzip_to_dir` and the naming rule behind it against archives built on the spot in a
 * scratch folder. The helper `unzip` captures what is printed, since that text together with the
 * boolean result is how a failure is reported. The tests cover compression methods, name
 * encodings, hostile names, links and other things standing at the output, unsupported or damaged
 * entries, and limits on size and count. After a failure they also look at the disk: earlier
 * entries stay, later ones must not appear.
 */
#include "tools/zip.hpp"

#include "support/scratch_dir.hpp"
#include "support/zip_builder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

namespace plovin::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plovin::testing::ScratchDir;
using plovin::testing::slurp;
using plovin::testing::spit;
using plovin::testing::ZipBuilder;
using plovin::testing::ZipEntry;
using plovin::testing::ZipMethod;

std::string sample(std::size_t size) {
    std::string s(size, '\0');
    // The index steps through the 12 characters by 7, which shares no factor with 12, so all of
    // them are used before the pattern repeats: positions 0, 7, 2, 9 and so on. The content is the
    // same on each run and compresses well.
    for (std::size_t i = 0; i < size; ++i) s[i] = "plovin-core "[i * 7 % 12];
    return s;
}

// Runs unzip_to_dir and returns its result and what it printed.
std::pair<bool, std::string> unzip(const std::string& archive, const std::optional<std::string>& target,
                                   const UnzipLimits& limits = {}) {
    ::testing::internal::CaptureStdout();
    const bool ok = unzip_to_dir(archive, target, limits);
    return {ok, ::testing::internal::GetCapturedStdout()};
}

TEST(ZipEntryOutputName, KeepsOnlyNormalComponents) {
    struct Case {
        const char* stored;
        const char* out;
    };
    // Components are filtered, not resolved: in "a/./b//c/../d" the ".." is dropped and does not
    // cancel "c", so the result is a/b/c/d and not a/b/d. Backslashes count as separators, and a
    // drive prefix goes even without a slash after it. A name made of nothing but ".." leaves an
    // empty result.
    const Case cases[] = {
        {"xgq/PlovinCore.exe", "xgq/PlovinCore.exe"},
        {R"(xgq\lib\a.dll)", "xgq/lib/a.dll"},
        {"../../x", "x"},
        {R"(..\..\x)", "x"},
        {"/etc/x", "etc/x"},
        {"C:/x", "x"},
        {R"(C:\Windows\x.dll)", "Windows/x.dll"},
        {"c:rel/x", "rel/x"},
        {"a/./b//c/../d", "a/b/c/d"},
        {"dir/", "dir"},
        {"..", ""},
        {std::string_view("cut\0rest", 8).data(), "cut"},
    };
    for (const auto& c : cases) EXPECT_EQ(zip_entry_output_name(c.stored), c.out) << c.stored;
    // The table holds C strings, which already end at the zero byte. This view has an explicit
    // length of 15, so the function itself sees the zero and must cut the name there.
    EXPECT_EQ(zip_entry_output_name(std::string_view("cut\0/../../rest", 15)), "cut");
}

TEST(UnzipToDir, ExtractsEveryMethodIntoTheTarget) {
    ScratchDir dir;
    const auto big = sample(200000);
    // The folder plugins/deep has no entry of its own and must be created for its file, while
    // "empty/" must give a folder although nothing is in it. The last two names differ only in the
    // UTF-8 flag: byte 81 without the flag is "ü" in code page 437, just as C3 BC is with it.
    ZipBuilder zip;
    zip.add({"stored.txt", "stored bytes", ZipMethod::stored})
        .add({"plugins/", "", ZipMethod::stored})
        .add({"plugins/deflate.bin", big, ZipMethod::deflate})
        .add({"plugins/deep/bzip2.bin", big, ZipMethod::bzip2})
        .add({"zstd.bin", big, ZipMethod::zstd})
        .add({"empty/", "", ZipMethod::stored})
        .add({"utf8-\xc3\xbc.txt", "u", ZipMethod::stored, true})
        .add({"cp437-\x81.txt", "c", ZipMethod::stored, false});
    zip.write(dir.path() / "pkg.zip");
    // Creates the target beforehand with one file that the archive also holds and one it does not,
    // to show that extraction replaces by name and does not clear the folder.
    spit(dir.path() / "out/zstd.bin", "old contents, replaced");
    spit(dir.path() / "out/unrelated.txt", "left alone");

    auto [ok, printed] = unzip(dir / "pkg.zip", dir / "out");
    EXPECT_TRUE(ok) << printed;
    EXPECT_EQ(printed, "");
    EXPECT_EQ(slurp(dir.path() / "out/stored.txt"), "stored bytes");
    EXPECT_EQ(slurp(dir.path() / "out/plugins/deflate.bin"), big);
    EXPECT_EQ(slurp(dir.path() / "out/plugins/deep/bzip2.bin"), big);
    EXPECT_EQ(slurp(dir.path() / "out/zstd.bin"), big);
    EXPECT_TRUE(fs::is_directory(dir.path() / "out/empty"));
    EXPECT_EQ(slurp(dir.path() / "out/utf8-ü.txt"), "u");
    EXPECT_EQ(slurp(dir.path() / "out/cp437-ü.txt"), "c");
    EXPECT_EQ(slurp(dir.path() / "out/unrelated.txt"), "left alone");
}

TEST(UnzipToDir, WithoutTargetUnpacksBesideTheArchive) {
    ScratchDir dir;
    ZipBuilder().add({"xgq/ver.ini", "[basic]\r\nver=1\r\n"}).write(dir.path() / "xgq_core.zip");
    // With no target the archive's own folder is used, not the current directory.
    auto [ok, printed] = unzip(dir / "xgq_core.zip", std::nullopt);
    EXPECT_TRUE(ok) << printed;
    EXPECT_EQ(slurp(dir.path() / "xgq/ver.ini"), "[basic]\r\nver=1\r\n");
}

TEST(UnzipToDir, HostileNamesStayInsideTheTarget) {
    ScratchDir dir;
    ZipBuilder()
        .add({"../../x", "1", ZipMethod::stored})
        .add({R"(..\..\y)", "2", ZipMethod::stored})
        .add({"/etc/z", "3", ZipMethod::stored})
        .add({"C:/w", "4", ZipMethod::stored})
        .add({R"(C:\Windows\v.dll)", "5", ZipMethod::stored})
        .write(dir.path() / "evil.zip");
    // The target lies two levels below a, so a followed "../../x" would land at a/x, still inside
    // the scratch folder where the listing below finds it.
    fs::create_directories(dir.path() / "a/b/out");

    auto [ok, printed] = unzip(dir / "evil.zip", dir / "a/b/out");
    EXPECT_TRUE(ok) << printed;
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        if (e.is_regular_file()) found.push_back(fs::relative(e.path(), dir.path()).string());
    std::sort(found.begin(), found.end());
    // The complete list of files is compared, so a file written to a wrong place within the
    // scratch folder fails the test just like a missing one.
    EXPECT_EQ(found, (std::vector<std::string>{"a/b/out/Windows/v.dll", "a/b/out/etc/z", "a/b/out/w", "a/b/out/x",
                                               "a/b/out/y", "evil.zip"}));
}

TEST(UnzipToDir, NeverWritesThroughASymlink) {
    ScratchDir dir;
    spit(dir.path() / "outside/victim.txt", "untouched");
    fs::create_directories(dir.path() / "out");
    fs::create_symlink(dir.path() / "outside/victim.txt", dir.path() / "out/link.txt");
    fs::create_directory_symlink(dir.path() / "outside", dir.path() / "out/linkdir");

    ZipBuilder().add({"link.txt", "replaced"}).write(dir.path() / "file.zip");
    // A link in the place of the file itself is replaced by a regular file, and the extraction
    // succeeds.
    auto [ok, printed] = unzip(dir / "file.zip", dir / "out");
    EXPECT_TRUE(ok) << printed;
    EXPECT_FALSE(fs::is_symlink(dir.path() / "out/link.txt"));
    EXPECT_EQ(slurp(dir.path() / "out/link.txt"), "replaced");

    ZipBuilder().add({"linkdir/victim.txt", "through the link"}).write(dir.path() / "dir.zip");
    auto [ok2, printed2] = unzip(dir / "dir.zip", dir / "out");
    // A link in the place of a folder on the way is a failure: it is neither followed nor
    // replaced, even though it leads to an existing folder.
    EXPECT_FALSE(ok2);
    EXPECT_EQ(printed2, "创建路径失败: " + dir / "out/linkdir" + "\n");
    EXPECT_EQ(slurp(dir.path() / "outside/victim.txt"), "untouched");
}

// What stands at an entry's output is replaced by a file of its own:
// nothing is written through a hard link or a symlink, and a FIFO there
// is neither opened nor kept.
TEST(UnzipToDir, ReplacesWhatStandsAtTheOutputAndNeverWritesThroughIt) {
    ScratchDir dir;
    const fs::path out = dir.path() / "out";
    const fs::path victim = dir.path() / "outside/victim.txt";
    struct Case {
        const char* what;
        // Puts the obstacle at the output path. The lambdas in the table capture nothing, so they
        // convert to this function pointer and get both paths as arguments.
        void (*place)(const fs::path& at, const fs::path& victim);
    };
    const Case cases[] = {
        {"an older file", [](const fs::path& at, const fs::path&) { spit(at, "older"); }},
        {"a hard link to a file outside", [](const fs::path& at, const fs::path& v) { fs::create_hard_link(v, at); }},
        {"a symlink to a file outside", [](const fs::path& at, const fs::path& v) { fs::create_symlink(v, at); }},
        {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    };
    ZipBuilder().add({"entry.txt", "from the archive"}).write(dir.path() / "pkg.zip");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row needs a fresh target and a restored victim, or the traces of one obstacle would
        // hide the effect of the next.
        fs::remove_all(out);
        fs::create_directories(out);
        spit(victim, "untouched");
        c.place(out / "entry.txt", victim);
        // Opening a FIFO to write would wait for a reader: give it one, late.
        auto unzipped = std::async(std::launch::async, [&] { return unzip(dir / "pkg.zip", out.string()); });
        if (unzipped.wait_for(30s) != std::future_status::ready) {
            // Opening for reading without blocking returns at once, and having a reader releases a
            // thread that is blocked opening the FIFO for writing.
            const int reader = ::open((out / "entry.txt").c_str(), O_RDONLY | O_NONBLOCK);
            // The reader has to stay open until the extraction is over; closing it sooner would
            // make the writer hit a pipe without a reader.
            unzipped.wait();
            if (reader >= 0) ::close(reader);
            ADD_FAILURE() << "the extraction opened what stood at the output";
        }
        auto [ok, printed] = unzipped.get();
        EXPECT_TRUE(ok) << printed;
        // symlink_status does not follow links, so a symlink left in place counts as not replaced
        // even though it leads to a regular file.
        if (!fs::is_regular_file(fs::symlink_status(out / "entry.txt"))) {
            ADD_FAILURE() << "what stood at the output is still there";  // reading a FIFO would hang
            continue;
        }
        EXPECT_EQ(slurp(out / "entry.txt"), "from the archive");
        // A count of 1 shows that the output is a new file. Had the hard link been written through
        // or kept, it would still share its data with the victim and the count would be 2.
        EXPECT_EQ(fs::hard_link_count(out / "entry.txt"), 1u);
        EXPECT_EQ(slurp(victim), "untouched");
        // The entry must be the only thing in the folder, so a temporary file left behind would be
        // noticed.
        EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1) << "a file left beside it";
    }

    // An entry that fails leaves the file it would replace as it was.
    ZipEntry broken{"entry.txt", sample(50000), ZipMethod::deflate};
    // A checksum can be compared only after all data of the entry has been unpacked. The older
    // file surviving therefore means that it is replaced after the check, not before the writing
    // starts.
    broken.bad_crc = true;
    ZipBuilder().add(broken).write(dir.path() / "broken.zip");
    fs::remove_all(out);
    fs::create_directories(out);
    spit(out / "entry.txt", "older");
    auto [ok, printed] = unzip(dir / "broken.zip", out.string());
    EXPECT_FALSE(ok);
    EXPECT_EQ(printed, "写入文件失败: " + (out / "entry.txt").string() + "\n");
    EXPECT_EQ(slurp(out / "entry.txt"), "older");
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
}

// Only files and folders are written: an entry of any other kind stops the
// extraction as unreadable, before anything of it is made, whether the
// directory is in its plain or its zip64 form.
TEST(UnzipToDir, RefusesEntriesThatAreNeitherFilesNorFolders) {
    ScratchDir dir;
    const auto out = dir / "out";
    struct Case {
        const char* what;
        // Unix mode as stored in the archive: the digits ahead of the last three hold the kind of
        // file, such as 0010000 for a FIFO and 0120000 for a symlink, and the last three are the
        // permissions.
        std::uint32_t mode;
    };
    const Case cases[] = {
        {"a FIFO", 0010644}, {"a character device", 0020644}, {"a block device", 0060644},
        {"a socket", 0140644}, {"a symlink", 0120777},
    };
    for (const bool zip64 : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (zip64 ? " (zip64)" : ""));
            fs::remove_all(out);
            ZipEntry odd{"odd", "", ZipMethod::stored};
            odd.mode = c.mode;
            ZipBuilder zip;
            // The odd entry stands between two normal ones, so the checks can tell an extraction
            // that stops there from one that refuses the archive at the start or skips the entry.
            zip.add({"first.txt", "ok"}).add(odd).add({"third.txt", "never"});
            if (zip64) zip.zip64();
            zip.write(dir.path() / "pkg.zip");
            auto [ok, printed] = unzip(dir / "pkg.zip", out);
            EXPECT_FALSE(ok);
            EXPECT_EQ(printed, "zip文件读取失败: " + dir / "pkg.zip" + "\n");
            EXPECT_EQ(slurp(out + "/first.txt"), "ok");
            std::error_code ec;
            // Uses the status of the name itself, because a dangling symlink would count as
            // missing if it were followed.
            EXPECT_FALSE(fs::exists(fs::symlink_status(out + "/odd", ec)));
            EXPECT_FALSE(fs::exists(out + "/third.txt"));
        }
        // Files and folders of both forms, and names of both encodings, extract.
        SCOPED_TRACE(zip64 ? "zip64" : "plain");
        fs::remove_all(out);
        // Without the UTF-8 flag the name is read as code page 437, where byte 82 is "é"; on disk
        // it must appear in UTF-8 as C3 A9.
        ZipEntry cp437{"caf\x82.txt", "cp437"};
        ZipEntry utf8{"\xe5\x9b\xbe/\xe5\x9b\xbe.txt", "utf-8"};
        utf8.utf8_flag = true;
        ZipBuilder zip;
        zip.add({"dir/", ""}).add({"dir/a.txt", "a"}).add(cp437).add(utf8);
        if (zip64) zip.zip64();
        zip.write(dir.path() / "pkg.zip");
        auto [ok, printed] = unzip(dir / "pkg.zip", out);
        EXPECT_TRUE(ok) << printed;
        EXPECT_EQ(slurp(out + "/dir/a.txt"), "a");
        EXPECT_EQ(slurp(out + "/caf\xc3\xa9.txt"), "cp437");
        EXPECT_EQ(slurp(out + "/\xe5\x9b\xbe/\xe5\x9b\xbe.txt"), "utf-8");
    }
}

TEST(UnzipToDir, KeepsTheExecuteBit) {
    ScratchDir dir;
    ZipEntry exe{"PlovinCore.exe", "binary"};
    // The mode of a regular file with permissions 755. The readme keeps the builder's default mode
    // and serves as the counterpart that must not become executable.
    exe.mode = 0100755;
    ZipBuilder().add(exe).add({"readme.txt", "text"}).write(dir.path() / "pkg.zip");
    ASSERT_TRUE(unzip(dir / "pkg.zip", dir / "out").first);
    const auto exec = fs::perms::owner_exec;
    EXPECT_NE(fs::status(dir.path() / "out/PlovinCore.exe").permissions() & exec, fs::perms::none);
    EXPECT_EQ(fs::status(dir.path() / "out/readme.txt").permissions() & exec, fs::perms::none);
}

TEST(UnzipToDir, StopsAtTheFirstFailingEntry) {
    ScratchDir dir;
    const auto out = dir / "out";
    const auto big = sample(50000);
    // Places the bad entry second, so that one earlier and one later entry show where the
    // extraction stopped.
    auto with_bad = [&](ZipEntry bad) {
        return ZipBuilder().add({"first.txt", "ok"}).add(std::move(bad)).add({"third.txt", "never"});
    };
    ZipEntry crc_stored{"second.bin", big, ZipMethod::stored};
    crc_stored.bad_crc = true;
    ZipEntry crc_deflate{"second.bin", big, ZipMethod::deflate};
    crc_deflate.bad_crc = true;
    ZipEntry crc_zstd{"second.bin", big, ZipMethod::zstd};
    crc_zstd.bad_crc = true;
    ZipEntry encrypted{"second.bin", big, ZipMethod::stored};
    encrypted.encrypted = true;
    ZipEntry bad_header{"second.bin", big, ZipMethod::deflate};
    bad_header.damage_local_header = true;

    struct Case {
        const char* what;
        ZipBuilder zip;
        std::string printed;
    };
    // The message depends on when the failure is found. Bad checksums surface while the data is
    // written and name the output file; an encrypted entry or a damaged local header cannot be
    // opened at all, and the message names the archive.
    const Case cases[] = {
        {"stored CRC mismatch", with_bad(crc_stored), "写入文件失败: " + out + "/second.bin\n"},
        {"deflate CRC mismatch", with_bad(crc_deflate), "写入文件失败: " + out + "/second.bin\n"},
        {"zstd CRC mismatch", with_bad(crc_zstd), "写入文件失败: " + out + "/second.bin\n"},
        {"encrypted entry", with_bad(encrypted), "zip文件读取失败: " + dir / "pkg.zip" + "\n"},
        {"damaged header", with_bad(bad_header), "zip文件读取失败: " + dir / "pkg.zip" + "\n"},
    };
    for (const auto& c : cases) {
        fs::remove_all(out);
        c.zip.write(dir.path() / "pkg.zip");
        auto [ok, printed] = unzip(dir / "pkg.zip", out);
        EXPECT_FALSE(ok) << c.what;
        EXPECT_EQ(printed, c.printed) << c.what;
        EXPECT_EQ(slurp(out + "/first.txt"), "ok") << c.what;
        EXPECT_FALSE(fs::exists(out + "/third.txt")) << c.what;
    }
}

TEST(UnzipToDir, ArchiveAndFolderFailures) {
    ScratchDir dir;
    spit(dir.path() / "garbage.zip", "this is not a zip archive");
    spit(dir.path() / "blocker", "a file where a folder should be");
    ZipBuilder().write(dir.path() / "empty.zip");
    ZipBuilder().add({"blocker/sub/a.txt", "x"}).write(dir.path() / "blocked.zip");
    ZipBuilder().add({"name", "x"}).write(dir.path() / "onto-folder.zip");
    // A folder already stands where the entry "name" should become a file. Unlike files and links
    // at the output, a folder is not replaced.
    fs::create_directories(dir.path() / "t/name");

    struct Case {
        std::string archive;
        std::string target;
        bool ok;
        std::string printed;
    };
    const Case cases[] = {
        {dir / "missing.zip", dir.str(), false, "zip文件解析失败: " + dir / "missing.zip" + "\n"},
        {dir / "garbage.zip", dir.str(), false, "zip文件解析失败: " + dir / "garbage.zip" + "\n"},
        {dir / "empty.zip", dir / "e", true, ""},
        {dir / "blocked.zip", dir.str(), false,
         "文件或者目录创建失败: " + dir / "blocker/sub" + "\n创建路径失败: " + dir / "blocker/sub" + "\n"},
        {dir / "onto-folder.zip", dir / "t", false, "创建文件失败: " + dir / "t/name" + "\n"},
    };
    for (const auto& c : cases) {
        auto [ok, printed] = unzip(c.archive, c.target);
        EXPECT_EQ(ok, c.ok) << c.archive;
        EXPECT_EQ(printed, c.printed) << c.archive;
    }
}

TEST(UnzipToDir, WritesNoMoreThanTheEntriesDeclareAndTheLimitsAllow) {
    ScratchDir dir;
    const auto out = dir / "out";
    constexpr std::uint64_t gib = std::uint64_t{1} << 30;
    // A 1 MiB archive of one 1 GiB entry, once honest and once declaring 1000 bytes.
    ZipEntry bomb{"bomb.bin", ""};
    // The data is supplied already compressed, so the test needs no gigabyte in hand to describe
    // an entry of that size.
    bomb.packed = plovin::testing::deflated_zeros(gib);
    ZipEntry liar = bomb;
    // Only the declared size changes; the compressed data still unpacks to 1 GiB, so extraction
    // has to stop by counting what comes out.
    liar.declared_size = 1000;
    ZipEntry symlink{"link", "/etc/passwd", ZipMethod::stored};
    symlink.mode = 0120777;
    auto many = [](int n) {
        ZipBuilder zip;
        for (int i = 0; i < n; ++i) zip.add({"f" + std::to_string(i), "x", ZipMethod::stored});
        return zip;
    };

    struct Case {
        const char* what;
        ZipBuilder zip;
        UnzipLimits limits;
        bool ok;
        std::string printed;
        std::uint64_t at_most;  // bytes written in all
    };
    // The limits are inclusive and the total counts over all entries. Two files of 50000 bytes
    // exactly fill 100000 and pass, whereas with three of 40000 the first two take 80000 and the
    // third would reach 120000, so it fails. The lying entry may leave at most 1002 bytes: 2 from
    // first.txt and the 1000 it declares.
    const Case cases[] = {
        {"an entry larger than it declares", ZipBuilder().add({"first.txt", "ok"}).add(liar), {}, false,
         "写入文件失败: " + out + "/bomb.bin\n", 1002},
        {"an honest entry over the total", ZipBuilder().add({"first.txt", "ok"}).add(bomb), {.max_total_bytes = 64 << 20},
         false, "写入文件失败: " + out + "/bomb.bin\n", 64 << 20},
        {"entries over the total together",
         ZipBuilder().add({"a", sample(40000)}).add({"b", sample(40000)}).add({"c", sample(40000)}),
         {.max_total_bytes = 100000}, false, "写入文件失败: " + out + "/c\n", 100000},
        {"exactly the total", ZipBuilder().add({"a", sample(50000)}).add({"b", sample(50000)}),
         {.max_total_bytes = 100000}, true, "", 100000},
        {"more entries than allowed", many(4), {.max_entries = 3}, false, "zip文件读取失败: " + dir / "pkg.zip" + "\n", 3},
        {"as many entries as allowed", many(3), {.max_entries = 3}, true, "", 3},
        {"a symlink entry", ZipBuilder().add({"first.txt", "ok"}).add(symlink), {}, false,
         "zip文件读取失败: " + dir / "pkg.zip" + "\n", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(out);
        c.zip.write(dir.path() / "pkg.zip");
        auto [ok, printed] = unzip(dir / "pkg.zip", out, c.limits);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(printed, c.printed);
        std::uint64_t written = 0;
        // This iterator throws if the folder does not exist, so each row, failing ones included,
        // relies on the extraction having created the target.
        for (const auto& e : fs::recursive_directory_iterator(out)) {
            EXPECT_FALSE(e.is_symlink()) << e.path();
            // Sums what is left on disk, partial files included, and not just the entries that
            // were completed.
            if (e.is_regular_file()) written += e.file_size();
        }
        EXPECT_LE(written, c.at_most);
    }
}

}  // namespace
}  // namespace plovin::tools
