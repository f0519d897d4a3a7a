/*
 * Tests the logger. format_log_lines builds a file line and a coloured console line from a
 * local-time timestamp, the level, the module and the message. write_log and the level helpers
 * mask secrets, append to the file (creating its folder), echo to standard output and report file
 * failures on standard error. Before a write that would push the file past maxBytes, the log
 * rotates into .1 and .2. The limit comes from maxLogSizeMB in the environment, then the config
 * file, then 10 MB. The module name comes from the log file's name.
 */
#include "core/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <limits>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::read_file;
using test::TempDir;

// One mebibyte, the unit in which maxLogSizeMB is counted.
constexpr uint64_t kMb = 1048576;

// A fixed instant whose extra microseconds check that the timestamp is cut to milliseconds (.123,
// not .124).
std::chrono::system_clock::time_point sample_time() {
    using namespace std::chrono;
    return sys_days{year{2026} / 6 / 26} + hours{8} + minutes{35} + seconds{40} +
           milliseconds{123} + microseconds{999};
}

TEST(LoggerFormat, FileAndConsoleLinesByteExact) {
    // EnvGuard restores the environment after the test, and tzset makes the C library pick up the
    // TZ change.
    EnvGuard env;
    env.set("TZ", "UTC");
    tzset();
    struct Case {
        std::string level;
        std::string message;
        std::string file;
        std::string console;
    };
    const std::string ts = "[2026-06-26T08:35:40.123]";
    // The six upper-case levels get a colour code around the timestamp, level and module, with the
    // colour reset before " - ". Any other level, including "Info" in mixed case, is written to
    // the console uncoloured. The message is written as is, newlines included, and an empty
    // message still ends with " - " and a newline.
    const Case cases[] = {
        {"TRACE", "m", ts + " [TRACE] Mod - m\n", "\x1b[34m" + ts + " [TRACE] Mod\x1b[39m - m\n"},
        {"DEBUG", "m", ts + " [DEBUG] Mod - m\n", "\x1b[36m" + ts + " [DEBUG] Mod\x1b[39m - m\n"},
        {"INFO", "m", ts + " [INFO] Mod - m\n", "\x1b[32m" + ts + " [INFO] Mod\x1b[39m - m\n"},
        {"WARN", "m", ts + " [WARN] Mod - m\n", "\x1b[33m" + ts + " [WARN] Mod\x1b[39m - m\n"},
        {"ERROR", "m", ts + " [ERROR] Mod - m\n", "\x1b[91m" + ts + " [ERROR] Mod\x1b[39m - m\n"},
        {"FATAL", "m", ts + " [FATAL] Mod - m\n", "\x1b[35m" + ts + " [FATAL] Mod\x1b[39m - m\n"},
        {"Info", "m", ts + " [Info] Mod - m\n", ts + " [Info] Mod - m\n"},
        {"NOTICE", "two\nlines", ts + " [NOTICE] Mod - two\nlines\n",
         ts + " [NOTICE] Mod - two\nlines\n"},
        {"INFO", "", ts + " [INFO] Mod - \n", "\x1b[32m" + ts + " [INFO] Mod\x1b[39m - \n"},
    };
    for (const auto& c : cases) {
        const LogLines lines = format_log_lines(sample_time(), c.level, "Mod", c.message);
        EXPECT_EQ(lines.file, c.file) << c.level;
        EXPECT_EQ(lines.console, c.console) << c.level;
    }
}

TEST(LoggerFormat, TimestampIsLocalTime) {
    EnvGuard env;
    env.set("TZ", "UTC-2");  // POSIX sign: two hours east of UTC
    tzset();
    // The same instant comes out as 10:35, so the timestamp is local time and not UTC.
    EXPECT_EQ(format_log_lines(sample_time(), "INFO", "M", "x").file,
              "[2026-06-26T10:35:40.123] [INFO] M - x\n");
}

