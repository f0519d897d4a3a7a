/*
 * Tests run_cc_extractor and the caption clean-up around it. A fixture points the
 * "ccextractorPath" setting, passed as JSON in the vornuConfig environment variable, at a scripted
 * program that answers the version probe and then runs a shell body. run_cc_extractor answers true
 * when the run printed caption text, false when it printed nothing, and an error carrying the exit
 * code on failure. list_caption_names_before records what is beside the media file before the run.
 * remove_stray_caption_files then deletes only new files named from the media file's stem that
 * were created within a time window. The flag style is probed and logged once per process.
 */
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

// What one run leaves in the temporary folder: each file's fate is checked
// by its path relative to that folder.
struct CaptionCase {
    // The label given to SCOPED_TRACE, so a failure names its case.
    const char* name;
    std::string source;               // the scanned file
    std::vector<std::string> before;  // written before the run
    std::string during;               // what the stand-in does while it runs
    // Paths relative to the temporary folder that must still exist, or must be gone, after the
    // run.
    std::vector<std::string> kept;
    std::vector<std::string> removed;
};

// Each test gets a fresh temporary folder, program writer, environment guard and log capture. The
// context's logger is the capture, so run_cc_extractor's log lines can be counted.
class RunCcExtractorTest : public ::testing::Test {
  protected:
    void SetUp() override { context.logger = log.logger(); }

    // The stand-in answers the version probe with `version`; "$5" is the media file.
    void use_stand_in(const std::string& body, const std::string& version = "CCExtractor 0.96\n") {
        // The program is written with the given version answer, and the configuration then points
        // at it.
        use_program(tools.write(version, body));
    }
    // The program path reaches run_cc_extractor only through vornuConfig, and each call replaces
    // the whole configuration.
    void use_program(const std::string& program) {
        Json config = Json::object();
        config["ccextractorPath"] = program;
        env.set("vornuConfig", json_dump_compact(config));
    }
    // The file's content does not matter, because the scripted program never reads it.
    std::string media(const std::string& relative) {
        return dir.write_file(relative, "not really a video").string();
    }
    void run_cases(const std::vector<CaptionCase>& cases);
    // The names are sorted so that comparisons do not depend on directory order; folders and links
    // are listed too.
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

// The program leaves seven files. Only the four built from the exact stem with lowercase suffixes
// are removed: movie.srt, movie.(null), movie.srt.bak and movie_1.srt. The answer is true because
// caption text was printed.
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
    // The tracker is empty again, so the child process is no longer recorded once the run ends.
    EXPECT_TRUE(snapshot_process_tracker().empty());
}

// A media file whose path holds a "vornu-workDir2" folder gets no clean-up: all seven files the
// program left remain.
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

// Exit code 2 becomes the error text, and the .srt the run wrote is still removed.
TEST_F(RunCcExtractorTest, FailedRunStillCleansUp) {
    use_stand_in(": > \"${5%.*}.srt\"; exit 2");
    const std::string file = media("media/clip.ts");
    auto result = run_cc_extractor(file, context);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Unable to run CCExtractor exit code 2");
    EXPECT_EQ(names_in(dir.path() / "media"), std::vector<std::string>{"clip.ts"});
}

// A program path that does not exist is reported as exit code 1, and no process stays tracked.
TEST_F(RunCcExtractorTest, MissingProgramIsTheStartError) {
    use_program((dir.path() / "absent" / "ccextractor").string());
    auto result = run_cc_extractor(media("media/movie.mkv"), context);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Unable to run CCExtractor exit code 1");
    EXPECT_TRUE(snapshot_process_tracker().empty());
}

// Each case uses its own folder, writes its "before" files as the user's subtitles, and then runs
// a program doing "during". An ASSERT failure ends the remaining cases.
void RunCcExtractorTest::run_cases(const std::vector<CaptionCase>& cases) {
    for (const CaptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = media(c.source);
        for (const auto& relative : c.before)
            dir.write_file(relative, "the user's subtitles");
        use_stand_in(c.during + "\nexit 0");
        ASSERT_TRUE(run_cc_extractor(file, context));
        for (const auto& relative : c.kept)
            EXPECT_TRUE(fs::exists(fs::symlink_status(dir.path() / relative))) << relative;
        for (const auto& relative : c.removed)
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / relative))) << relative;
    }
    // Apart from the flag-style line, the runs must have logged nothing.
    for (const auto& line : log.lines())
        EXPECT_TRUE(line.starts_with("INFO CCExtractor flag style")) << line;
}

