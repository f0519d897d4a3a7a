/*
 * Picks the config header form from the server version. Versions that read as a number no greater
 * than that of 2.36.01 get plain ASCII JSON; all others, including unreadable ones, get base64 of
 * the compact UTF-8 JSON. Both forms replace invalid UTF-8 rather than failing.
 */
#include "node/node_management/socket_config_header.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/json.h"

namespace vornu {
namespace {

// As the cases show, surrounding spaces and one leading sign are allowed, dots are skipped, and at
// least one digit must follow the sign; negative numbers count as old.
TEST(UsePlainConfigHeader, OnlyKnownServersUpTo2_36_01ReadPlainJson) {
    struct Case {
        const char* version;
        bool plain;
    };
    const Case cases[] = {
        {"2.36.01", true},
        {"2.36.00", true},
        {"2.4.0", true},  // reads as 240
        {" 2.36.01 ", true},
        {"+2.30.00", true},
        {"-1", true},
        {"2.36.02", false},
        {"2.81.01", false},
        {"", false},
        {"   ", false},
        {"v2.36.01", false},  // no leading digit: unknown
        {"latest", false},
        {"+", false},
        {"+-2", false},
        {"..", false},
        {"99999999999999999999", true},  // overflows to 0
    };
    for (const auto& c : cases)
        EXPECT_EQ(use_plain_config_header(c.version), c.plain) << '"' << c.version << '"';
}

Json sample_payload() {
    Json payload = Json::object();
    payload["nodeName"] = "n\xC3\xA9ud \xF0\x9F\x98\x80";
    payload["note"] = "line\nbreak";
    payload["nodeRegisteredCount"] = 2;
    return payload;
}

TEST(EncodeConfigHeader, PlainFormIsAsciiJsonWithEscapes) {
    const std::string value = encode_config_header(sample_payload(), "2.36.01");
    EXPECT_EQ(
        value,
        R"({"nodeName":"n\u00e9ud \ud83d\ude00","note":"line\nbreak","nodeRegisteredCount":2})");
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte >= 0x20 && byte < 0x7f) << int(byte);
    }
    EXPECT_EQ(Json::parse(value), sample_payload());
}

TEST(EncodeConfigHeader, Base64FormCarriesTheCompactUtf8Text) {
    for (const char* version : {"2.36.02", "", "v1"}) {
        const std::string value = encode_config_header(sample_payload(), version);
        EXPECT_EQ(base64_decode(value), json_dump_compact(sample_payload())) << version;
    }
}

// The bad byte becomes U+FFFD, escaped in the plain form and written as its three UTF-8 bytes in
// the base64 form.
TEST(EncodeConfigHeader, InvalidUtf8IsReplacedNotFatal) {
    Json payload = Json::object();
    payload["nodeName"] = std::string("bad\xFF");
    EXPECT_EQ(encode_config_header(payload, "2.0.0"), R"({"nodeName":"bad\ufffd"})");
    EXPECT_EQ(base64_decode(encode_config_header(payload, "")),
              "{\"nodeName\":\"bad\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace vornu
