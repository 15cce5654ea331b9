/*
 * Checks how ensure_bridge_identity treats whatever it finds at the identity path, using real
 * files in a scratch folder. The usual course is to let it make a pair, disturb the files,
 * snapshot the folder as a map of names to bytes, call it again and compare. From those maps a
 * test can tell a pair that was kept, one moved aside under a new name and one left alone after a
 * failure. The same call is also run with a password from the options, where the password file
 * beside the identity plays no part.
 */
#include "services/bridge/socket/identity.hpp"

#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

namespace plovin::services::bridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::days;
using std::chrono::system_clock;
using testing::spit;

const BridgeIdentityOptions own{.password = ""};
constexpr const char* kInstalledPassword = "Installed0Pass16";
const BridgeIdentityOptions installed{.password = kInstalledPassword};

// The bytes of a regular file; nothing for anything else (never opens a FIFO).
std::string bytes_of(const fs::path& p) {
    // symlink_status does not follow links, so a link gives an empty string too. A folder, a FIFO,
    // an empty file and one that cannot be opened all look the same here: a snapshot shows that
    // the name exists, not which of these it is.
    if (!fs::is_regular_file(fs::symlink_status(p))) return {};
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Both times are offsets from one reading of the clock, and a negative one lies in the past: (-1h,
// days(365)) is valid since an hour ago and for a year to come. If making it fails, the failure is
// recorded and the test goes on with empty bytes.
std::string identity_bytes(const std::string& password, system_clock::duration from, system_clock::duration until) {
    const auto now = system_clock::now();
    auto bytes = make_identity_file(password, now + from, now + until);
    EXPECT_TRUE(bytes.has_value()) << bytes.error();
    return bytes.value_or("");
}

class BridgeIdentityTest : public ::testing::Test {
public:
    void TearDown() override {
        // Closing the descriptor releases the flock taken by a case, so the lock lasts through the
        // whole test body and no longer.
        if (held_lock_ >= 0) ::close(held_lock_);
    }
    fs::path pass() const { return identity_password_path(pfx_); }
    // Every file of the folder, by name.
    std::map<std::string, std::string> files() const {
        // directory_iterator has no fixed order; the sorted map makes two snapshots comparable
        // with ==. The folder must exist, as the iterator throws otherwise.
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(pfx_.parent_path()))
            out[e.path().filename().string()] = bytes_of(e.path());
        return out;
    }
    // The files moved aside, by the name they had.
    std::map<std::string, std::string> aside() const {
        // identity.pfx.aside-1 is listed as identity.pfx, so the result can be compared directly
        // with a snapshot taken before the move. Two files moved aside from one name would share a
        // key, and just one would show.
        std::map<std::string, std::string> out;
        for (const auto& [name, bytes] : files())
            if (const auto at = name.find(".aside-"); at != std::string::npos) out[name.substr(0, at)] = bytes;
        return out;
    }
    // An identity of the program's own that runs out `until` from now.
    void put_own(system_clock::duration until, system_clock::duration from = -1h) {
        // The end comes first in put_own and second in identity_bytes. put_own(-1h, -days(30))
        // gives an identity that began 30 days ago and ended an hour ago.
        spit(pfx_, identity_bytes("Own0Password0016", from, until));
        spit(pass(), "Own0Password0016");
    }

    testing::ScratchDir scratch_;
    fs::path pfx_ = scratch_.path() / "cert" / "identity.pfx";
    int held_lock_ = -1;
};

TEST_F(BridgeIdentityTest, MadeOnceWithPrivatePermissions) {
    ASSERT_TRUE(ensure_bridge_identity(pfx_, own).has_value());
    EXPECT_EQ(fs::status(pfx_.parent_path()).permissions(), fs::perms::owner_all);
    for (const auto& file : {pfx_, pass()})
        EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write) << file;
    const std::string password = bytes_of(pass());
    EXPECT_EQ(password.size(), 16u);
    EXPECT_TRUE(std::all_of(password.begin(), password.end(), [](unsigned char ch) { return std::isalnum(ch); }));
    EXPECT_EQ(files().size(), 2u) << "nothing but the pair";

    // A usable identity is kept as it is, and it serves for most of its 825 days.
    const auto before = files();
    const auto again = ensure_bridge_identity(pfx_, own);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(files(), before);
    EXPECT_GT(again->renew_at, system_clock::now() + days(700));
}

// One way to disturb a fresh pair and what the next call has to do about it. The name becomes part
// of the test's name, so it must be unique and made of letters, digits and underscores.
struct StoredCase {
    const char* name;
    std::function<void(BridgeIdentityTest&)> change;
    enum Outcome { kept, replaced, left } outcome;
};
// GoogleTest prints a parameter with this operator; without it a failure would show the bytes of
// the struct.
std::ostream& operator<<(std::ostream& os, const StoredCase& c) { return os << c.name; }

class StoredIdentity : public BridgeIdentityTest, public ::testing::WithParamInterface<StoredCase> {};

