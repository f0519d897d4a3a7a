// The plugin package installer: progress lines, skip rules and first-failure
// stop against a stand-in pnpm, and one real install from the npm registry.
#include "core/install_plugin_deps_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/process/ignore_sigpipe.h"
#include "tests/support/env_guard.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;

// Keeps the lines that do not contain part, in their original order. The tests use it to drop
// "Version mismatch" warnings when comparing the remaining log lines.
std::vector<std::string> without(const std::vector<std::string>& lines, const std::string& part) {
    std::vector<std::string> kept;
    for (const std::string& line : lines)
        if (line.find(part) == std::string::npos) kept.push_back(line);
    return kept;
}

// An application root whose runtime/pnpm is the stand-in, and a target folder.
class FakePnpmInstall : public ::testing::Test {
  protected:
    // NODE_ENV is unset because "development" switches lookup to build/runtime/pnpm, as
    // DevelopmentUsesTheBuildRuntimeOnly shows. The fixture script is installed where
    // install_plugin_deps looks under root().
    void SetUp() override {
        ignore_sigpipe();
        env.unset("NODE_ENV");
        install_fake_pnpm(root() / "runtime" / "pnpm");
    }
    // The app root and the plugin folder are sibling directories of one temp dir, so the install
    // itself has to create the plugin folder.
    fs::path root() const { return dir.path() / "app"; }
    fs::path folder() const { return dir.path() / "plugins"; }
    // Copies the fixture script into place and gives the owner read, write and execute so it can
    // be spawned. Overwriting lets a test install it again at another path.
    void install_fake_pnpm(const fs::path& where) const {
        fs::create_directories(where.parent_path());
        fs::copy_file(fs::path(VORNU_SOURCE_DIR) / "tests/fixtures/fake-pnpm.js", where,
                      fs::copy_options::overwrite_existing);
        fs::permissions(where, fs::perms::owner_all);
    }
    // Writes the spec into app/runtime/fail.txt. StopsAtTheFirstFailure shows a pnpm run for that
    // spec then exiting with code 1.
    void fail_on(const std::string& text) const {
        dir.write_file("app/runtime/fail.txt", text + "\n");
    }
    Status install(const std::vector<std::string>& packages) {
        return install_plugin_deps(root(), folder(), packages, log.logger());
    }
    // Reads the calls.jsonl file that the fixture writes under root/runtime, parsing each
    // newline-terminated line as one Json call record. If the file is missing, there were no runs.
    // runtime selects another directory, such as "build/runtime".
    std::vector<Json> calls(const char* runtime = "runtime") const {
        std::vector<Json> out;
        const fs::path file = root() / runtime / "calls.jsonl";
        if (!fs::exists(file)) return out;
        std::string text = test::read_file(file);
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            out.push_back(Json::parse(text.substr(start, end - start)));
            start = end + 1;
        }
        return out;
    }
    std::string prefix() const { return PLUGIN_DEPS_LOG_PREFIX; }

    // env restores the environment after each test, dir owns the temporary tree, and log collects
    // lines in the form "LEVEL message".
    test::EnvGuard env;
    test::TempDir dir;
    test::LogCapture log;
};

// Packages are numbered [i/n] over the whole list. Each versioned spec that is not yet present
// first logs a mismatch warning with installed=undefined. The bare name logs "bare@" with an empty
// version and no warning, because no version is required.
TEST_F(FakePnpmInstall, FreshFolderInstallsEachPackageWithNumberedLines) {
    ASSERT_TRUE(install({"left@1.0.0", "@scope/mid@2.0.0-beta.1", "bare"}).ok());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "WARN [Plugin deps] Version mismatch - left: installed=undefined, "
                               "required=1.0.0",
                               "INFO [Plugin deps] [1/3] Successfully installed left@1.0.0",
                               "WARN [Plugin deps] Version mismatch - @scope/mid: "
                               "installed=undefined, required=2.0.0-beta.1",
                               "INFO [Plugin deps] [2/3] Successfully installed "
                               "@scope/mid@2.0.0-beta.1",
                               "INFO [Plugin deps] [3/3] Successfully installed bare@",
                               "INFO [Plugin deps] Installed 3 packages (0 already present)",
                           }));
    // pnpm gets the unchanged text, the folder twice, and strict corepack off.
    const auto runs = calls();
    // One pnpm run per package, in list order.
    ASSERT_EQ(runs.size(), 3u);
    // The spec reaches pnpm unchanged, the folder appears as --dir and as the working directory,
    // and the fixture records corepackStrict as "0".
    EXPECT_EQ(runs[1]["args"],
              Json::array({"add", "@scope/mid@2.0.0-beta.1", "--dir", folder().string()}));
    EXPECT_EQ(runs[1]["cwd"], folder().string());
    EXPECT_EQ(runs[1]["corepackStrict"], "0");
    EXPECT_TRUE(fs::exists(folder() / "node_modules/@scope/mid/package.json"));
}

