/*
 * Tests anonymize_secrets, which replaces apiKey and authSecretKey values and the tail of vapi_
 * and vsec_ tokens with five asterisks. A quoted member matches only with no space before the
 * colon and at most one space after it. Its value is masked through escaped quotes and across
 * lines. A single-quoted script member is masked only up to the first quote on the same line. Key
 * names must match exactly. The last test makes the first calls from several threads at once.
 */
#include "core/jobs/anonymize_secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vornu {
namespace {

// One table row: a label shown on failure, the input text and the expected output.
struct MaskCase {
    const char* name;
    std::string in;
    std::string out;
};

TEST(AnonymizeSecrets, MasksEveryRecognisedForm) {
    // Bare tokens lose only the letters, digits and underscores after the prefix, so "&y=1" and
    // "-rest" survive. A prefix with nothing after it is left alone. A member value is masked
    // whatever its bytes are, including invalid UTF-8. Two members in one text are both masked,
    // and text with nothing to mask comes back unchanged.
    const MaskCase cases[] = {
        {"compact member", R"({"apiKey":"abc123","x":1})", R"({"apiKey":"*****","x":1})"},
        {"pretty member keeps its space", R"({"apiKey": "abc123"})", R"({"apiKey": "*****"})"},
        {"empty value", R"({"apiKey":""})", R"({"apiKey":"*****"})"},
        {"value spanning lines", "{\"apiKey\":\"ab\ncd\"}", R"({"apiKey":"*****"})"},
        {"escaped quote masks the whole value", R"({"apiKey":"ab\"cd","x":1})",
         R"({"apiKey":"*****","x":1})"},
        {"escaped quote, pretty member", R"({"apiKey": "ab\"cd\"ef", "x": 1})",
         R"({"apiKey": "*****", "x": 1})"},
        {"escaped backslash before the closing quote", R"({"apiKey":"ab\\","x":"y"})",
         R"({"apiKey":"*****","x":"y"})"},
        {"escaped quote with no closing quote after it", R"(body {"apiKey":"ab\" cut)",
         R"(body {"apiKey":"*****" cut)"},
        {"space before the colon", R"({"apiKey" :"abc"})", R"({"apiKey" :"abc"})"},
        {"two spaces after the colon", R"({"apiKey":  "abc"})", R"({"apiKey":  "abc"})"},
        {"script member, shortest match", "{ apiKey: 'abc', other: 'x' }",
         "{ apiKey: '*****', other: 'x' }"},
        {"script member across lines is left", "apiKey: 'ab\ncd'", "apiKey: 'ab\ncd'"},
        {"seededApiKey", R"({"seededApiKey":"abc"})", R"({"seededApiKey":"abc"})"},
        {"capital ApiKey", R"({"ApiKey":"abc"})", R"({"ApiKey":"abc"})"},
        {"two API keys", R"([{"apiKey":"a"},{"apiKey":"b"}])",
         R"([{"apiKey":"*****"},{"apiKey":"*****"}])"},
        {"bare API token in a URL", "GET http://h/x?key=vapi_Ab9_z&y=1",
         "GET http://h/x?key=vapi_*****&y=1"},
        {"bare secret token in a header", "x-secret: vsec_Q1w2-rest", "x-secret: vsec_*****-rest"},
        {"prefix alone", "vapi_ and vsec_-", "vapi_ and vsec_-"},
        {"token inside a member", R"({"apiKey":"vapi_abc"})", R"({"apiKey":"*****"})"},
        {"secret compact", R"({"authSecretKey":"s3"})", R"({"authSecretKey":"*****"})"},
        {"secret pretty", R"({"authSecretKey": "s3"})", R"({"authSecretKey": "*****"})"},
        {"secret escaped quote", R"({"authSecretKey":"s\"3"})", R"({"authSecretKey":"*****"})"},
        {"secret script", "authSecretKey: 's3', b: 'c'", "authSecretKey: '*****', b: 'c'"},
        {"invalid UTF-8 in the value", "{\"apiKey\":\"a\xff\xfe b\"}", R"({"apiKey":"*****"})"},
        {"non-ASCII in the value", "{\"apiKey\":\"caf\xc3\xa9\"}", R"({"apiKey":"*****"})"},
        {"nothing to mask", "plain text", "plain text"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        // The row label goes into the message so a failing form can be identified.
        EXPECT_EQ(anonymize_secrets(c.in), c.out) << c.name;
    }
}

TEST(AnonymizeSecrets, FirstUseFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    // Eight threads start masking at the same moment, so the first calls to anonymize_secrets run
    // concurrently, and every result must still be fully masked.
    std::vector<std::string> results(8);
    for (size_t i = 0; i < results.size(); ++i) {
        // results is sized before any thread starts and each thread writes only its own slot, so
        // the vector never reallocates while it is shared.
        threads.emplace_back(
            [&results, i] { results[i] = anonymize_secrets(R"({"apiKey":"secret"})"); });
    }
    for (auto& t : threads)
        t.join();
    for (const auto& r : results)
        EXPECT_EQ(r, R"({"apiKey":"*****"})");
}

}  // namespace
}  // namespace vornu