// The file line and the console copy of one write_log call, masked alike,
// with the prefix untouched even when the module name looks like a token.
TEST(LoggerWrite, MaskedLineInFileAndOnConsole) {
    TempDir dir;
    EnvGuard env;
    // Unset so the default limit applies and no rotation can happen during the write.
    env.unset("maxLogSizeMB");
    // The module name "vapi_mod" starts like a vapi_ token. The expected lines show the prefix
    // left unmasked while the message's token and apiKey value are masked.
    const std::string path = (dir.path() / "logs" / "vapi_mod_Log.txt").string();
    Logger logger = new_logger_env_only(path);
    testing::internal::CaptureStdout();
    log_info(logger, R"(key vapi_abc {"apiKey":"s\"x"})");
    const std::string console = testing::internal::GetCapturedStdout();
    const std::string file = read_file(path);

    const std::regex file_line(
        R"(\[(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})\] \[INFO\] vapi_mod - key vapi_\*\*\*\*\* \{"apiKey":"\*\*\*\*\*"\}\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(file, m, file_line)) << file;
    EXPECT_EQ(console, "\x1b[32m[" + m[1].str() + "] [INFO] vapi_mod\x1b[39m - " +
                           R"(key vapi_***** {"apiKey":"*****"})" + "\n");
}

TEST(LoggerWrite, LevelHelpersAndAppending) {
    TempDir dir;
    Logger logger = new_logger_env_only((dir.path() / "a_Log.txt").string());
    testing::internal::CaptureStdout();
    log_info(logger, "one");
    log_warn(logger, "two");
    log_error(logger, "three");
    // A clone of the logger writes to the same file, and write_log accepts any level text.
    write_log(clone_logger(logger), "custom", "four");
    testing::internal::GetCapturedStdout();
    // All four lines must appear in the file in call order, with nothing between them.
    const std::regex lines(
        R"((\[[^\]]+\] \[INFO\] a - one\n)(\[[^\]]+\] \[WARN\] a - two\n))"
        R"((\[[^\]]+\] \[ERROR\] a - three\n)(\[[^\]]+\] \[custom\] a - four\n))");
    const std::string file = read_file(dir.path() / "a_Log.txt");
    EXPECT_TRUE(std::regex_match(file, lines)) << file;
}

TEST(LoggerWrite, RecreatesDeletedLogFolder) {
    TempDir dir;
    const fs::path logs = dir.path() / "logs";
    Logger logger = new_logger_env_only((logs / "n_Log.txt").string());
    testing::internal::CaptureStdout();
    log_info(logger, "first");
    // The folder is deleted between writes. The second write recreates it, so the file holds only
    // "second".
    fs::remove_all(logs);
    log_info(logger, "second");
    testing::internal::GetCapturedStdout();
    const std::string file = read_file(logs / "n_Log.txt");
    EXPECT_EQ(file.find("first"), std::string::npos);
    EXPECT_NE(file.find("] [INFO] n - second\n"), std::string::npos);
}

TEST(LoggerWrite, FailuresGoToStandardErrorAndKeepTheConsoleCopy) {
    TempDir dir;
    // A plain file named "blocker" makes the first path's log folder impossible to create. The
    // second case points the log at a directory, which cannot be opened as a file.
    dir.write_file("blocker", "x");
    struct Case {
        std::string path;
        std::string error_start;
    };
    const Case cases[] = {
        {(dir.path() / "blocker" / "logs" / "x_Log.txt").string(),
         "Unable to create log directory: "},
        {dir.path().string(), "Unable to open Vornu Vask log file: "},
    };
    for (const auto& c : cases) {
        Logger logger = new_logger_env_only(c.path);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        log_info(logger, "kept");
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find(" - kept\n"), std::string::npos) << c.path;
        // Each failure writes one line to standard error, starting with the given text, and the
        // console copy is still printed.
        EXPECT_EQ(err.rfind(c.error_start, 0), 0u) << err;
        // A single newline, at the very end, means exactly one error line per failed write.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    }
}

// --- rotation ---

// A message that makes the file line exactly `line_bytes` long.
std::string message_for_line(const Logger& logger, size_t line_bytes, char fill = 'x') {
    const size_t overhead =
        format_log_lines(std::chrono::system_clock::now(), "INFO", logger.module, "").file.size();
    return std::string(line_bytes - overhead, fill);
}

struct RotationCase {
    const char* name;
    uint64_t max_bytes;
    // Contents to place in the log, .1 and .2 before the write.
    std::optional<std::string> log, one, two;  // files before the write (nothing: absent)
    size_t line_bytes;
    bool rotates;
};

