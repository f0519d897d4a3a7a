/*
 * Tests load_config_file and save_config_atomically. load_config_file builds a record from a
 * kind's defaults, the saved JSON file and the environment, then saves the merged object back.
 * save_config_atomically replaces a file through a temporary file. The Toy kind supplies defaults,
 * a writer, a reader, the saved key order and one unsaved key. It also supplies a hook that turns
 * a digit-only count text into a number, and a hook on the returned record that never reaches the
 * file. Saved keys come first in kind order and other keys follow in file order. A failed read or
 * parse leaves the disk untouched.
 */
#include "core/config/load_config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/env_guard.h"
#include "tests/support/temp_dir.h"

namespace vornu {
namespace {

namespace fs = std::filesystem;
using test::EnvGuard;
using test::read_file;
using test::TempDir;

// A small configuration kind: `name` and `count` required, `note` written only
// when set, `pid` derived at run time.
struct Toy {
    std::string name;
    uint64_t count = 0;
    // Empty counts as unset: write_toy leaves it out of the JSON.
    std::string note;
};

// name and count are always written and note only when non-empty, so the defaults file holds two
// keys.
Json write_toy(const Toy& toy) {
    Json out = Json::object();
    out["name"] = toy.name;
    out["count"] = toy.count;
    if (!toy.note.empty()) out["note"] = toy.note;
    return out;
}

// Requires a string name and an unsigned count, returning the first failing check's message; note
// is read only when present.
Result<Toy> read_toy(const Json& value) {
    Toy toy;
    if (!value.contains("name") || !value["name"].is_string()) return make_error("bad name");
    if (!value.contains("count") || !value["count"].is_number_unsigned())
        return make_error("bad count");
    toy.name = value["name"].get<std::string>();
    toy.count = value["count"].get<uint64_t>();
    if (value.contains("note")) toy.note = value["note"].get<std::string>();
    return toy;
}

// In order: default record, writer, reader, saved keys, unsaved keys, a normaliser on the merged
// JSON, and a hook on the read record.
ConfigKind<Toy> toy_kind() {
    return ConfigKind<Toy>{
        Toy{"default", 3, ""},
        write_toy,
        read_toy,
        {"name", "count", "note"},
        {"pid"},
        [](Json& merged) {
            // Only a non-empty all-digit string is converted, so "7" becomes 7, while "abc" stays
            // text and read_toy rejects it with bad count.
            auto it = merged.find("count");
            if (it != merged.end() && it->is_string() && !it->get<std::string>().empty() &&
                it->get<std::string>().find_first_not_of("0123456789") == std::string::npos)
                *it = std::stoull(it->get<std::string>());
        },
        [](Toy& toy) { toy.name += "!"; },
    };
}

// The environment holds none of the toy's keys unless a test sets them.
class LoadConfigFileTest : public ::testing::Test {
  protected:
    LoadConfigFileTest() {
        for (const char* key : {"name", "count", "note", "pid", "extra1", "extra2"})
            env.unset(key);
    }

    // Every test works on configs/toy.json under a fresh temporary folder, where the configs
    // folder does not exist until a load or write creates it.
    std::string config_path() const { return (tmp.path() / "configs" / "toy.json").string(); }
    void write_config(const std::string& text) const { tmp.write_file("configs/toy.json", text); }
    std::string saved() const { return read_file(config_path()); }

    // Lists the configs folder, to show no temporary file is left beside toy.json.
    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(tmp.path() / "configs"))
            names.push_back(entry.path().filename().string());
        return names;
    }

    Result<LoadedConfig<Toy>> load() const { return load_config_file(config_path(), toy_kind()); }

    TempDir tmp;
    EnvGuard env;
};

TEST_F(LoadConfigFileTest, FirstLoadCreatesTheFolderAndWritesTheDefaults) {
    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->record.name, "default!");
    EXPECT_EQ(loaded->record.count, 3u);
    // Written with two-space indent and no trailing newline; the "!" added by the record hook is
    // not saved.
    EXPECT_EQ(saved(), "{\n  \"name\": \"default\",\n  \"count\": 3\n}");
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"toy.json"});
}