// The second call checks a and b as present and runs pnpm only for c. Its line keeps c's position
// in the full list, [3/3], and the summary uses the singular "package" for a count of 1.
TEST_F(FakePnpmInstall, PresentPackagesAreSkippedAndCountedInTheSummary) {
    ASSERT_TRUE(install({"a@1.0.0", "b"}).ok());
    const size_t first_lines = log.lines().size();
    ASSERT_TRUE(install({"a@1.0.0", "b", "c@3.1.4"}).ok());
    const auto all = log.lines();
    const auto lines = std::vector<std::string>(all.begin() + first_lines, all.end());
    EXPECT_EQ(without(lines, "Version mismatch"),
              (std::vector<std::string>{
                  "INFO [Plugin deps] [3/3] Successfully installed c@3.1.4",
                  "INFO [Plugin deps] Installed 1 package (2 already present)",
              }));
    // Two runs from the first install plus one for c.
    EXPECT_EQ(calls().size(), 3u);

    // Everything present: no pnpm run and no summary line.
    const size_t before = log.lines().size();
    // A bare "a" counts as present because no version is required, so nothing runs and nothing is
    // logged.
    ASSERT_TRUE(install({"c@3.1.4", "a"}).ok());
    EXPECT_EQ(log.lines().size(), before);
    EXPECT_EQ(calls().size(), 3u);
}

// The first package installs, the second fails, and the loop returns at once. pnpm's output is
// relayed as a "pnpm:" WARN line, followed by the failure and the full command with the pnpm path
// in quotes.
TEST_F(FakePnpmInstall, StopsAtTheFirstFailure) {
    fail_on("broken@1.0.0");
    Status result = install({"first@1.0.0", "broken@1.0.0", "third@1.0.0"});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Failed to install broken@1.0.0 (exit code: 1)");
    EXPECT_EQ(calls().size(), 2u) << "the third package is not tried";
    EXPECT_TRUE(fs::exists(folder() / "node_modules/first/package.json"));
    const auto lines = without(log.lines(), "Version mismatch");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "INFO [Plugin deps] [1/3] Successfully installed first@1.0.0",
                         "WARN [Plugin deps] pnpm: ERR_PNPM_FETCH_404  broken@1.0.0 not found",
                         "ERROR [Plugin deps] Failed to install broken@1.0.0 (exit code: 1)",
                         "ERROR [Plugin deps] Command: \"" + (root() / "runtime/pnpm").string() +
                             "\" add broken@1.0.0 --dir " + folder().string(),
                     }));
}

// Even with no packages the folder gets a package.json, with private true and empty dependencies,
// and a node_modules directory, without running pnpm or logging.
TEST_F(FakePnpmInstall, EmptyListPreparesTheFolderOnly) {
    ASSERT_TRUE(install({}).ok());
    EXPECT_EQ(test::read_file(folder() / "package.json"),
              "{\n  \"private\": true,\n  \"dependencies\": {}\n}\n");
    EXPECT_TRUE(fs::is_directory(folder() / "node_modules"));
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(calls().empty());
}

// An existing package.json is not rewritten. Here x is declared and installed at 1.2.3, so no run
// happens.
TEST_F(FakePnpmInstall, ExistingPackageJsonIsKept) {
    dir.write_file("plugins/package.json", R"({"name":"mine","dependencies":{"x":"1.2.3"}})");
    dir.write_file("plugins/node_modules/x/package.json", R"({"version":"1.2.3"})");
    ASSERT_TRUE(install({"x@1.2.3"}).ok());
    EXPECT_EQ(test::read_file(folder() / "package.json"),
              R"({"name":"mine","dependencies":{"x":"1.2.3"}})");
    EXPECT_TRUE(calls().empty());
}

