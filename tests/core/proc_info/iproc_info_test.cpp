/*
 * Checks the JSON form of a process record in both directions. serialize_iproc_info writes the
 * fixed keys in one order, then any further keys. deserialize_iproc_info fills absent keys with
 * zero or empty values. Each read error names the JSON type or value it met and the type it
 * expected.
 */
#include "core/proc_info/iproc_info.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vornu {
namespace {

TEST(IprocInfoJson, WritesNamedKeysInOrderThenFurtherKeys) {
    IprocInfo info;
    info.ppid = 1;
    info.pid = 2;
    info.execPath = "/a";
    info.filename = "/b";
    info.lastUpdateTime = 3;
    info.memory = {4, 5, 6, 7, 8};
    // Further keys come out in the order they were added, "zeta" before "alpha", not sorted.
    info.extra["zeta"] = 1;
    info.extra["alpha"] = "x";
    EXPECT_EQ(json_dump_compact(serialize_iproc_info(info)),
              R"({"ppid":1,"pid":2,"execPath":"/a","filename":"/b","lastUpdateTime":3,)"
              R"("memory":{"rss":4,"heapTotal":5,"heapUsed":6,"external":7,"arrayBuffers":8},)"
              R"("zeta":1,"alpha":"x"})");
}

TEST(IprocInfoJson, ReadsWithDefaultsAndKeepsOtherKeysInOrder) {
    // The unknown top-level keys "z" and "a" land in extra in document order, while "other" inside
    // memory has no field to go to and does not reach extra.
    auto info = deserialize_iproc_info(
        Json::parse(R"({"z":true,"pid":9,"memory":{"rss":10,"other":1},"a":[1]})"));
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->pid, 9u);
    EXPECT_EQ(info->ppid, 0u);
    EXPECT_EQ(info->execPath, "");
    EXPECT_EQ(info->memory.rss, 10u);
    EXPECT_EQ(info->memory.arrayBuffers, 0u);
    EXPECT_EQ(json_dump_compact(info->extra), R"({"z":true,"a":[1]})");
}

// 4294967296 is one more than the largest u32, so it is reported as a wrong value, while 1.5 is
// reported as a wrong type.
TEST(IprocInfoJson, ReadErrorsNameWhatWasFound) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"[1]", "invalid type: sequence, expected struct IprocInfo"},
        {R"({"pid":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"ppid":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"pid":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"execPath":5})", "invalid type: integer `5`, expected a string"},
        {R"({"lastUpdateTime":"1"})", "invalid type: string \"1\", expected u64"},
        {R"({"memory":[]})", "invalid type: sequence, expected struct IprocInfoMemory"},
        {R"({"memory":{"rss":-2}})", "invalid value: integer `-2`, expected u64"},
    };
    for (const auto& [text, error] : cases) {
        auto info = deserialize_iproc_info(Json::parse(text));
        ASSERT_FALSE(info.ok()) << text;
        EXPECT_EQ(info.error(), error) << text;
    }
}

}  // namespace
}  // namespace vornu
