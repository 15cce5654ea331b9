// Plugin packages unpack whole or not at all: hostile and broken packages
// leave the plugin's folder exactly as it was, files in use are replaced
// by rename, and a killed unpack leaves nothing the next one trips over.
#include "services/plugins/unpack.hpp"

#include "support/scratch_dir.hpp"
#include "support/tree_snapshot.hpp"
#include "support/zip_builder.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace plovin::services::plugins {
namespace {

namespace fs = std::filesystem;
using plovin::testing::ScratchDir;
using plovin::testing::slurp;
using plovin::testing::spit;
using plovin::testing::tree_snapshot;
using plovin::testing::ZipBuilder;
using plovin::testing::ZipEntry;
using plovin::testing::ZipMethod;

// Makes a deflated entry. A name that ends in a slash, such as new/deep/ with empty data, stands
// for a folder. The mode carries Unix type and permission bits, for example 0100755 for an
// executable regular file.
ZipEntry entry(std::string name, std::string data, std::uint32_t mode = 0) {
    ZipEntry e{std::move(name), std::move(data), ZipMethod::deflate};
    e.mode = mode;
    return e;
}

class UnpackPluginPackage : public ::testing::Test {
protected:
    // plugins/xgq as a plugin leaves it after a run, and a folder outside it.
    void SetUp() override {
        spit(folder() / "PlovinCore.exe", "old core");
        fs::permissions(folder() / "PlovinCore.exe", fs::perms::owner_exec, fs::perm_options::add);
        spit(folder() / "config.ini", "[app]\r\nCHANNEL=own\r\n");
        spit(folder() / "logs/run.log", "written by the plugin");
        spit(folder() / "lib/a.dll", "old library");
        spit(folder() / "blocker", "a file where a package has a folder");
        spit(plugins() / "outside/victim.txt", "untouched");
        // The link target is relative to the plugin's folder, so linkdir/victim.txt leads to
        // plugins/outside/victim.txt. A package that writes through the link would change that
        // file.
        fs::create_directory_symlink("../outside", folder() / "linkdir");
    }

    fs::path plugins() const { return scratch_.path() / "plugins"; }
    fs::path folder() const { return plugins() / "xgq"; }
    fs::path package() const { return folder() / "xgq_core.zip"; }

    // Puts the package where the plugin's folder keeps it, runs the unpack and captures standard
    // output into printed_. The text stays empty on success and must not be empty on a refusal, so
    // tests can check both. Default limits apply unless a case passes its own.
    bool unpack(const std::string& bytes, const tools::UnzipLimits& limits = {}) {
        spit(package(), bytes);
        ::testing::internal::CaptureStdout();
        const bool ok = unpack_plugin_package(package().string(), limits);
        printed_ = ::testing::internal::GetCapturedStdout();
        return ok;
    }