// The folder is still prepared (package.json exists) before the missing pnpm is reported. The
// logged line is just kBundledPnpmMissing, without the "[Plugin deps]" prefix.
TEST_F(FakePnpmInstall, MissingPnpmFailsEvenForAnEmptyList) {
    fs::remove(root() / "runtime" / "pnpm");
    Status result = install({});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kBundledPnpmMissing);
    EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("ERROR ") + kBundledPnpmMissing});
    EXPECT_TRUE(fs::exists(folder() / "package.json"));
}

// With NODE_ENV set to development, only root/build/runtime/pnpm is tried. The existing
// runtime/pnpm is not used as a fallback.
TEST_F(FakePnpmInstall, DevelopmentUsesTheBuildRuntimeOnly) {
    env.set("NODE_ENV", "development");
    Status missing = install({"a@1.0.0"});
    ASSERT_FALSE(missing.ok()) << "runtime/pnpm exists, build/runtime/pnpm does not";
    EXPECT_EQ(missing.error(), kBundledPnpmMissing);

    // After the build copy exists, the single run is recorded under build/runtime and none under
    // runtime.
    install_fake_pnpm(root() / "build" / "runtime" / "pnpm");
    ASSERT_TRUE(install({"a@1.0.0"}).ok());
    EXPECT_EQ(calls("build/runtime").size(), 1u);
    EXPECT_TRUE(calls().empty());

    // Only exactly "development" selects it.
    env.set("NODE_ENV", "Development");
    // The comparison is case-sensitive, so "Development" falls back to the normal runtime path.
    EXPECT_EQ(bundled_pnpm_path(root()), root() / "runtime" / "pnpm");
}

// Without the execute bit the spawn fails, and the result carries the system's error text alone,
// while the log adds the spawn context.
TEST_F(FakePnpmInstall, PnpmThatCannotStartIsReported) {
    fs::permissions(root() / "runtime" / "pnpm", fs::perms::owner_read | fs::perms::owner_write);
    Status result = install({"a@1.0.0"});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Permission denied");
    EXPECT_EQ(without(log.lines(), "Version mismatch"),
              std::vector<std::string>{
                  "ERROR [Plugin deps] Failed to spawn pnpm process: Permission denied"});
}

// The target lies under a regular file, so creating the folder fails with the system's "Not a
// directory" text.
TEST_F(FakePnpmInstall, FolderThatCannotBeCreatedIsTheSystemsError) {
    dir.write_file("file", "x");
    Status result =
        install_plugin_deps(root(), dir.path() / "file" / "plugins", {"a"}, log.logger());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Not a directory");
}

// The two threads install into the same folder at once. Both succeeding with four runs in total
// shows that installs into one folder are serialized rather than interleaved.
TEST_F(FakePnpmInstall, InstallsIntoOneFolderTakeTurns) {
    // The stand-in fails when it finds another run in progress in its folder.
    dir.write_file("app/runtime/slow.txt", "1");
    Status first, second;
    std::thread a([&] { first = install({"a1@1.0.0", "a2@1.0.0"}); });
    std::thread b([&] { second = install({"b1@1.0.0", "b2@1.0.0"}); });
    a.join();
    b.join();
    EXPECT_TRUE(first.ok()) << first.error();
    EXPECT_TRUE(second.ok()) << second.error();
    EXPECT_EQ(calls().size(), 4u);
}

TEST_F(FakePnpmInstall, RuntimeSelfTestInstallsAndChecksThreeRounds) {
    env.set("pluginsDir", folder().string());
    RuntimePaths paths;
    paths.appRootDir = root();
    EXPECT_FALSE(ensure_runtime_plugin_packages(paths, log.logger()));
    std::vector<std::string> installed;
    for (const Json& call : calls())
        installed.push_back(call["args"][1]);
    EXPECT_EQ(installed, (std::vector<std::string>{"dotenv@17.2.2", "@next/env", "dotenv@17.2.3",
                                                   "@next/env@15.5.3"}));
    auto next = read_json_file(folder() / "node_modules/@next/env/package.json");
    ASSERT_TRUE(next.ok());
    EXPECT_EQ((*next)["version"], "15.5.3");
}

