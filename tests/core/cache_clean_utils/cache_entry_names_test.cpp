#include "core/cache_clean_utils/cache_entry_names.h"

#include <gtest/gtest.h>

namespace vornu {
namespace {

using Names = std::vector<std::string>;

TEST(JobIdFromWorkDirPath, IdUpToTheNextSeparator) {
    struct Case {
        const char* path;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {"/cache/vornu-workDir2-abc/file.mkv", "abc"},
        {R"(C:\cache\vornu-workDir2-abc\x)", "abc"},
        {"/cache/vornu-workDir2-abc", "abc"},
        {"/cache/vornu-workDir2-a/vornu-workDir2-b", "a"},
        {"/cache/vornu-workDir2-", std::nullopt},
        {"/cache/vornu-workDir2-/x", std::nullopt},
        {"/cache/vornu-workDir2", std::nullopt},
        {"/cache/VORNU-workDir2-abc", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(job_id_from_work_dir_path(c.path), c.id) << c.path;
}

TEST(CollectStagedJobIds, TextsAtJobJobIdOnce) {
    const std::vector<Json> staged = {
        Json::parse(R"({"job":{"jobId":"j1"}})"),
        Json::parse(R"({"job":{"jobId":"j1"},"other":1})"),
        Json::parse(R"({"job":{"jobId":"j2"}})"),
        Json::parse(R"({"job":{"jobId":""}})"),
        Json::parse(R"({"job":{"jobId":5}})"),
        Json::parse(R"({"job":{"jobId":null}})"),
        Json::parse(R"({"job":{}})"),
        Json::parse(R"({"job":["j3"]})"),
        Json::parse(R"({"jobId":"j4"})"),
        Json::parse(R"(["j5"])"),
        Json(nullptr),
    };
    EXPECT_EQ(collect_staged_job_ids(staged), (JobIdSet{"j1", "j2", ""}));
    EXPECT_TRUE(collect_staged_job_ids({}).empty());
}

TEST(CacheListFilters, SortAListingInOrder) {
    const Names listing = {"/c/a.mkv",
                           "/c/vornu-workDir2-j/x.mkv",
                           "/c/my-vornu-workDir2.mkv",
                           "/c/a.mkv.vornu",
                           "a.vorn",
                           ".vorn",
                           ".vornu",
                           "/c/a.b.vornu",
                           "/c/a.vornu.bak",
                           "/c/A.VORNU"};
    EXPECT_EQ(collect_names_except_work_dir2(listing),
              (Names{"/c/a.mkv", "/c/a.mkv.vornu", "a.vorn", ".vorn", ".vornu", "/c/a.b.vornu",
                     "/c/a.vornu.bak", "/c/A.VORNU"}));
    EXPECT_EQ(collect_names_without_job_info_suffix(listing),
              (Names{"/c/a.mkv", "/c/vornu-workDir2-j/x.mkv", "/c/my-vornu-workDir2.mkv", "a.vorn",
                     ".vorn", "/c/a.vornu.bak", "/c/A.VORNU"}));
    EXPECT_EQ(collect_job_info_file_names(listing),
              (Names{"/c/a.mkv.vornu", ".vornu", "/c/a.b.vornu"}));

    const std::vector<LibraryCacheEntry> records = {
        {"/l/a", "/l", "id1", "one"}, {"/l/b", "/l", "id1", "one"}, {"/m/c", "/m", "", ""}};
    EXPECT_EQ(collect_record_names(records), (Names{"/l/a", "/l/b", "/m/c"}));
    const auto fresh = collect_names_not_in_set(records, {"/l/b", "/elsewhere"});
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_EQ(fresh[0], &records[0]);
    EXPECT_EQ(fresh[1], &records[2]);
    EXPECT_EQ(collect_names_not_in_set(records, {}).size(), 3u);
}

}  // namespace
}  // namespace vornu