TEST(LoggerRotation, BoundaryCases) {
    const std::string s60(60, 'a');
    // Rotation happens only when the file exists and its size plus the new line exceeds maxBytes.
    // A 60-byte file plus a 40-byte line makes 100 and stays; plus a 41-byte line makes 101 and
    // rotates. An existing empty file still rotates for a 101-byte line. A limit of 0 turns
    // rotation off. A lone .2 with no .1 is left untouched.
    const RotationCase cases[] = {
        {"missing file never rotates", 100, std::nullopt, std::nullopt, std::nullopt, 500, false},
        {"reaching the limit exactly", 100, s60, std::nullopt, std::nullopt, 40, false},
        {"one byte past the limit", 100, s60, std::nullopt, std::nullopt, 41, true},
        {"empty file before a long line", 100, "", std::nullopt, std::nullopt, 101, true},
        {"only .2 exists", 100, s60, std::nullopt, "old2", 41, true},
        {"both backups exist", 100, s60, "old1", "old2", 41, true},
        {"limit 0 never rotates", 0, std::string(5000, 'a'), "old1", std::nullopt, 500, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path log = dir.path() / "r_Log.txt";
        const fs::path one = dir.path() / "r_Log.txt.1";
        const fs::path two = dir.path() / "r_Log.txt.2";
        if (c.log) dir.write_file("r_Log.txt", *c.log);
        if (c.one) dir.write_file("r_Log.txt.1", *c.one);
        if (c.two) dir.write_file("r_Log.txt.2", *c.two);
        Logger logger = new_logger_env_only(log.string());
        // Set directly, overriding whatever limit the environment gave.
        logger.maxBytes = c.max_bytes;
        testing::internal::CaptureStdout();
        log_info(logger, message_for_line(logger, c.line_bytes));
        testing::internal::GetCapturedStdout();
        const std::string written = read_file(log);
        SCOPED_TRACE(c.name);
        // After a rotation the log holds only the new line, the old log is in .1, and the old .1
        // has moved to .2.
        if (c.rotates) {
            EXPECT_EQ(written.size(), c.line_bytes);
            EXPECT_EQ(read_file(one), *c.log);
            if (c.one) {
                EXPECT_EQ(read_file(two), *c.one);
            } else if (c.two) {
                EXPECT_EQ(read_file(two), *c.two);  // left untouched
            } else {
                EXPECT_FALSE(fs::exists(two));
            }
        } else {
            // Without rotation the new line is appended to the old content.
            EXPECT_EQ(written.size(), c.log.value_or("").size() + c.line_bytes);
            EXPECT_EQ(fs::exists(one), c.one.has_value());
        }
    }
}

// Each 80-byte line exceeds the 50-byte limit on its own. The first write finds no file and does
// not rotate, but every later write rotates, leaving one line per file. After four writes the log
// holds d, .1 holds c, .2 holds b, and a is gone.
TEST(LoggerRotation, OverlongLinesPushOneLineFilesThroughTheBackups) {
    TempDir dir;
    const fs::path log = dir.path() / "r_Log.txt";
    Logger logger = new_logger_env_only(log.string());
    logger.maxBytes = 50;
    testing::internal::CaptureStdout();
    for (char fill : {'a', 'b', 'c', 'd'})
        log_info(logger, message_for_line(logger, 80, fill));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(log).find(std::string(20, 'd')) != std::string::npos, true);
    EXPECT_NE(read_file(dir.path() / "r_Log.txt.1").find(std::string(20, 'c')), std::string::npos);
    EXPECT_NE(read_file(dir.path() / "r_Log.txt.2").find(std::string(20, 'b')), std::string::npos);
    EXPECT_EQ(read_file(log).size(), 80u);
}

TEST(LoggerRotation, FailedRotationReportsAndStillAppends) {
    TempDir dir;
    dir.write_file("r_Log.txt", std::string(60, 'a'));
    // The backups are non-empty folders, so the rotation cannot move files into them. The error
    // goes to standard error, and the line is still appended: 60 + 41 = 101 bytes.
    dir.write_file("r_Log.txt.1/inside", "x");  // backups that are non-empty folders
    dir.write_file("r_Log.txt.2/inside", "x");
    Logger logger = new_logger_env_only((dir.path() / "r_Log.txt").string());
    logger.maxBytes = 100;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    log_info(logger, message_for_line(logger, 41));
    testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("Unable to rotate Vornu Vask log file: ", 0), 0u) << err;
    EXPECT_EQ(read_file(dir.path() / "r_Log.txt").size(), 101u);
}

