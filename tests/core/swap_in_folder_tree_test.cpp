#include "core/swap_in_folder_tree.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/refusing_swap_calls.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

ino_t inode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// What the swap's own names left below `root`: its backups, old copies and copies.
std::vector<std::string> swap_leftovers(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename().string().rfind(".vornu-", 0) == 0)
            found.push_back(entry.path().lexically_relative(root).string());
    }
    return found;
}

// While it lives, files of this process cannot grow past `limit` bytes: a
// write past it is refused with EFBIG, as a full disk refuses one.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        const rlimit lowered{limit, old_.rlim_max};
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit old_{};
    sighandler_t old_handler_ = SIG_DFL;
};

class SwapInFolderTreeTest : public ::testing::Test {
  protected:
    // A fresh live set: a.js, sub/b.js and sub/kept.js, nothing staged yet.
    void make_live_set() {
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        dir.write_file("live/a.js", "old a");
        dir.write_file("live/sub/b.js", "old b");
        dir.write_file("live/sub/kept.js", "kept");
        live_a_inode = inode_of(live / "a.js");
        live_b_inode = inode_of(live / "sub/b.js");
    }
    // The live set is as make_live_set left it, byte for byte and by inode.
    void expect_old_set() const {
        EXPECT_EQ(test::read_file(live / "a.js"), "old a");
        EXPECT_EQ(inode_of(live / "a.js"), live_a_inode);
        EXPECT_EQ(test::read_file(live / "sub/b.js"), "old b");
        EXPECT_EQ(inode_of(live / "sub/b.js"), live_b_inode);
        EXPECT_EQ(test::read_file(live / "sub/kept.js"), "kept");
    }

    test::TempDir dir;
    fs::path staged = dir.path() / "staged";
    fs::path live = dir.path() / "live";
    ino_t live_a_inode = 0;
    ino_t live_b_inode = 0;
};

TEST_F(SwapInFolderTreeTest, FilesAreRenamedIntoPlaceAndOthersStay) {
    dir.write_file("live/a.js", "old a");
    dir.write_file("live/sub/kept.js", "kept");
    dir.write_file("live/node_modules/dep/index.js", "installed");
    dir.write_file("outside.txt", "outside");
    fs::create_symlink(dir.path() / "outside.txt", live / "linked.js");
    dir.write_file("staged/a.js", "new a");
    dir.write_file("staged/sub/b.js", "new b");
    dir.write_file("staged/linked.js", "new linked");
    dir.write_file("staged/fresh/1.0.0/index.js", "fresh");
    const ino_t new_a = inode_of(staged / "a.js");
    // A reader that opened the old file before the swap goes on reading it whole.
    const int reader = ::open((live / "a.js").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    std::string failed = "stale";
    ASSERT_TRUE(swap_in_folder_tree(staged, live, failed).ok());
    EXPECT_EQ(failed, "");
    EXPECT_EQ(test::read_file(live / "a.js"), "new a");
    EXPECT_EQ(inode_of(live / "a.js"), new_a);
    EXPECT_EQ(test::read_file(live / "sub/b.js"), "new b");
    EXPECT_EQ(test::read_file(live / "sub/kept.js"), "kept");
    EXPECT_EQ(test::read_file(live / "fresh/1.0.0/index.js"), "fresh");
    EXPECT_EQ(test::read_file(live / "node_modules/dep/index.js"), "installed");
    EXPECT_FALSE(fs::is_symlink(live / "linked.js"));
    EXPECT_EQ(test::read_file(live / "linked.js"), "new linked");
    EXPECT_EQ(test::read_file(dir.path() / "outside.txt"), "outside");
    char old[16] = {};
    EXPECT_EQ(::pread(reader, old, sizeof old, 0), 5);
    EXPECT_EQ(std::string(old), "old a");
    ::close(reader);
}

TEST_F(SwapInFolderTreeTest, AFailurePartWayPutsEveryFileBack) {
    struct Case {
        std::string name;
        bool staged_file;                                 // "z" is a file, else a folder
        std::function<void(const test::TempDir&)> plant;  // the live entry in the way of "z"
        std::string error;
    };
    const std::vector<Case> cases{
        {"folder where a file goes", true,
         [](const test::TempDir& d) { d.write_file("live/z/inside.js", "x"); }, "Is a directory"},
        {"file where a folder goes", false,
         [](const test::TempDir& d) { d.write_file("live/z", "x"); }, "Not a directory"},
        {"link where a folder goes", false,
         [](const test::TempDir& d) {
             d.write_file("elsewhere/inside.js", "x");
             fs::create_directory_symlink(d.path() / "elsewhere", d.path() / "live" / "z");
         },
         "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        dir.write_file("live/a.js", "old a");
        dir.write_file("live/c/old.js", "old c");
        const ino_t old_a = inode_of(live / "a.js");
        c.plant(dir);
        // Sorted before "z": a replaced file, a new file, a new folder, a merged folder.
        dir.write_file("staged/a.js", "new a");
        dir.write_file("staged/b.js", "new b");
        dir.write_file("staged/c/new.js", "new c");
        dir.write_file("staged/d/new.js", "new d");
        if (c.staged_file) {
            dir.write_file("staged/z", "new z");
        } else {
            dir.write_file("staged/z/new.js", "new z");
        }

        std::string failed;
        const Status status = swap_in_folder_tree(staged, live, failed);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), c.error);
        EXPECT_EQ(failed, "z");
        EXPECT_EQ(test::read_file(live / "a.js"), "old a");
        EXPECT_EQ(inode_of(live / "a.js"), old_a);
        EXPECT_FALSE(fs::exists(live / "b.js"));
        EXPECT_FALSE(fs::exists(live / "c/new.js"));
        EXPECT_EQ(test::read_file(live / "c/old.js"), "old c");
        EXPECT_FALSE(fs::exists(live / "d"));
        EXPECT_FALSE(fs::exists(dir.path() / "elsewhere/new.js"));
    }
}