TEST_F(LoadConfigFileTest, FileValuesReplaceDefaultsAndExtraKeysFollowInFileOrder) {
    // extra2 precedes extra1 in the file and keeps that order after the kind's own keys.
    write_config(R"({"extra2": [1, {}], "count": 9, "name": "mine", "extra1": "x"})");
    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->record.name, "mine!");
    EXPECT_EQ(loaded->record.count, 9u);
    EXPECT_EQ(saved(),
              "{\n  \"name\": \"mine\",\n  \"count\": 9,\n  \"extra2\": [\n    1,\n    {}\n  ],\n"
              "  \"extra1\": \"x\"\n}");
    EXPECT_EQ(loaded->merged.dump(), R"({"name":"mine","count":9,"extra2":[1,{}],"extra1":"x"})");
}

TEST_F(LoadConfigFileTest, JsonThatIsNotAnObjectIsReplacedByTheDefaults) {
    // Valid JSON of another type is treated like a missing file and replaced by the defaults.
    for (const char* text : {"[]", "42", "\"text\"", "null"}) {
        write_config(text);
        auto loaded = load();
        ASSERT_TRUE(loaded) << text << ": " << loaded.error();
        EXPECT_EQ(saved(), "{\n  \"name\": \"default\",\n  \"count\": 3\n}") << text;
    }
}

TEST_F(LoadConfigFileTest, UnreadableFileFailsTheLoadAndStaysUntouched) {
    // Each failure names the parse position or the UTF-8 problem, and the file keeps its exact
    // text.
    const std::pair<std::string, std::string> cases[] = {
        {"", "parse error at line 1, column 1"},
        {"{\"name\": \"x\",}", "parse error at line 1, column 14"},
        {"{\"name\": \"x\"}\n{}", "parse error at line 2, column 1"},
        {"{\"name\": \"caf\xe9\"}", "Config file is not valid UTF-8"},
    };
    for (const auto& [text, error] : cases) {
        write_config(text);
        auto loaded = load();
        ASSERT_FALSE(loaded) << text;
        EXPECT_NE(loaded.error().find(error), std::string::npos) << loaded.error();
        EXPECT_EQ(saved(), text);
        EXPECT_EQ(folder_entries(), std::vector<std::string>{"toy.json"});
    }
}

TEST_F(LoadConfigFileTest, SingleBackslashesPrintAHintAndLoadingGoesOn) {
    const std::string hint =
        "It seems the config is using backslashes and not double backslashes.\n"
        "Make sure to use double backslashes in paths or the config may be invalid\n";
    struct Case {
        // The hint appears when the text has a backslash but no double backslash. The escaped
        // quotes in the first case trigger it, while the same escape beside C:\\Media does not.
        // Only C:\Media, whose \M is no JSON escape, fails to load.
        std::string text;
        bool hinted;
        bool loads;
    } cases[] = {
        {R"({"name": "say \"hi\""})", true, true},
        {R"({"name": "C:\Media"})", true, false},
        {R"({"name": "C:\\Media", "extra1": "\"q\""})", false, true},
        {R"({"name": "plain"})", false, true},
    };
    for (const auto& c : cases) {
        write_config(c.text);
        testing::internal::CaptureStderr();
        auto loaded = load();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.hinted ? hint : "") << c.text;
        EXPECT_EQ(loaded.ok(), c.loads) << c.text;
    }
}

TEST_F(LoadConfigFileTest, EnvironmentOverridesAnyKeyAndPersists) {
    write_config(R"({"name": "file", "extra1": "from file"})");
    env.set("count", "7");  // normalised from text to a number
    env.set("extra1", "from env");
    env.set("note", "appended");  // in neither defaults nor file
    env.set("name", "");          // empty: no effect
    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->record.count, 7u);
    EXPECT_EQ(loaded->record.note, "appended");
    EXPECT_EQ(saved(),
              "{\n  \"name\": \"file\",\n  \"count\": 7,\n  \"extra1\": \"from env\",\n"
              "  \"note\": \"appended\"\n}");

    // With the variables gone, the values they wrote earlier are read back from the saved file.
    env.unset("count");
    env.unset("extra1");
    env.unset("note");
    auto again = load();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->record.count, 7u);
    EXPECT_EQ(again->merged["extra1"], "from env");
}