// A subtitle beside the scanned file that is there when the run starts is the
// user's, whatever its times say afterwards; only what the tool wrote goes.
TEST_F(RunCcExtractorTest, SubtitlesThereBeforeTheRunAreNotDeletedWhateverTheirTimes) {
    // In case b the files present at the start stay even though the run appends to one and
    // truncates the other. In case c the files the run creates are removed.
    run_cases({
        {"written just before the run",
         "a/movie.mkv",
         {"a/movie.en.srt"},
         ":",
         {"a/movie.en.srt"},
         {}},
        {"there before and changed during the run",
         "b/movie.mkv",
         {"b/movie.en.srt", "b/movie.srt"},
         R"(printf 'more' >> "${5%.*}.en.srt"; : > "${5%.*}.srt")",
         {"b/movie.en.srt", "b/movie.srt"},
         {}},
        {"written by the tool",
         "c/movie.mkv",
         {},
         R"(: > "${5%.*}.srt"; : > "${5%.*}_1.srt")",
         {"c/movie.mkv"},
         {"c/movie.srt", "c/movie_1.srt"}},
    });
}

// The scanned file's folder is its bytes as they are, and a listed name is
// itself: a "\" separates nothing, and a name that is not UTF-8 is matched and
// deleted as it is.
TEST_F(RunCcExtractorTest, CaptionNamesAreTakenAsListedNotAsANormaliserReadsThem) {
    // The program writes the .srt beside the media file inside the folder named "TV\Kids", and
    // another .srt at this quoted absolute path in the nested folders TV/Kids. Only the first is
    // removed, because "\" is no separator. The Latin-1 byte shows that names that are not UTF-8
    // are matched as raw bytes.
    const std::string elsewhere = test::shell_quote(dir.str() + "/tv/TV/Kids/movie.srt");
    run_cases({
        {"folder holding a backslash",
         R"(tv/TV\Kids/movie.mkv)",
         {"tv/TV/Kids/movie.mkv"},
         R"(: > "${5%.*}.srt"; : > )" + elsewhere,
         {R"(tv/TV\Kids/movie.mkv)", "tv/TV/Kids/movie.srt"},
         {R"(tv/TV\Kids/movie.srt)"}},
        {"caption name that is not UTF-8",
         "latin/caf\xe9.mkv",
         {},
         R"(: > "${5%.*}.srt"; : > "${5%.*}_1.srt")",
         {"latin/caf\xe9.mkv"},
         {"latin/caf\xe9.srt", "latin/caf\xe9_1.srt"}},
    });
}

// Straight through the two halves: what the listing before the run found,
// under any name, stays; a new file goes only when created within the window.
TEST_F(RunCcExtractorTest, OnlyNewFilesCreatedWithinTheWindowGo) {
    // For each window, the stray .srt is removed only if its creation time falls between start and
    // end. Starting the window at 0 still holds a file created now.
    const std::string file = media("media/movie.mkv");
    // The current time in milliseconds since 1970, used to build each window.
    const u128 now = now_epoch_ms_u128();
    const struct {
        const char* name;
        u128 start;
        u128 end;
        bool removed;
    } cases[] = {
        {"created within the window", now - 60000, now + 600000, true},
        {"created before the window", now + 600000, now + 900000, false},
        {"created after the window", now - 90000, now - 60000, false},
        {"window from 1970", 0, now + 600000, true},
    };
    for (const auto& c : cases) {
        const CaptionNamesBefore before = list_caption_names_before(file, log.logger());
        const auto stray = dir.write_file("media/movie.srt", "1");
        remove_stray_caption_files(before, c.start, c.end, log.logger());
        EXPECT_EQ(!fs::exists(stray), c.removed) << c.name;
        // The stray file is removed so that each case starts from a clean folder.
        fs::remove(stray);
    }

    // This file is present at the listing under another name and renamed to a caption name only
    // afterwards. It is still kept, and nothing is logged.
    const auto there = dir.write_file("media/movie.srt.part", "the user's");
    const CaptionNamesBefore before = list_caption_names_before(file, log.logger());
    fs::rename(there, dir.path() / "media" / "movie.en.srt");
    remove_stray_caption_files(before, 0, now + 600000, log.logger());
    EXPECT_EQ(test::read_file(dir.path() / "media" / "movie.en.srt"), "the user's");
    EXPECT_TRUE(log.lines().empty());
}

