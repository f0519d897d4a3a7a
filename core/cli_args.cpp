/*
 * Splits an argument text into arguments and turns a program and its arguments back into a log
 * line. split_cli_args walks the text once: Unicode white space separates arguments, a quote at
 * the start of an argument makes one whole argument of everything up to the matching quote, and a
 * quote inside a word is copied along with its quoted part. The log side only wraps arguments
 * holding an ASCII space in quotes; it never escapes anything.
 */
#include "core/cli_args.h"

#include "core/trim_unicode.h"

namespace vornu {
namespace {

bool is_quote(char c) {
    return c == '"' || c == '\'';
}

}  // namespace

std::vector<std::string> split_cli_args(std::string_view text) {
    std::vector<std::string> args;
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        // White space is measured in bytes, so a multi-byte space such as a no-break space is
        // skipped whole.
        if (const size_t space = unicode_space_length_at(text, i)) {
            i += space;
            continue;
        }
        // An argument that opens with a quote ends at the next identical quote, so `a "b c" ""`
        // gives "a", "b c" and an empty argument.
        if (is_quote(text[i])) {
            const size_t close = text.find(text[i], i + 1);
            if (close == std::string_view::npos) {
                ++i;  // an unmatched opening quote is dropped
                continue;
            }
            args.emplace_back(text.substr(i + 1, close - i - 1));
            i = close + 1;
            continue;
        }
        std::string arg;
        // Inside a word a quoted part is copied with its quotes, so `--x="a b"` stays one
        // argument, written exactly like that.
        while (i < n && unicode_space_length_at(text, i) == 0) {
            if (is_quote(text[i])) {
                const size_t close = text.find(text[i], i + 1);
                // Unmatched: the word ends here and the quote is dropped above.
                if (close == std::string_view::npos) break;
                arg.append(text.substr(i, close - i + 1));
                i = close + 1;
                continue;
            }
            arg.push_back(text[i]);
            ++i;
        }
        if (!arg.empty()) args.push_back(std::move(arg));
    }
    return args;
}

std::string quote_arg_for_log(std::string_view arg) {
    // Only the ASCII space triggers quoting; a tab or other white space leaves the argument bare.
    if (arg.find(' ') == std::string_view::npos) return std::string(arg);
    const bool apostrophe = arg.find('\'') != std::string_view::npos;
    const bool double_quote = arg.find('"') != std::string_view::npos;
    // `say "hi" now` contains a double quote and no apostrophe, so it is wrapped in apostrophes;
    // an argument holding both kinds gets double quotes.
    const char quote = !apostrophe && double_quote ? '\'' : '"';
    std::string quoted;
    quoted.reserve(arg.size() + 2);
    quoted.push_back(quote);
    quoted.append(arg);
    quoted.push_back(quote);
    return quoted;
}

std::string join_cli_args_for_log(const std::optional<std::string>& program,
                                  const std::vector<std::string>& args) {
    std::string line = program ? quote_arg_for_log(*program) : std::string();
    // The space always follows the program part, so with no arguments the line ends in that space.
    line.push_back(' ');
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0) line.push_back(' ');
        line += quote_arg_for_log(args[i]);
    }
    return line;
}

}  // namespace vornu