// Every state of the program's own pair: a usable one is kept, one that
// cannot serve (or soon will not) is moved aside whole and made anew, and
// one that cannot be read now is left exactly as it is.
TEST_P(StoredIdentity, KeptReplacedOrLeft) {
    ASSERT_TRUE(ensure_bridge_identity(pfx_, own).has_value());
    GetParam().change(*this);
    // Taken after the change, so the comparisons below are with the disturbed files and not with
    // the fresh pair.
    const auto before = files();

    const auto ensured = ensure_bridge_identity(pfx_, own);
    switch (GetParam().outcome) {
        case StoredCase::kept:
            ASSERT_TRUE(ensured.has_value()) << ensured.error();
            EXPECT_EQ(files(), before);
            break;
        // Both files move even if one alone was bad: with a wrong password the good identity goes
        // aside with it. With the password missing, `before` holds just identity.pfx, and so must
        // aside().
        case StoredCase::replaced: {
            ASSERT_TRUE(ensured.has_value()) << ensured.error();
            EXPECT_TRUE(load_pfx_identity(pfx_, own).has_value());
            EXPECT_EQ(aside(), before) << "the old files, whole, under new names";
            EXPECT_NE(bytes_of(pfx_), before.at("identity.pfx"));
            // The next start keeps the new pair.
            const auto now = files();
            ASSERT_TRUE(ensure_bridge_identity(pfx_, own).has_value());
            EXPECT_EQ(files(), now);
            break;
        }
        case StoredCase::left:
            ASSERT_FALSE(ensured.has_value());
            EXPECT_EQ(files(), before);
            break;
    }
}

// put_own(days(200)) is kept and put_own(days(80)) is replaced, so the point of renewal lies
// between the two. A lock passes, so the two lock cases expect an error and untouched files.
INSTANTIATE_TEST_SUITE_P(
    Changes, StoredIdentity,
    ::testing::Values(
        StoredCase{"usable_for_long", [](auto& t) { t.put_own(days(200)); }, StoredCase::kept},
        StoredCase{"garbage", [](auto& t) { spit(t.pfx_, "garbage"); }, StoredCase::replaced},
        StoredCase{"empty", [](auto& t) { spit(t.pfx_, ""); }, StoredCase::replaced},
        StoredCase{"cut_short", [](auto& t) { spit(t.pfx_, bytes_of(t.pfx_).substr(0, 100)); }, StoredCase::replaced},
        StoredCase{"wrong_password", [](auto& t) { spit(t.pass(), "AAAAAAAAAAAAAAAA"); }, StoredCase::replaced},
        StoredCase{"password_missing", [](auto& t) { fs::remove(t.pass()); }, StoredCase::replaced},
        StoredCase{"password_is_a_fifo",
                   [](auto& t) {
                       fs::remove(t.pass());
                       ASSERT_EQ(::mkfifo(t.pass().c_str(), 0600), 0);
                   },
                   StoredCase::replaced},
        StoredCase{"identity_is_a_folder",
                   [](auto& t) {
                       fs::remove(t.pfx_);
                       fs::create_directory(t.pfx_);
                   },
                   StoredCase::replaced},
        StoredCase{"expired", [](auto& t) { t.put_own(-1h, -days(30)); }, StoredCase::replaced},
        StoredCase{"not_valid_yet", [](auto& t) { t.put_own(days(400), days(2)); }, StoredCase::replaced},
        StoredCase{"runs_out_within_90_days", [](auto& t) { t.put_own(days(80)); }, StoredCase::replaced},
        StoredCase{"locked",
                   [](auto& t) {
                       // A flock belongs to this open of the file, so another open conflicts with
                       // it even inside the same process. The descriptor stays in the fixture to
                       // keep the lock held during the call.
                       t.held_lock_ = ::open(t.pfx_.c_str(), O_RDWR | O_CLOEXEC);
                       ASSERT_EQ(::flock(t.held_lock_, LOCK_EX), 0);
                   },
                   StoredCase::left},
        StoredCase{"password_locked",
                   [](auto& t) {
                       t.held_lock_ = ::open(t.pass().c_str(), O_RDWR | O_CLOEXEC);
                       ASSERT_EQ(::flock(t.held_lock_, LOCK_EX), 0);
                   },
                   StoredCase::left}),
    [](const auto& info) { return std::string(info.param.name); });

// Root reads any file whatever its mode.
TEST_F(BridgeIdentityTest, UnreadableFilesAreLeftAndReadAgainLater) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
    ASSERT_TRUE(ensure_bridge_identity(pfx_, own).has_value());
    for (const fs::path& file : {pfx_, pass()}) {
        SCOPED_TRACE(file.filename().string());
        const auto before = files();
        fs::permissions(file, fs::perms::none);
        EXPECT_FALSE(ensure_bridge_identity(pfx_, own).has_value());
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        // Compared once the mode is back, since bytes_of would read an unreadable file as empty.
        EXPECT_EQ(files(), before);
        EXPECT_TRUE(ensure_bridge_identity(pfx_, own).has_value());
        EXPECT_EQ(files(), before);
    }
}