TEST_F(FakePnpmInstall, RuntimeSelfTestStopsAtAnInstallError) {
    env.set("pluginsDir", folder().string());
    fail_on("@next/env@15.5.3");
    RuntimePaths paths;
    paths.appRootDir = root();
    // True signals failure. The failing fourth install ends the self-test, the last line carries
    // no "[Plugin deps]" prefix, and the third round never starts.
    EXPECT_TRUE(ensure_runtime_plugin_packages(paths, log.logger()));
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "ERROR Failed to install @next/env@15.5.3 (exit code: 1)");
    EXPECT_EQ(calls().size(), 4u) << "the third round is skipped";
}

// The split is at the last '@' unless that '@' begins the text. So "@next/env" stays whole, "@" is
// a name with no version, and "x@" gives x with an empty version.
TEST(SplitDependencySpec, SplitsAtTheLastAt) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"dotenv@17.2.3", "dotenv", "17.2.3"},
        {"dotenv", "dotenv", ""},
        {"@next/env", "@next/env", ""},
        {"@next/env@15.5.3", "@next/env", "15.5.3"},
        {"x@^1.2.3", "x", "^1.2.3"},
        {"x@", "x", ""},
        {"@", "@", ""},
    };
    for (const auto& [text, name, version] : cases) {
        EXPECT_EQ(split_dependency_spec(text), std::make_pair(name, version)) << text;
    }
}

// Exact means three dot-separated numbers with an optional "-" or "+" suffix. Ranges, "x"
// wildcards, a "v" prefix, two-part versions, trailing spaces and the empty string are rejected.
TEST(ExactVersion, ThreeNumbersWithOptionalSuffix) {
    for (const char* exact : {"1.2.3", "17.2.3", "1.0.0-beta.1", "1.0.0+build-5", "0.0.0"})
        EXPECT_TRUE(is_exact_version(exact)) << exact;
    for (const char* range : {"", "^1.2.3", "~1.2.3", "1.2", "latest", "1.2.3 ", "v1.2.3", "1.2.x"})
        EXPECT_FALSE(is_exact_version(range)) << range;
}

// Writes package.json and node_modules/<name>/package.json under one temp root, which serves as
// the plugin folder for inspect_plugin_package.
class InspectPluginPackage : public ::testing::Test {
  protected:
    void declare(const std::string& deps) {
        dir.write_file("package.json", R"({"dependencies":)" + deps + "}");
    }
    void installed(const std::string& name, const std::string& manifest) {
        dir.write_file("node_modules/" + name + "/package.json", manifest);
    }
    Result<PackageInstallCheck> inspect(const std::string& name, const std::string& wanted) {
        return inspect_plugin_package(dir.path(), name, wanted);
    }
    test::TempDir dir;
};

// The declared text is checked first: it must contain the wanted text. The installed manifest is
// compared only when the wanted text is an exact version. So "17.2" is accepted on containment
// alone, "17.2.2" fails quoting the declaration as installed, and "2.0.0" inside "^2.0.0" fails
// against the installed 2.9.0. An undeclared name or a non-string declaration with no wanted
// version gives false and no message.
TEST_F(InspectPluginPackage, DecidesFromDeclarationAndInstalledManifest) {
    declare(
        R"({"dotenv":"^17.2.3","@next/env":"15.5.3","ranged":"^2.0.0","gone":"1.0.0","num":5})");
    installed("dotenv", R"({"version":"17.2.3"})");
    installed("@next/env", R"({"version":"15.5.3"})");
    installed("ranged", R"({"version":"2.9.0"})");
    struct Case {
        const char* name;
        const char* wanted;
        bool installed;
        std::optional<std::string> message;
    };
    const fs::path root = dir.path();
    const std::vector<Case> cases = {
        {"dotenv", "17.2.3", true, std::nullopt},
        {"dotenv", "", true, std::nullopt},
        // "^17.2.3" contains "17.2" but the installed version differs from it.
        {"dotenv", "17.2", true, std::nullopt},
        {"dotenv", "17.2.2", false,
         "Version mismatch - dotenv: installed=^17.2.3, required=17.2.2"},
        {"@next/env", "15.5.3", true, std::nullopt},
        {"ranged", "^2.0.0", true, std::nullopt},
        {"ranged", "2.0.0", false,
         "Installed package version mismatch - ranged: installed=2.9.0, required=2.0.0"},
        {"gone", "1.0.0", false,
         "Installed package not found: " + (root / "node_modules/gone/package.json").string()},
        {"absent", "", false, std::nullopt},
        {"absent", "1.0.0", false,
         "Version mismatch - absent: installed=undefined, required=1.0.0"},
        {"num", "", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "@" + c.wanted);
        auto check = inspect(c.name, c.wanted);
        ASSERT_TRUE(check.ok()) << check.error();
        EXPECT_EQ(check->installed, c.installed);
        EXPECT_EQ(check->message, c.message);
    }
}