// A file link named movie.srt and a folder link named movie.srt.d are both left in place, and the
// linked file keeps its content.
TEST_F(RunCcExtractorTest, LinksAreNotFollowedOrRemoved) {
    const std::string file = media("media/movie.mkv");
    const auto target = dir.write_file("elsewhere/movie.srt", "keep me");
    const CaptionNamesBefore before = list_caption_names_before(file, log.logger());
    fs::create_symlink(target, dir.path() / "media" / "movie.srt");
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "media" / "movie.srt.d");
    const u128 now = now_epoch_ms_u128();
    remove_stray_caption_files(before, 0, now + 5000, log.logger());
    EXPECT_TRUE(fs::is_symlink(dir.path() / "media" / "movie.srt"));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "media" / "movie.srt.d"));
    EXPECT_EQ(test::read_file(target), "keep me");
}

// A bare file name has no folder to list, so there is nothing to do.
TEST_F(RunCcExtractorTest, PathWithoutFolderOrUnreadableFolderIsNoWork) {
    const u128 now = now_epoch_ms_u128();
    remove_stray_caption_files(list_caption_names_before("movie.mkv", log.logger()), 0, now,
                               log.logger());
    // A file where the folder should be: listing fails quietly.
    dir.write_file("plain", "x");
    const std::string inside = (dir.path() / "plain" / "movie.mkv").string();
    remove_stray_caption_files(list_caption_names_before(inside, log.logger()), 0, now + 5000,
                               log.logger());
    EXPECT_TRUE(log.lines().empty());
}

// The flag style is kept per process: each of these needs its own, as CTest
// gives it (one process per test case).
TEST_F(RunCcExtractorTest, Version096RunsWithDoubleDashFlags) {
    // The style is stored once per process, so this test can only check the probe in a process
    // where it has not run yet.
    if (stored_ccextractor_flag_style()) GTEST_SKIP() << "style already kept in this process";
    use_stand_in("exit 0", "CCExtractor 0.96, Carlos Fernandez Sanz\n");
    const std::string file = media("media/a b.mkv");
    auto result = run_cc_extractor(file, context);
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(*result);
    // The version answer 0.96 selects double-dash flags, and the run stops at --endat 01:00. No
    // caption text was printed, so the answer is false.
    EXPECT_EQ(tools.calls(),
              (std::vector<std::string>{"--version", "--debug --stdout --endat 01:00 " + file}));
    EXPECT_EQ(log.count("INFO CCExtractor flag style detected as: \"--\""), 1u);
    // A second scan neither probes nor logs the style again.
    ASSERT_TRUE(run_cc_extractor(file, context));
    // The third call is the run itself: no second version probe, and still one log line.
    EXPECT_EQ(tools.calls().size(), 3u);
    EXPECT_EQ(tools.calls().back(), "--debug --stdout --endat 01:00 " + file);
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(RunCcExtractorTest, Version095RunsWithSingleDashFlags) {
    // The same once-per-process precondition as the 0.96 test.
    if (stored_ccextractor_flag_style()) GTEST_SKIP() << "style already kept in this process";
    // A 0.95 version answer selects single-dash flags.
    use_stand_in("exit 0", "CCExtractor 0.95, Carlos Fernandez Sanz\n");
    const std::string file = media("media/movie.mkv");
    ASSERT_TRUE(run_cc_extractor(file, context));
    EXPECT_EQ(tools.calls(),
              (std::vector<std::string>{"--version", "-debug -stdout -endat 01:00 " + file}));
    EXPECT_EQ(log.count("INFO CCExtractor flag style detected as: \"-\""), 1u);
}

// A value sets the flag to that value and the read to "success". An error leaves the flag false
// and stores the error message as an escaped JSON string literal.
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

// Without a birth time the status-change time is used. A birth time before 1970 clamps to 0
// instead of falling back to the change time.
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
