#include "core/file_scanner/run_cc_extractor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/file_scanner/ccextractor.h"
#include "core/json.h"
#include "core/proc_info/proc_info_tracker.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/stand_in_tools.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RunCcExtractorTest : public ::testing::Test {
  protected:
    void SetUp() override { context.logger = log.logger(); }

    // The stand-in answers the version probe with `version`; "$5" is the media file.
    void use_stand_in(const std::string& body, const std::string& version = "CCExtractor 0.96\n") {
        use_program(tools.write(version, body));
    }
    void use_program(const std::string& program) {
        Json config = Json::object();
        config["ccextractorPath"] = program;
        env.set("vornuConfig", json_dump_compact(config));
    }
    std::string media(const std::string& relative) {
        return dir.write_file(relative, "not really a video").string();
    }
    std::vector<std::string> names_in(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempDir dir;
    test::StandInTools tools;
    test::EnvGuard env;
    test::LogCapture log;
    ScanContext context;
};

// What the tool leaves beside "$5" in these runs (builtins only: the
// stand-in stays one process).
const std::string kLeftovers =
    "base=\"${5%.*}\"; folder=\"${5%/*}\"\n"
    ": > \"$base.srt\"; : > \"$base.(null)\"; : > \"$base.srt.bak\"; : > \"$base.SRT\"\n"
    ": > \"$folder/other.srt\"; : > \"$folder/movie2.srt\"; : > \"${base}_1.srt\"\n"
    "printf 'Caption block\\n' >&2; exit 0";

TEST_F(RunCcExtractorTest, AnswersAndRemovesOnlyItsOwnLeftovers) {
    use_stand_in(kLeftovers);
    const std::string file = media("media/movie.mkv");
    fs::create_directory(dir.path() / "media" / "movie.srt.d");
    auto result = run_cc_extractor(file, context);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(*result);
    // Case-sensitive names, other videos' captions (also one whose name
    // merely begins with the stem), and folders stay.
    EXPECT_EQ(names_in(dir.path() / "media"),
              (std::vector<std::string>{"movie.SRT", "movie.mkv", "movie.srt.d", "movie2.srt",
                                        "other.srt"}));
    EXPECT_TRUE(snapshot_process_tracker().empty());
}

TEST_F(RunCcExtractorTest, WorkFolderIsLeftAlone) {
    use_stand_in(kLeftovers);
    const std::string file = media("data/vornu-workDir2/abc/movie.mkv");
    fs::create_directory(dir.path() / "data/vornu-workDir2/abc/movie.srt.d");
    auto result = run_cc_extractor(file, context);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(names_in(dir.path() / "data/vornu-workDir2/abc"),
              (std::vector<std::string>{"movie.(null)", "movie.SRT", "movie.mkv", "movie.srt",
                                        "movie.srt.bak", "movie.srt.d", "movie2.srt", "movie_1.srt",
                                        "other.srt"}));
}

TEST_F(RunCcExtractorTest, FailedRunStillCleansUp) {
    use_stand_in(": > \"${5%.*}.srt\"; exit 2");
    const std::string file = media("media/clip.ts");
    auto result = run_cc_extractor(file, context);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Unable to run CCExtractor exit code 2");
    EXPECT_EQ(names_in(dir.path() / "media"), std::vector<std::string>{"clip.ts"});
}

TEST_F(RunCcExtractorTest, MissingProgramIsTheStartError) {
    use_program((dir.path() / "absent" / "ccextractor").string());
    auto result = run_cc_extractor(media("media/movie.mkv"), context);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Unable to run CCExtractor exit code 1");
    EXPECT_TRUE(snapshot_process_tracker().empty());
}

TEST_F(RunCcExtractorTest, OnlyFilesCreatedWithinTheWindowGo) {
    const std::string file = media("media/movie.mkv");
    const u128 now = now_epoch_ms_u128();
    const struct {
        u128 start;
        u128 end;
        bool removed;
    } cases[] = {
        {now - 5000, now + 5000, true},
        {now + 6000, now + 9000, false},  // created before the run started
        {now - 9000, now - 6000, false},  // created after the run ended
        {0, now + 5000, true},
    };
    for (const auto& c : cases) {
        const auto stray = dir.write_file("media/movie.srt", "1");
        remove_stray_caption_files(file, c.start, c.end, log.logger());
        EXPECT_EQ(!fs::exists(stray), c.removed);
    }
}