TEST_F(SwapInFolderTreeTest, ASwapFailedWhereLinksOrRenameat2AreRefusedOrAFolderIsAnotherMount) {
    struct Mode {
        std::string name;
        int link_error;
        int no_replace_error;
        bool sub_is_another_mount;
    };
    const std::vector<Mode> modes{
        {"hard links refused", EPERM, 0, false},
        {"links refused with EMLINK", EMLINK, 0, false},
        {"renameat2 missing", 0, ENOSYS, false},
        {"renameat2 refused with EPERM", 0, EPERM, false},
        {"one folder on another file system", 0, 0, true},
        {"all at once", EOPNOTSUPP, ENOSYS, true},
    };
    for (const Mode& mode : modes) {
        for (const bool fails_part_way : {false, true}) {
            SCOPED_TRACE(mode.name + (fails_part_way ? ", failing part way" : ", whole"));
            make_live_set();
            // Byte order: a replaced file, a new folder, a folder merged into
            // (a replaced file, a new file, a new folder), then the failure.
            dir.write_file("staged/a.js", "new a");
            dir.write_file("staged/fresh/e.js", "new e");
            dir.write_file("staged/sub/b.js", "new b");
            dir.write_file("staged/sub/c.js", "new c");
            dir.write_file("staged/sub/deep/d.js", "new d");
            if (fails_part_way) {
                dir.write_file("staged/zz", "new zz");
                dir.write_file("live/zz/inside.js", "in the way");
            }
            test::RefusingSwapCalls refusing{
                .linkError = mode.link_error,
                .noReplaceError = mode.no_replace_error,
                .otherMount = mode.sub_is_another_mount ? live / "sub" : fs::path()};

            std::string failed;
            const Status status = swap_in_folder_tree(staged, live, failed, refusing.calls());
            if (fails_part_way) {
                ASSERT_FALSE(status.ok());
                EXPECT_EQ(status.error(), "Is a directory");
                EXPECT_EQ(failed, "zz");
                expect_old_set();
                EXPECT_FALSE(fs::exists(live / "fresh"));
                EXPECT_FALSE(fs::exists(live / "sub/c.js"));
                EXPECT_FALSE(fs::exists(live / "sub/deep"));
            } else {
                ASSERT_TRUE(status.ok()) << status.error();
                EXPECT_EQ(test::read_file(live / "a.js"), "new a");
                EXPECT_EQ(test::read_file(live / "fresh/e.js"), "new e");
                EXPECT_EQ(test::read_file(live / "sub/b.js"), "new b");
                EXPECT_EQ(test::read_file(live / "sub/c.js"), "new c");
                EXPECT_EQ(test::read_file(live / "sub/deep/d.js"), "new d");
                EXPECT_EQ(test::read_file(live / "sub/kept.js"), "kept");
            }
            EXPECT_EQ(swap_leftovers(live), std::vector<std::string>{});
        }
    }
}

