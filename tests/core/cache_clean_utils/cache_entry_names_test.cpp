/*
 * Tests the name helpers used in cache cleaning. work_folder_job_id takes the job id that follows
 * the work-folder mark. collect_staged_job_ids gathers each distinct string found at job.jobId in
 * staged documents. The record helpers list the names of library cache entries and pick out the
 * entries whose names are not yet in a reported set.
 */
#include "core/cache_clean_utils/cache_entry_names.h"

#include <gtest/gtest.h>

namespace vornu {
namespace {

using Names = std::vector<std::string>;

// A work folder's name is read from the disk: its job id is the rest of the
// name byte for byte, never cut at a "\" as if it separated anything.
TEST(WorkFolderJobId, IsNotCutShortAtABackslash) {
    struct Case {
        const char* name;
        std::optional<std::string> id;
    };
    // A prefix before the mark is allowed, so "my-vornu-workDir2-abc" still yields "abc". A
    // different casing, or a name ending at or before the mark's dash, yields no id.
    const Case cases[] = {
        {"vornu-workDir2-abc", "abc"},        {R"(vornu-workDir2-abc\..\x)", R"(abc\..\x)"},
        {"vornu-workDir2-a/b", "a/b"},        {"my-vornu-workDir2-abc", "abc"},
        {"vornu-workDir2-", std::nullopt},    {"vornu-workDir2", std::nullopt},
        {"VORNU-workDir2-abc", std::nullopt}, {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(work_folder_job_id(c.name), c.id) << c.name;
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
    // An empty string counts as an id. A number, null, a missing field, an array, or a jobId
    // outside job is skipped, and the repeated j1 appears once.
    EXPECT_EQ(collect_staged_job_ids(staged), (JobIdSet{"j1", "j2", ""}));
    EXPECT_TRUE(collect_staged_job_ids({}).empty());
}

TEST(LibraryCacheRecords, NamesAndThoseNotYetReported) {
    const std::vector<LibraryCacheEntry> records = {
        {"/l/a", "/l", "id1", "one"}, {"/l/b", "/l", "id1", "one"}, {"/m/c", "/m", "", ""}};
    EXPECT_EQ(collect_record_names(records), (Names{"/l/a", "/l/b", "/m/c"}));
    // The result keeps record order and points into records, so with "/l/b" excluded, fresh[1] is
    // the third record.
    const auto fresh = collect_names_not_in_set(records, {"/l/b", "/elsewhere"});
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_EQ(fresh[0], &records[0]);
    EXPECT_EQ(fresh[1], &records[2]);
    EXPECT_EQ(collect_names_not_in_set(records, {}).size(), 3u);
}

}  // namespace
}  // namespace vornu