// Containment is plain substring matching, so "17.2.30" contains "17.2.3". Because "17.2.3" is
// exact, the installed 17.2.30 is then compared and rejected.
TEST_F(InspectPluginPackage, DeclaredRangeContainingTheWantedTextCounts) {
    declare(R"({"dotenv":"17.2.30"})");
    installed("dotenv", R"({"version":"17.2.30"})");
    auto check = inspect("dotenv", "17.2.3");
    ASSERT_TRUE(check.ok());
    // Declared 17.2.30 contains 17.2.3, but the exact installed version differs.
    EXPECT_FALSE(check->installed);
    EXPECT_EQ(check->message,
              "Installed package version mismatch - dotenv: installed=17.2.30, required=17.2.3");
}

// A missing package.json is a normal result with a message, while invalid JSON, trailing JSON or a
// manifest that is not UTF-8 makes the result an error.
TEST_F(InspectPluginPackage, UnreadableFilesAreErrors) {
    auto missing = inspect("x", "");
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(missing->message,
              "package.json not found: " + (dir.path() / "package.json").string());

    dir.write_file("package.json", "{ not json");
    EXPECT_FALSE(inspect("x", "").ok());
    dir.write_file("package.json", "{} {}");
    EXPECT_FALSE(inspect("x", "").ok()) << "exactly one JSON value";

    declare(R"({"x":"1.0.0"})");
    installed("x", "\xff\xfe");
    auto bad_manifest = inspect("x", "1.0.0");
    ASSERT_FALSE(bad_manifest.ok());
    EXPECT_EQ(bad_manifest.error(), "stream did not contain valid UTF-8");

    test::LogCapture log;
    // The bool wrapper turns that error into false plus one ERROR line.
    EXPECT_FALSE(check_plugin_package_installed("x", "1.0.0", dir.path(), log.logger()));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ERROR [Plugin deps] Failed to inspect package "
                                                    "installation: stream did not contain valid "
                                                    "UTF-8"});
}

// Reaches the npm registry through the pnpm shipped in the staged tree.
TEST(RealPnpmInstall, SlowInstallsOnceThenSkips) {
    ignore_sigpipe();
    test::EnvGuard env;
    env.unset("NODE_ENV");
    test::TempDir dir;
    test::LogCapture log;
    const fs::path folder = dir.path() / "plugins";
    Status first = install_plugin_deps(VORNU_APP_DIR, folder, {"is-number@7.0.0"}, log.logger());
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(log.count("INFO [Plugin deps] [1/1] Successfully installed is-number@7.0.0"), 1u);
    EXPECT_EQ(log.count("INFO [Plugin deps] Installed 1 package (0 already present)"), 1u);
    auto manifest = read_json_file(folder / "node_modules/is-number/package.json");
    ASSERT_TRUE(manifest.ok()) << manifest.error();
    EXPECT_EQ((*manifest)["version"], "7.0.0");

    const size_t lines = log.lines().size();
    ASSERT_TRUE(install_plugin_deps(VORNU_APP_DIR, folder, {"is-number@7.0.0"}, log.logger()).ok());
    EXPECT_EQ(log.lines().size(), lines) << "already present: no pnpm run, no summary";
}

TEST(RealPnpmInstall, SlowRuntimeSelfTestPasses) {
    ignore_sigpipe();
    test::EnvGuard env;
    env.unset("NODE_ENV");
    test::TempDir dir;
    test::LogCapture log;
    env.set("pluginsDir", dir.str());
    RuntimePaths paths;
    paths.appRootDir = VORNU_APP_DIR;
    EXPECT_FALSE(ensure_runtime_plugin_packages(paths, log.logger()));
    auto dotenv = read_json_file(dir.path() / "node_modules/dotenv/package.json");
    ASSERT_TRUE(dotenv.ok()) << dotenv.error();
    EXPECT_EQ((*dotenv)["version"], "17.2.3");
    auto next = read_json_file(dir.path() / "node_modules/@next/env/package.json");
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ((*next)["version"], "15.5.3");
}

}  // namespace
}  // namespace vornu