// The riskiest moments of a swap where links are refused or a folder is
// another mount: the old file was moved aside (not linked) just before the
// failure, or a copy across mounts failed part way or found its temporary
// name taken. The old set is back byte for byte, no copy of the swap is left,
// and whatever held the temporary name stays.
TEST_F(SwapInFolderTreeTest, AFailureRightAfterAMoveAsideOrInACopyAcrossMountsPutsTheOldSetBack) {
    constexpr rlim_t kLimit = 64 * 1024;
    const std::string big(4 * kLimit, 'x');
    enum class Trouble {
        NewFileRefusedIn,    // the rename that puts the new file at `moved_aside` fails
        WritesPastLimit,     // writes past kLimit are refused
        TemporaryNameTaken,  // every name the swap may pick for a copy in sub/ is held
    };
    struct Case {
        std::string name;
        int link_error;
        bool sub_is_another_mount;
        std::function<void(const test::TempDir&)> stage;  // entries beyond the common ones
        Trouble trouble;
        std::string moved_aside;  // the live file renamed aside just before the failure
        std::string failed;
        std::string error;
    };
    const std::vector<Case> cases{
        {"links refused: the rename in after the move aside refused", EPERM, false,
         [](const test::TempDir&) {}, Trouble::NewFileRefusedIn, "a.js", "a.js",
         "Input/output error"},
        {"links refused, sub another mount: the copy's rename in after the move beside refused",
         EPERM, true, [](const test::TempDir&) {}, Trouble::NewFileRefusedIn, "sub/b.js",
         "sub/b.js", "Input/output error"},
        {"sub another mount: the copy of a replacing file cannot be written", 0, true,
         [&](const test::TempDir& d) { d.write_file("staged/sub/b.js", big); },
         Trouble::WritesPastLimit, "", "sub/b.js", "File too large"},
        {"sub another mount: the copy of a new folder cannot be written part way", 0, true,
         [&](const test::TempDir& d) {
             d.write_file("staged/sub/deep/d.js", "new d");
             d.write_file("staged/sub/deep/e.js", big);
         },
         Trouble::WritesPastLimit, "", "sub/deep", "File too large"},
        {"sub another mount: the copy's temporary name is taken", 0, true,
         [](const test::TempDir&) {}, Trouble::TemporaryNameTaken, "", "sub/b.js", "File exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_live_set();
        dir.write_file("staged/a.js", "new a");
        dir.write_file("staged/sub/b.js", "new b");
        c.stage(dir);

        test::RefusingSwapCalls refusing{
            .linkError = c.link_error,
            .otherMount = c.sub_is_another_mount ? live / "sub" : fs::path()};
        std::vector<std::string> planted;
        refusing.refuse = [&](const std::string& call, const fs::path& from, const fs::path& to) {
            if (c.trouble == Trouble::NewFileRefusedIn) {
                // The new file's way in: from the staged tree, or across a
                // mount as a copy beside it.
                const bool new_in =
                    to == live / c.moved_aside && fs::is_regular_file(fs::symlink_status(from)) &&
                    test::read_file(from).starts_with("new") &&
                    (!c.sub_is_another_mount || from.parent_path() == to.parent_path());
                return new_in ? EIO : 0;
            }
            const bool moving_in = call == "rename" && from.filename() == to.filename();
            if (c.trouble == Trouble::TemporaryNameTaken && moving_in && to == live / "sub/b.js") {
                // Something already holds every name the swap may pick for its copy.
                for (const auto& entry : fs::directory_iterator(live)) {
                    const std::string backups = entry.path().filename().string();
                    if (!backups.starts_with(".vornu-replaced-")) continue;
                    for (int n = 0; n < 10; ++n) {
                        const fs::path name = live / "sub" / (backups + "-" + std::to_string(n));
                        if (fs::exists(fs::symlink_status(name))) continue;
                        dir.write_file(name.lexically_relative(dir.path()).string(), "not ours");
                        planted.push_back(name.lexically_relative(live).string());
                    }
                }
            }
            return 0;
        };

        std::string failed;
        std::optional<FileSizeLimit> limit;
        if (c.trouble == Trouble::WritesPastLimit) limit.emplace(kLimit);
        const Status status = swap_in_folder_tree(staged, live, failed, refusing.calls());
        limit.reset();
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), c.error);
        EXPECT_EQ(failed, c.failed);
        expect_old_set();
        EXPECT_FALSE(fs::exists(live / "sub/deep"));
        std::sort(planted.begin(), planted.end());
        std::vector<std::string> left = swap_leftovers(live);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, planted);
        for (const std::string& name : planted)
            EXPECT_EQ(test::read_file(live / name), "not ours");

        if (!c.moved_aside.empty()) {
            // The path the row names: the old file renamed aside, not linked.
            const auto records = refusing.log->records();
            const auto aside = std::find_if(records.begin(), records.end(), [&](const auto& r) {
                return r.call == "rename" && r.from == live / c.moved_aside && r.answer == 0;
            });
            ASSERT_NE(aside, records.end());
            EXPECT_TRUE(std::any_of(aside + 1, records.end(),
                                    [](const auto& r) { return r.answer == EIO; }));
        }
    }
}

