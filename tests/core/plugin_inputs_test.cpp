// Plugin input values: defaults from the definitions, overlaid by the saved
// values, in insertion order.
#include "core/plugin_inputs.h"

#include <gtest/gtest.h>

namespace vornu {
namespace {

// The tests compare `dump()` text rather than Json values, so key order is checked as well, as
// long as parsing keeps the order written.
Json ordered(const char* text) {
    return Json::parse(text);
}

// Defaults come first, in definition order. Saved values then replace matching keys in place and
// add new keys at the end: defaults a=1, b=2 with saved b=3, c=4 give `{"a":1,"b":3,"c":4}`. Only
// an object with a text name and a `defaultValue` key, null included, contributes. A repeated name
// keeps its first place but takes the later default.
TEST(BuildPluginInputValues, DefaultsThenSavedValuesInOrder) {
    struct Case {
        const char* name;
        const char* definitions;  // null: none
        const char* saved;        // null: none
        const char* expected;
    };
    const Case cases[] = {
        {"saved overrides in place, new names appended",
         R"([{"name":"a","defaultValue":1},{"name":"b","defaultValue":2}])", R"({"b":3,"c":4})",
         R"({"a":1,"b":3,"c":4})"},
        {"null default is a value", R"([{"name":"a","defaultValue":null}])", nullptr,
         R"({"a":null})"},
        {"no default gives nothing", R"([{"name":"a"},{"name":"b","defaultValue":"x"}])", nullptr,
         R"({"b":"x"})"},
        {"non-text names and non-objects skipped",
         R"([{"name":1,"defaultValue":1},"text",{"defaultValue":2},{"name":"ok","defaultValue":[1]}])",
         nullptr, R"({"ok":[1]})"},
        {"repeated definition keeps first place",
         R"([{"name":"a","defaultValue":1},{"name":"b","defaultValue":2},{"name":"a","defaultValue":9}])",
         nullptr, R"({"a":9,"b":2})"},
        {"saved only", nullptr, R"({"z":1,"a":2})", R"({"z":1,"a":2})"},
        {"nothing", nullptr, nullptr, R"({})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null pointer in the table means the optional is left empty, which differs from an
        // empty list or object.
        std::optional<std::vector<Json>> definitions;
        if (c.definitions) {
            Json list = ordered(c.definitions);
            // The parsed array is copied element by element into the vector the function takes.
            definitions = std::vector<Json>(list.begin(), list.end());
        }
        std::optional<Json> saved;
        if (c.saved) saved = ordered(c.saved);
        const Json values = build_plugin_input_values(definitions, saved);
        EXPECT_EQ(values.dump(), ordered(c.expected).dump());
    }
}

// Flow plugins take definitions from `inputs` whenever it is an array, even an empty one, and from
// `Inputs` only when `inputs` is missing or not an array. Saved values come only from an object
// `inputsDB`. A value that is not an object gives `{}`.
TEST(ReadPluginInputs, FlowPluginSources) {
    struct Case {
        const char* name;
        const char* plugin;
        const char* expected;
    };
    const Case cases[] = {
        {"inputs and inputsDB",
         R"({"inputs":[{"name":"x","defaultValue":1},{"name":"y","defaultValue":2}],"inputsDB":{"y":3}})",
         R"({"x":1,"y":3})"},
        {"Inputs when inputs is missing", R"({"Inputs":[{"name":"x","defaultValue":1}]})",
         R"({"x":1})"},
        {"Inputs when inputs is not an array",
         R"({"inputs":{"x":1},"Inputs":[{"name":"x","defaultValue":2}]})", R"({"x":2})"},
        {"empty inputs array hides Inputs",
         R"({"inputs":[],"Inputs":[{"name":"x","defaultValue":1}]})", R"({})"},
        {"inputsDB as an array contributes nothing",
         R"({"inputs":[{"name":"x","defaultValue":1}],"inputsDB":[{"x":5}]})", R"({"x":1})"},
        {"classic-style InputsDB is not read for flow plugins", R"({"InputsDB":{"x":1}})", R"({})"},
        {"not an object", R"("text")", R"({})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_plugin_inputs(ordered(c.plugin)).dump(), ordered(c.expected).dump());
    }
}

// Classic plugins take definitions from the details' `Inputs` and saved values from the entry's
// `InputsDB`. Null details still let `InputsDB` through, and a non-object `InputsDB` adds nothing.
TEST(ReadClassicPluginInputs, DetailsInputsAndEntryInputsDB) {
    const Json details =
        ordered(R"({"Stage":"Pre-processing","Inputs":[{"name":"a","defaultValue":1}]})");
    const Json plugin = ordered(R"({"id":"p","InputsDB":{"b":2},"inputsDB":{"c":3}})");
    EXPECT_EQ(read_classic_plugin_inputs(details, plugin).dump(), R"({"a":1,"b":2})");
    // The flow spellings are not the classic sources.
    EXPECT_EQ(read_classic_plugin_inputs(ordered(R"({"inputs":[{"name":"a","defaultValue":1}]})"),
                                         ordered(R"({"InputsDB":"x"})"))
                  .dump(),
              "{}");
    EXPECT_EQ(read_classic_plugin_inputs(Json(nullptr), plugin).dump(), R"({"b":2})");
}

}  // namespace
}  // namespace vornu