TEST_F(LoadConfigFileTest, UnsavedKeysAreNeverReadNorWritten) {
    write_config(R"({"pid": 42, "name": "n"})");
    env.set("pid", "43");
    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error();
    // pid from the file and from the environment is dropped alike and never written.
    EXPECT_FALSE(loaded->merged.contains("pid"));
    EXPECT_EQ(saved().find("pid"), std::string::npos);
}

TEST_F(LoadConfigFileTest, AValueThatDoesNotReadIsNeverSaved) {
    // First start: nothing may be written at all.
    env.set("count", "abc");
    // read_toy rejects the value before anything is written, so no file appears.
    auto first = load();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "bad count");
    EXPECT_FALSE(fs::exists(config_path()));

    // Later start: the good file stays as it was.
    const std::string good = R"({"name": "kept", "count": 1})";
    write_config(good);
    // The environment's "abc" still overrides the file's 1, so the load fails again and the file
    // stays as it was.
    auto later = load();
    ASSERT_FALSE(later);
    EXPECT_EQ(saved(), good);
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"toy.json"});
}

TEST_F(LoadConfigFileTest, AFileWhereTheFolderShouldBeFailsTheLoad) {
    // A plain file named configs blocks creating the folder; the error is the system's message and
    // the file is kept.
    tmp.write_file("configs", "not a folder");
    auto loaded = load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "Not a directory");
    EXPECT_EQ(read_file(tmp.path() / "configs"), "not a folder");
}

TEST(SaveConfigAtomically, PathsWithoutParentOrNameAreRefused) {
    // A path with no parent folder, or whose last part is empty, a dot-dot or invalid UTF-8, is
    // refused with one of two messages.
    const std::pair<std::string, std::string> cases[] = {
        {"toy.json", "Config path has no parent directory"},
        {"/", "Config path has no parent directory"},
        {"", "Config path has no parent directory"},
        {"/tmp/", "Config path has no file name"},
        {"/tmp/..", "Config path has no file name"},
        {"/tmp/\xff.json", "Config path has no file name"},
    };
    for (const auto& [path, error] : cases) {
        auto saved = save_config_atomically(path, "{}");
        ASSERT_FALSE(saved) << path;
        EXPECT_EQ(saved.error(), error) << path;
    }
}

TEST(SaveConfigAtomically, FailuresLeaveTheTargetAndNoTemporaryFile) {
    TempDir tmp;
    // The target is a folder with content: the rename fails.
    tmp.write_file("busy/inside.txt", "x");
    auto renamed = save_config_atomically((tmp.path() / "busy").string(), "{}");
    ASSERT_FALSE(renamed);
    EXPECT_FALSE(renamed.error().empty());
    EXPECT_EQ(read_file(tmp.path() / "busy" / "inside.txt"), "x");

    // The parent is a file: the temporary file cannot be created.
    tmp.write_file("plain", "file");
    auto created = save_config_atomically((tmp.path() / "plain" / "c.json").string(), "{}");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "Not a directory");

    // Only the two entries set up by the test remain, so neither failed save left a temporary file
    // behind.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"busy", "plain"}));
}

TEST(SaveConfigAtomically, ReplacesTheFileAndKeepsItsPermissions) {
    TempDir tmp;
    const auto path = tmp.write_file("c.json", "old");
    // Mode 0640 on the existing file survives the replace, and the folder holds just the one file
    // afterwards.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(save_config_atomically(path.string(), "new"));
    EXPECT_EQ(read_file(path), "new");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

    // A file written for the first time holds the API key: only its owner reads it.
    const auto fresh = tmp.path() / "fresh.json";
    ASSERT_TRUE(save_config_atomically(fresh.string(), "{}"));
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace vornu