// What a run killed while it wrote a new pair leaves: the password is
// written last, so a pending password means both new files are whole.
TEST_F(BridgeIdentityTest, AWriteCutShortLeavesTheOldPairOrTheNew) {
    const std::string new_password = "New0Password0016";
    // Valid for 800 days, far from renewal, so a recovered new pair is kept and not replaced at
    // once.
    const std::string new_identity = identity_bytes(new_password, -1h, days(800));
    struct Case {
        const char* name;
        std::function<void(const fs::path& pfx, const fs::path& pass)> state;
        bool new_pair;  // false: the old pair
    };
    // The cases follow the order of the write. Until the password is pending, the old pair stands
    // and whatever was written is dropped; from then on the write is carried to its end. In the
    // last case the identity is already new while the password in place is still old, and the
    // pending password makes them match again.
    const Case cases[] = {
        {"identity half written", [&](auto& pfx, auto&) { spit(pfx.string() + ".new.tmp-99999999-0", "par"); }, false},
        {"identity written", [&](auto& pfx, auto&) { spit(pfx.string() + ".new", new_identity); }, false},
        {"both written",
         [&](auto& pfx, auto& pass) {
             spit(pfx.string() + ".new", new_identity);
             spit(pass.string() + ".new", new_password);
         },
         true},
        {"identity in place",
         [&](auto& pfx, auto& pass) {
             spit(pfx, new_identity);
             spit(pass.string() + ".new", new_password);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(pfx_.parent_path());
        ASSERT_TRUE(ensure_bridge_identity(pfx_, own).has_value());
        const std::string old_identity = bytes_of(pfx_), old_password = bytes_of(pass());
        c.state(pfx_, pass());

        ASSERT_TRUE(ensure_bridge_identity(pfx_, own).has_value());
        EXPECT_EQ(bytes_of(pfx_), c.new_pair ? new_identity : old_identity);
        EXPECT_EQ(bytes_of(pass()), c.new_pair ? new_password : old_password);
        EXPECT_EQ(files().size(), 2u) << "nothing pending is left";
        EXPECT_TRUE(aside().empty());
    }
}

// With the password setting the installed file is opened with it; the
// identity.pass of the program's own is neither read nor written.
TEST_F(BridgeIdentityTest, InstalledIdentityOpensWithThePasswordSetting) {
    const std::string bytes = identity_bytes(kInstalledPassword, -1h, days(365));
    spit(pfx_, bytes);
    // A password that does not fit: had the call used this file, the identity would not have
    // opened and would have been replaced.
    spit(pass(), "SomethingElse016");
    ASSERT_TRUE(ensure_bridge_identity(pfx_, installed).has_value());
    EXPECT_EQ(bytes_of(pfx_), bytes);
    EXPECT_EQ(bytes_of(pass()), "SomethingElse016");
    EXPECT_FALSE(load_pfx_identity(pfx_, own).has_value()) << "the pass file does not open it";

    // Without the setting the same file does not open with identity.pass: it is replaced.
    ASSERT_TRUE(ensure_bridge_identity(pfx_, own).has_value());
    EXPECT_EQ(aside().at("identity.pfx"), bytes);
}

TEST_F(BridgeIdentityTest, InstalledIdentityThatCannotBeUsedIsReplacedUnderTheSamePassword) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> state;  // nothing: no file
        bool moved_aside;
    };
    const Case cases[] = {
        {"none", {}, false},
        {"damaged", [](const fs::path& p) { spit(p, "\x30\x82garbage"); }, true},
        {"another password", [](const fs::path& p) { spit(p, identity_bytes("Another0Pass0016", -1h, days(365))); }, true},
        {"expired", [](const fs::path& p) { spit(p, identity_bytes(kInstalledPassword, -days(400), -days(1))); }, true},
        {"runs out soon", [](const fs::path& p) { spit(p, identity_bytes(kInstalledPassword, -days(300), days(3))); },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(pfx_.parent_path());
        fs::create_directories(pfx_.parent_path());
        std::string before;
        // An empty std::function is false here; calling it would throw. `before` then stays empty
        // and is not compared.
        if (c.state) {
            c.state(pfx_);
            before = bytes_of(pfx_);
        }
        const auto ensured = ensure_bridge_identity(pfx_, installed);
        ASSERT_TRUE(ensured.has_value()) << ensured.error();
        EXPECT_TRUE(load_pfx_identity(pfx_, installed).has_value());
        EXPECT_FALSE(fs::exists(pass())) << "the password is not written down";
        if (c.moved_aside) {
            EXPECT_EQ(aside(), (std::map<std::string, std::string>{{"identity.pfx", before}}));
        } else {
            EXPECT_TRUE(aside().empty());
        }
        EXPECT_GT(ensured->renew_at, system_clock::now() + days(700));
    }
}

}  // namespace
}  // namespace plovin::services::bridge
