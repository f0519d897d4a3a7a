#include "core/cache_clean_utils/check_node_cache.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// One walk of <tmp>/cache with the given jobs and previous table.
struct Walk {
    StrikeCounts run(const JobIdSet& job_ids, StrikeCounts& previous) {
        LibraryFolders folders({});
        const std::unordered_set<std::string> caches;
        StrikeCounts next;
        NodeCacheCheck check{job_ids, folders, caches, std::nullopt, previous, next, log.logger()};
        check_node_cache(root, check);
        return next;
    }
    test::TempDir dir;
    test::LogCapture log;
    const std::string root = dir.str() + "/cache";
};

TEST(CheckNodeCache, CountsMoveToTheNextTableAndUnlistedOnesStayBehind) {
    Walk walk;
    const std::string kept = walk.dir.write_file("cache/a.mkv", "").string();
    walk.dir.write_file("cache/a.mkv.vornu", R"({"jobId":"j1"})");
    const std::string struck = walk.dir.write_file("cache/sub/b.mkv", "").string();
    StrikeCounts previous = {{struck, 1}, {kept, 2}, {walk.root + "/gone.mkv", 2}};

    const StrikeCounts next = walk.run({"j1"}, previous);
    EXPECT_EQ(next, (StrikeCounts{{kept, 0}, {walk.root + "/a.mkv.vornu", 0}, {struck, 2}}));
    EXPECT_EQ(previous, (StrikeCounts{{walk.root + "/gone.mkv", 2}}));
}

// A marker shared by a file and itself is read once per walk: an unreadable
// one is one ERROR line, not two.
TEST(CheckNodeCache, ReadsEachMarkerOncePerWalk) {
    Walk walk;
    walk.dir.write_file("cache/a.mkv", "");
    ASSERT_EQ(::mkfifo((walk.root + "/a.mkv.vornu").c_str(), 0600), 0);
    StrikeCounts previous;
    walk.run({}, previous);
    EXPECT_EQ(walk.log.lines(), (std::vector<std::string>{"ERROR not a regular file"}));
}

}  // namespace
}  // namespace vornu
