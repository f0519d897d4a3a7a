#include "tests/support/stand_in_tools.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vornu::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> lines;
    // A missing record file means the tool was never called.
    if (!fs::exists(path)) return lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        // Inside single quotes bash takes everything literally except a quote, so each quote is
        // closed, escaped and reopened: it's becomes 'it'\''s'.
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

StandInTools::StandInTools() {
    const auto fifo = dir_.path() / "never";
    // One fifo per StandInTools, shared by all of its tools.
    if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    fifo_ = fifo.string();
}

std::string StandInTools::calls_path(const std::string& name) const {
    return (dir_.path() / (name + ".calls")).string();
}

std::string StandInTools::write_tool(const std::string& name, const std::string& body) {
    std::string text = "#!/bin/bash\n";
    // "-@ -", as exiftool takes it: the arguments come on standard input.
    text +=
        "if [ \"$*\" = '-@ -' ]; then\n  args=()\n  while IFS= read -r a; do args+=(\"$a\"); done\n"
        "  set -- \"${args[@]}\"\nfi\n";
    text += "printf '%s\\n' \"$*\" >> " + shell_quote(calls_path(name)) + "\n";
    // Opening read-write with <> does not block waiting for a writer; since no one writes, read -t
    // in pause returns only at its time-out.
    text += "exec 3<> " + shell_quote(fifo_) + "\n";
    text += "pause() { read -t \"$1\" -u 3 _; }\n";
    text += body + "\n";
    const auto script = dir_.write_file(name, text);
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
}

std::string StandInTools::write(const std::string& version, const std::string& body) {
    // The version check runs after the call is recorded, so "--version" calls appear in calls(),
    // and they print the text with no newline and exit 0.
    return write_tool("ccextractor", "if [ \"$1\" = --version ]; then printf '%s' " +
                                         shell_quote(version) + "; exit 0; fi\n" + body);
}

std::vector<std::string> StandInTools::calls(const std::string& name) const {
    return lines_of(calls_path(name));
}

void write_recording_scanner_runner(const fs::path& app_root) {
    const fs::path script = app_root / "srcug/vask/scanner-tool-runner/run-scanner-tool.js";
    fs::create_directories(script.parent_path());
    std::ofstream out(script);
    // The record path is written into the JS source inside single quotes.
    out << "const fs = require('fs');\n"
           "let s = '';\n"
           "process.stdin.on('data', (d) => { s += d; });\n"
           "process.stdin.on('end', () => {\n"
           "  fs.appendFileSync("
        << "'" << (app_root / "runner-calls").string() << "'"
        << ", s.trim() + '\\n');\n"
           "  console.log(JSON.stringify({ ok: false, error: 'stand-in runner' }));\n"
           "});\n";
}

std::vector<std::string> recorded_runner_calls(const fs::path& app_root) {
    return lines_of(app_root / "runner-calls");
}

}  // namespace vornu::test
