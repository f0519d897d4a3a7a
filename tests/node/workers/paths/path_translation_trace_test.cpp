// The trees of the verbose path-translation trace.
#include "node/workers/paths/path_translation_trace.h"

#include <gtest/gtest.h>

namespace vornu {
namespace {

// The path is split on dots and empty pieces are skipped. A numeric piece, with or without "+",
// indexes a new or existing array, and the array is padded with nulls up to that index. Under an
// existing object, the same piece is an object key. A plain value in the way is replaced by an
// object. A key where an array stands, an index too large or overflowing, or no pieces at all
// leaves the tree as it was, and the call returns false.
TEST(SetTraceTreeValue, KeyPathsIntoObjectsAndArrays) {
    struct Case {
        const char* name;
        const char* start;  // the tree before, as JSON
        const char* path;
        bool changed;
        const char* expected;
    };
    const Case cases[] = {
        {"nested keys", "null", "outObj.job.file", true, R"({"outObj":{"job":{"file":"T"}}})"},
        {"array padded with nulls", "{}", "args.2", true, R"({"args":[null,null,"T"]})"},
        {"plus sign index", "{}", "a.+1", true, R"({"a":[null,"T"]})"},
        {"empty pieces dropped", "{}", ".a..b.", true, R"({"a":{"b":"T"}})"},
        {"plain value replaced by an object", R"({"a":"x"})", "a.b", true, R"({"a":{"b":"T"}})"},
        {"existing array extended", R"({"a":["x"]})", "a.1", true, R"({"a":["x","T"]})"},
        {"index under an object is a key", R"({"a":{}})", "a.0", true, R"({"a":{"0":"T"}})"},
        {"key where an array stands", R"({"a":[1]})", "a.b", false, R"({"a":[1]})"},
        // A numeric object key (a date, an id) must not allocate a huge array.
        {"index too large", "{}", "byDay.20240101", false, "{}"},
        {"index overflowing", "{}", "a.99999999999999999999999", false, "{}"},
        {"nothing to set", "{}", "..", false, "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json tree = Json::parse(c.start);
        EXPECT_EQ(set_trace_tree_value(tree, c.path, "T"), c.changed);
        // Both sides are dumped from parsed JSON, so the comparison does not depend on how the
        // expected text is spaced.
        EXPECT_EQ(tree.dump(), Json::parse(c.expected).dump());
    }
}

}  // namespace
}  // namespace vornu