    ScratchDir scratch_;
    std::string printed_;
};

TEST_F(UnpackPluginPackage, ReplacesTheFilesOfTheArchiveByRenameAndKeepsTheRest) {
    // A reader of the old program, as a running process or a mapping holds it.
    std::ifstream held(folder() / "PlovinCore.exe", std::ios::binary);
    // Taken before the unpack so that the file's inode number can be compared afterwards.
    struct stat before {};
    ::stat((folder() / "PlovinCore.exe").c_str(), &before);

    const ZipBuilder zip = ZipBuilder()
                               .add(entry("PlovinCore.exe", "new core", 0100755))
                               .add(entry("lib/a.dll", "new library"))
                               .add(entry("lib/b.dll", "another library"))
                               .add(entry("new/deep/", ""))
                               .add(entry("../../outside/victim.txt", "stays inside the plugin's folder"));
    // Kept in a variable because the package file itself is compared with these bytes after the
    // unpack.
    const std::string bytes = zip.bytes();
    ASSERT_TRUE(unpack(bytes)) << printed_;
    EXPECT_EQ(printed_, "");

    EXPECT_EQ(slurp(folder() / "PlovinCore.exe"), "new core");
    // The mode 0100755 in the archive has to reach the file on disk, or the new program could not
    // be run.
    EXPECT_NE(fs::status(folder() / "PlovinCore.exe").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(slurp(folder() / "lib/a.dll"), "new library");
    EXPECT_EQ(slurp(folder() / "lib/b.dll"), "another library");
    EXPECT_TRUE(fs::is_directory(folder() / "new/deep"));
    // The leading ../../ of the entry's name is dropped and the rest, outside/victim.txt, is
    // created below the plugin's folder. The file of the same name beside that folder keeps its
    // text.
    EXPECT_EQ(slurp(folder() / "outside/victim.txt"), "stays inside the plugin's folder");
    EXPECT_EQ(slurp(plugins() / "outside/victim.txt"), "untouched");
    EXPECT_EQ(slurp(folder() / "config.ini"), "[app]\r\nCHANNEL=own\r\n");
    EXPECT_EQ(slurp(folder() / "logs/run.log"), "written by the plugin");
    EXPECT_EQ(slurp(package()), bytes) << "the package is back in its place";
    // The two entries are outside and xgq. A staging folder would lie beside them and make it
    // three.
    EXPECT_EQ(std::distance(fs::directory_iterator(plugins()), fs::directory_iterator()), 2)
        << "no staging folder stays";

    // The old file was never rewritten: its reader still reads all of it.
    std::string old_bytes((std::istreambuf_iterator<char>(held)), std::istreambuf_iterator<char>());
    // The stream was opened before the unpack and still refers to the old inode. Had the file been
    // overwritten in place, it would read "new core" here.
    EXPECT_EQ(old_bytes, "old core");
    struct stat after {};
    ::stat((folder() / "PlovinCore.exe").c_str(), &after);
    // A different inode proves that a new file took over the name. The old number can't have been
    // reused, because held still keeps that file open.
    EXPECT_NE(after.st_ino, before.st_ino);
}

// Each package fails for one reason, and each is compared by a snapshot of the whole plugins
// folder, so a leftover staging folder or a change in outside shows up too.
TEST_F(UnpackPluginPackage, AFailedOrRefusedPackageLeavesTheFolderExactlyAsItWas) {
    ZipEntry liar = entry("lib/bomb.dll", "");
    // The packed data expands to 2^30 zero bytes while the entry claims 1000. With the default
    // limits, the refusal must come from the mismatch with the declared size.
    liar.packed = plovin::testing::deflated_zeros(std::uint64_t{1} << 30);
    liar.declared_size = 1000;
    ZipEntry bomb = liar;
    // Without the false size, the same data has to be refused by the total bound of its case, 16
    // << 20 = 16777216 bytes.
    bomb.declared_size.reset();
    ZipEntry symlink = entry("lib/link", "/etc/passwd");
    symlink.method = ZipMethod::stored;
    // The type bits 0120000 mark a symbolic link and 0777 are its permissions. The entry's data is
    // the link's target, stored without compression.
    symlink.mode = 0120777;
    ZipEntry bad_crc = entry("lib/c.dll", std::string(50000, 'c'));
    // The data itself unpacks, but its checksum doesn't match, so the damage can show only once
    // the entry has been read.
    bad_crc.bad_crc = true;
    // Entries that replace, add and make folders before the one that fails.
    auto after_good = [](ZipEntry last) {
        // Four good entries precede the failing one, so an unpack that wrote straight into the
        // folder would leave traces. They also make z.txt the fifth entry, one more than
        // max_entries = 4 allows.
        return ZipBuilder()
            .add(entry("PlovinCore.exe", "new core", 0100755))
            .add(entry("a_new.txt", "new file"))
            .add(entry("a_dir/x.txt", "in a new folder"))
            .add(entry("lib/a.dll", "new library"))
            .add(std::move(last))
            .bytes();
    };

    struct Case {
        const char* what;
        std::string package;
        tools::UnzipLimits limits;
    };
    const Case cases[] = {
        {"an entry larger than it declares (1 MiB expanding to 1 GiB)", after_good(liar), {}},
        {"over the total bound", after_good(bomb), {.max_total_bytes = 16 << 20}},
        {"more entries than allowed", after_good(entry("z.txt", "z")), {.max_entries = 4}},
        {"a symlink entry", after_good(symlink), {}},
        {"a damaged entry", after_good(bad_crc), {}},
        {"a folder where the plugin's folder has a file", after_good(entry("blocker/x.txt", "x")), {}},
        {"a file where the plugin's folder has a folder", after_good(entry("logs", "x")), {}},
        {"a folder that is a symlink out of the plugin's folder", after_good(entry("linkdir/victim.txt", "x")), {}},
        {"no zip at all", "these bytes are no zip archive", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The snapshot has to be taken without a package, since a refused package is deleted and
        // the two snapshots must be equal.
        fs::remove(package());
        const auto before = tree_snapshot(plugins());
        EXPECT_FALSE(unpack(c.package, c.limits));
        // The reason for a refusal is printed, so a silent failure would not pass.
        EXPECT_NE(printed_, "");
        EXPECT_EQ(tree_snapshot(plugins()), before) << "the package is dropped, nothing else changes";
        EXPECT_FALSE(fs::exists(package()));
    }
}

TEST_F(UnpackPluginPackage, StagingFoldersOfAKilledRunAreRemoved) {
    // A run killed while extracting leaves its staging folder, the package inside.
    spit(plugins() / ".xgq.unpack-4242-0/package.zip", "the package being unpacked");
    // Staging holds the package and a files folder with what was extracted so far, next to the
    // plugin's folder and not in it.
    spit(plugins() / ".xgq.unpack-4242-0/files/PlovinCore.exe", "half written");
    spit(plugins() / ".other.unpack-1-0/package.zip", "another plugin's");
    // The name shares the beginning .xgq.unpack but lacks the hyphen after it, so a match on too
    // short a prefix would delete it.
    spit(plugins() / ".xgq.unpacked", "not a staging folder");
    // The package path only tells which plugin is meant. The file itself doesn't exist at this
    // point, and the cleanup has to work without it.
    remove_unpack_leftovers(package().string());
    EXPECT_FALSE(fs::exists(plugins() / ".xgq.unpack-4242-0"));
    EXPECT_TRUE(fs::exists(plugins() / ".other.unpack-1-0/package.zip"));
    EXPECT_TRUE(fs::exists(plugins() / ".xgq.unpacked"));
    EXPECT_EQ(slurp(folder() / "PlovinCore.exe"), "old core");

    // An unpack removes them as well.
    spit(plugins() / ".xgq.unpack-4242-1/package.zip", "left again");
    ASSERT_TRUE(unpack(ZipBuilder().add(entry("PlovinCore.exe", "new core")).bytes())) << printed_;
    EXPECT_FALSE(fs::exists(plugins() / ".xgq.unpack-4242-1"));
    EXPECT_EQ(slurp(folder() / "PlovinCore.exe"), "new core");
}

}  // namespace
}  // namespace plovin::services::plugins