// Loggers from separate new_logger calls on one file, written from several
// threads with a small limit: every line survives the rotations intact, once,
// and each thread's lines stay in order across the log and its backups.
TEST(LoggerRotation, ConcurrentWritersOfOneFileLoseNoLines) {
    TempDir dir;
    const std::string path = (dir.path() / "c_Log.txt").string();
    constexpr int kThreads = 8;
    constexpr int kLinesEach = 40;
    constexpr uint64_t kLimit = 8192;
    std::vector<Logger> loggers;
    for (int t = 0; t < kThreads; ++t) {
        loggers.push_back(new_logger_env_only(path));
        loggers.back().maxBytes = kLimit;
    }
    // Loggers made by separate calls for the same path share one lock object, and another path
    // gets a different one. The shared lock is what serialises rotation between them.
    EXPECT_EQ(loggers[0].lock, loggers[1].lock);
    EXPECT_NE(loggers[0].lock, new_logger_env_only(path + "x").lock);

    // Lines are 64 bytes (128 per file): 320 of them fill log, .1 and .2 without
    // overflowing the two backups.
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLinesEach; ++i)
                log_info(loggers[t], fmt::format("t{:02}-l{:04}-{}", t, i, std::string(16, 'p')));
        });
    }
    for (auto& th : threads)
        th.join();
    const std::string console = testing::internal::GetCapturedStdout();

    const std::regex line_re(R"(\[[^\]]+\] \[INFO\] c - t(\d\d)-l(\d{4})-p{16})");
    std::set<std::pair<int, int>> seen;
    std::vector<int> last(kThreads, -1);
    size_t total_lines = 0;
    // Files are read from oldest to newest, so each thread's line numbers must only increase
    // across them.
    for (const std::string suffix : {".2", ".1", ""}) {
        const std::string content = read_file(path + suffix);
        ASSERT_FALSE(content.empty()) << suffix;
        // No file may be larger than the limit.
        EXPECT_LE(content.size(), kLimit) << suffix;
        std::istringstream in(content);
        std::string line;
        while (std::getline(in, line)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
            const int t = std::stoi(m[1]);
            const int i = std::stoi(m[2]);
            // A duplicate (thread, line) pair fails here, and the total checked below catches lost
            // lines. The console count shows every line was also echoed.
            EXPECT_TRUE(seen.emplace(t, i).second) << line;
            EXPECT_GT(i, last[t]) << line;
            last[t] = i;
            ++total_lines;
        }
    }
    EXPECT_EQ(total_lines, static_cast<size_t>(kThreads * kLinesEach));
    EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), kThreads * kLinesEach);
}

// --- size limit sources ---

struct LimitCase {
    const char* name;
    std::optional<std::string> env;     // maxLogSizeMB in the environment
    // Config file text, or no file when empty.
    std::optional<std::string> config;  // configuration file text (nothing: no file)
    uint64_t max_bytes;
    // Set for the rows where the config file cannot be parsed.
    bool reports_config_error = false;
};