TEST_F(SwapInFolderTreeTest, AnUndoThatCouldNotPutAFileBackLostItsOldCopy) {
    for (const bool sub_is_another_mount : {false, true}) {
        SCOPED_TRACE(sub_is_another_mount ? "kept beside the file" : "kept in the backups folder");
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        dir.write_file("live/sub/a.js", "old a");
        dir.write_file("live/zz/inside.js", "in the way");
        dir.write_file("staged/sub/a.js", "new a");
        dir.write_file("staged/zz", "new zz");
        test::RefusingSwapCalls refusing;
        refusing.otherMount = sub_is_another_mount ? live / "sub" : fs::path();
        // The put-back of a.js's old copy fails.
        refusing.refuse = [](const std::string& call, const fs::path& from, const fs::path& to) {
            const bool put_back = call == "rename" && to.filename() == "a.js" &&
                                  fs::is_regular_file(fs::symlink_status(from)) &&
                                  test::read_file(from) == "old a";
            return put_back ? EIO : 0;
        };

        std::string failed;
        const Status status = swap_in_folder_tree(staged, live, failed, refusing.calls());
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(failed, "zz");
        fs::path copy;
        for (const std::string& left : swap_leftovers(live)) {
            if (fs::is_regular_file(fs::symlink_status(live / left))) copy = live / left;
        }
        ASSERT_FALSE(copy.empty());
        EXPECT_EQ(test::read_file(copy), "old a");
        const fs::path holder = sub_is_another_mount ? live / "sub" : copy.parent_path();
        EXPECT_EQ(holder, copy.parent_path());
        EXPECT_EQ(status.error(),
                  "Is a directory; some replaced files could not be put back: their old copies "
                  "are kept in " +
                      holder.string());
        EXPECT_EQ(test::read_file(live / "sub/a.js"), "new a");

        // The next swap that succeeds takes the kept copies away.
        fs::remove_all(staged);
        dir.write_file("staged/sub/a.js", "newer a");
        ASSERT_TRUE(swap_in_folder_tree(staged, live, failed, refusing.calls()).ok());
        EXPECT_EQ(test::read_file(live / "sub/a.js"), "newer a");
        EXPECT_EQ(swap_leftovers(live), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace vornu