TEST_F(RunCcExtractorTest, LinksAreNotFollowedOrRemoved) {
    const std::string file = media("media/movie.mkv");
    const auto target = dir.write_file("elsewhere/movie.srt", "keep me");
    fs::create_symlink(target, dir.path() / "media" / "movie.srt");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "media" / "movie.srt.d");
    const u128 now = now_epoch_ms_u128();
    remove_stray_caption_files(file, 0, now + 5000, log.logger());
    EXPECT_TRUE(fs::is_symlink(dir.path() / "media" / "movie.srt"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "media" / "movie.srt.d"));
    EXPECT_EQ(test::read_file(target), "keep me");
}

TEST_F(RunCcExtractorTest, PathWithoutFolderOrUnreadableFolderIsNoWork) {
    const u128 now = now_epoch_ms_u128();
    remove_stray_caption_files("movie.mkv", 0, now, log.logger());
    // A file where the folder should be: listing fails quietly.
    dir.write_file("plain", "x");
    remove_stray_caption_files((dir.path() / "plain" / "movie.mkv").string(), 0, now + 5000,
                               log.logger());
    EXPECT_TRUE(log.lines().empty());
}

// The flag style is kept per process: each of these needs its own, as CTest
// gives it (one process per test case).
TEST_F(RunCcExtractorTest, Version096RunsWithDoubleDashFlags) {
    if (stored_ccextractor_flag_style()) GTEST_SKIP() << "style already kept in this process";
    use_stand_in("exit 0", "CCExtractor 0.96, Carlos Fernandez Sanz\n");
    const std::string file = media("media/a b.mkv");
    auto result = run_cc_extractor(file, context);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(*result);
    EXPECT_EQ(tools.calls(),
              (std::vector<std::string>{"--version", "--debug --stdout --endat 01:00 " + file}));
    EXPECT_EQ(log.count("INFO CCExtractor flag style detected as: \"--\""), 1u);
    // A second scan neither probes nor logs the style again.
    ASSERT_TRUE(run_cc_extractor(file, context));
    EXPECT_EQ(tools.calls().size(), 3u);
    EXPECT_EQ(tools.calls().back(), "--debug --stdout --endat 01:00 " + file);
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(RunCcExtractorTest, Version095RunsWithSingleDashFlags) {
    if (stored_ccextractor_flag_style()) GTEST_SKIP() << "style already kept in this process";
    use_stand_in("exit 0", "CCExtractor 0.95, Carlos Fernandez Sanz\n");
    const std::string file = media("media/movie.mkv");
    ASSERT_TRUE(run_cc_extractor(file, context));
    EXPECT_EQ(tools.calls(),
              (std::vector<std::string>{"--version", "-debug -stdout -endat 01:00 " + file}));
    EXPECT_EQ(log.count("INFO CCExtractor flag style detected as: \"-\""), 1u);
}

TEST(RecordClosedCaptionResult, AnswerOrQuotedMessage) {
    const struct {
        Result<bool> result;
        bool flag;
        const char* read;
    } cases[] = {
        {true, true, "success"},
        {false, false, "success"},
        {make_error("Unable to run CCExtractor exit code 2"), false,
         "\"Unable to run CCExtractor exit code 2\""},
        {make_error("open: \"x\" Permission denied\n"), false,
         "\"open: \\\"x\\\" Permission denied\\n\""},
    };
    for (const auto& c : cases) {
        Json record = build_file_object("", "");
        ScanToolResults results = new_scan_tool_results();
        record_closed_caption_result(record, results, c.result);
        EXPECT_EQ(results.hasClosedCaptions, c.flag) << c.read;
        EXPECT_EQ(get_scanner_read(record, "closedCaptionRead"), c.read);
    }
}

TEST(MetadataCreatedMs, BirthTimeElseChangeTimeNeverBefore1970) {
    using Clock = std::chrono::system_clock;
    FileMetadata metadata;
    metadata.changed = Clock::time_point(1500ms);
    EXPECT_EQ(metadata_created_ms(metadata), u128(1500));
    metadata.created = Clock::time_point(2500ms);
    EXPECT_EQ(metadata_created_ms(metadata), u128(2500));
    metadata.created = Clock::time_point(-2000ms);
    EXPECT_EQ(metadata_created_ms(metadata), u128(0));
}

}  // namespace
}  // namespace vornu
