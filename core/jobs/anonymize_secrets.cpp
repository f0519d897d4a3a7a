#include "core/jobs/anonymize_secrets.h"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <string>

namespace vornu {
namespace {

struct Rule {
    std::unique_ptr<RE2> pattern;
    std::string replacement;
};

// A JSON member `"key":"value"` (with `spacing` after the colon). The value
// runs to the closing unescaped quote, so an escaped quote inside a secret
// does not leave the rest of it in the text. When no closing unescaped quote
// follows, the value runs to the next quote of any kind.
std::string json_member_pattern(std::string_view key, std::string_view spacing) {
    const std::string head = "\"" + std::string(key) + "\":" + std::string(spacing) + "\"";
    return head + R"((?:[^"\\]|\\[\s\S])*"|)" + head + R"([^"]*")";
}

std::string json_member_masked(std::string_view key, std::string_view spacing) {
    return "\"" + std::string(key) + "\":" + std::string(spacing) + "\"*****\"";
}

std::string token_pattern(std::string_view prefix) {
    return std::string(prefix) + "[A-Za-z0-9_]+";
}

// Shortest single-quoted value on one line.
std::string script_member_pattern(std::string_view key) {
    return std::string(key) + ": '.*?'";
}

const std::array<Rule, 8>& rules() {
    // Never destroyed: threads still logging while the process exits must
    // not find the patterns gone.
    static const auto* compiled = new std::array<Rule, 8>([] {
        // Latin-1 treats every byte as one character, so texts with invalid
        // UTF-8 are matched byte by byte like any other.
        RE2::Options options;
        options.set_encoding(RE2::Options::EncodingLatin1);
        options.set_log_errors(false);
        auto rule = [&](const std::string& pattern, std::string replacement) {
            return Rule{std::make_unique<RE2>(pattern, options), std::move(replacement)};
        };
        const std::string api_prefix(kApiKeyTokenPrefix);
        const std::string secret_prefix(kSecretKeyTokenPrefix);
        return std::array<Rule, 8>{
            rule(token_pattern(api_prefix), api_prefix + "*****"),
            rule(json_member_pattern("apiKey", ""), json_member_masked("apiKey", "")),
            rule(json_member_pattern("apiKey", " "), json_member_masked("apiKey", " ")),
            rule(script_member_pattern("apiKey"), "apiKey: '*****'"),
            rule(token_pattern(secret_prefix), secret_prefix + "*****"),
            rule(json_member_pattern("authSecretKey", ""), json_member_masked("authSecretKey", "")),
            rule(json_member_pattern("authSecretKey", " "),
                 json_member_masked("authSecretKey", " ")),
            rule(script_member_pattern("authSecretKey"), "authSecretKey: '*****'"),
        };
    }());
    return *compiled;
}

}  // namespace

std::string anonymize_secrets(std::string_view text) {
    std::string out(text);
    for (const auto& rule : rules()) {
        // The replacement texts hold no backslashes, so RE2's rewrite syntax
        // takes them literally.
        RE2::GlobalReplace(&out, *rule.pattern, rule.replacement);
    }
    return out;
}

}  // namespace vornu