TEST(LoggerLimit, EnvironmentThenConfigurationFile) {
    constexpr uint64_t kTen = 10 * kMb;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // A set, non-empty maxLogSizeMB decides alone. Surrounding spaces and a leading plus are
    // accepted, and 0 turns rotation off. Any other bad value gives 10 MB without reading the
    // file, while an empty value falls through to the file. The file accepts a positive integer or
    // text holding one; 0, fractions, whole floats such as 20.0, negatives, booleans and null give
    // 10 MB. The megabyte count times 1048576 stops at the uint64 maximum: 17592186044415 ×
    // 1048576 fits, while 17592186044416 × 1048576 is 2^64. A missing file is silent.
    const LimitCase cases[] = {
        {"nothing set", std::nullopt, std::nullopt, kTen},
        {"env with spaces", " 25 ", std::nullopt, 25 * kMb},
        {"env with plus", "+25", std::nullopt, 25 * kMb},
        {"env 0 switches rotation off", "0", R"({"maxLogSizeMB":25})", 0},
        {"env negative", "-1", std::nullopt, kTen},
        {"env not a number", "abc", R"({"maxLogSizeMB":25})", kTen},
        {"env spaces only", "   ", R"({"maxLogSizeMB":25})", kTen},
        {"env lone plus", "+", std::nullopt, kTen},
        {"env overflows", "18446744073709551616", std::nullopt, kTen},
        {"env decides alone", "5", R"({"maxLogSizeMB":25})", 5 * kMb},
        {"empty env falls through", "", R"({"maxLogSizeMB":25})", 25 * kMb},
        {"env just below saturation", "17592186044415", std::nullopt, 17592186044415ull * kMb},
        {"env saturates", "17592186044416", std::nullopt, kMax},
        {"config number", std::nullopt, R"({"maxLogSizeMB":25})", 25 * kMb},
        {"config text", std::nullopt, R"({"maxLogSizeMB":" 25"})", 25 * kMb},
        {"config number 0", std::nullopt, R"({"maxLogSizeMB":0})", kTen},
        {"config text 0", std::nullopt, R"({"maxLogSizeMB":"0"})", kTen},
        {"config fraction", std::nullopt, R"({"maxLogSizeMB":25.5})", kTen},
        {"config whole float", std::nullopt, R"({"maxLogSizeMB":20.0})", kTen},
        {"config negative", std::nullopt, R"({"maxLogSizeMB":-5})", kTen},
        {"config boolean", std::nullopt, R"({"maxLogSizeMB":true})", kTen},
        {"config null", std::nullopt, R"({"maxLogSizeMB":null})", kTen},
        {"config saturates", std::nullopt, R"({"maxLogSizeMB":17592186044416})", kMax},
        {"config key missing", std::nullopt, R"({"other":25})", kTen},
        {"config not an object", std::nullopt, "[25]", kTen},
        {"config not JSON", std::nullopt, "{oops", kTen, true},
        {"config not UTF-8", std::nullopt, "{\"a\":\"\xff\"}", kTen, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        EnvGuard env;
        if (c.env) {
            env.set("maxLogSizeMB", *c.env);
        } else {
            env.unset("maxLogSizeMB");
        }
        const std::string config_path = (dir.path() / "config.json").string();
        if (c.config) dir.write_file("config.json", *c.config);
        testing::internal::CaptureStdout();
        const Logger logger =
            new_logger_from_config_file((dir.path() / "l_Log.txt").string(), config_path);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(logger.maxBytes, c.max_bytes);
        // The number of backups is two in every case.
        EXPECT_EQ(logger.backups, 2u);
        if (c.reports_config_error) {
            // Unparseable or non-UTF-8 config text is reported on standard output, and the default
            // limit applies.
            EXPECT_EQ(out.rfind("Error reading config file: ", 0), 0u) << out;
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

TEST(LoggerLimit, UnreadableConfigFileIsReportedOnStandardOutput) {
    TempDir dir;
    EnvGuard env;
    env.unset("maxLogSizeMB");
    fs::create_directories(dir.path() / "config.json");  // a folder cannot be read as text
    testing::internal::CaptureStdout();
    const Logger logger = new_logger_from_config_file((dir.path() / "l_Log.txt").string(),
                                                      (dir.path() / "config.json").string());
    const std::string out = testing::internal::GetCapturedStdout();
    // A config path that cannot be read still leaves the default 10 MB limit.
    EXPECT_EQ(logger.maxBytes, 10 * kMb);
    EXPECT_EQ(out.rfind("Error reading config file: ", 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
}

TEST(LoggerLimit, EnvOnlyLoggerIgnoresConfigFiles) {
    EnvGuard env;
    env.unset("maxLogSizeMB");
    // new_logger_env_only takes only the environment variable, or 10 MB when it is unset.
    EXPECT_EQ(new_logger_env_only("/tmp/none/e_Log.txt").maxBytes, 10 * kMb);
    env.set("maxLogSizeMB", "3");
    EXPECT_EQ(new_logger_env_only("/tmp/none/e_Log.txt").maxBytes, 3 * kMb);
}

TEST(LoggerModule, NameFromTheFileStem) {
    // The module is the file name without its last extension, with one trailing "_Log" removed
    // (case-sensitive), so "_Log.txt" gives an empty module. An empty path, a root, "..", or a
    // name that is not valid UTF-8 gives "Vornu".
    const std::pair<std::string, std::string> cases[] = {
        {"/data/logs/Vornu_Node_Log.txt", "Vornu_Node"},
        {"/data/logs/job_Log_Log.txt", "job_Log"},
        {"worker.txt", "worker"},
        {"/data/logs/archive.tar.gz", "archive.tar"},
        {"/data/logs/noext_Log", "noext"},
        {"/data/logs/.hidden", ".hidden"},
        {"/data/logs/lower_log.txt", "lower_log"},
        {"/data/logs/_Log.txt", ""},
        {"", "Vornu"},
        {"/", "Vornu"},
        {"/data/..", "Vornu"},
        {"/data/bad\xff_Log.txt", "Vornu"},
    };
    for (const auto& [path, module] : cases)
        EXPECT_EQ(new_logger_env_only(path).module, module) << path;
}

}  // namespace
}  // namespace vornu
