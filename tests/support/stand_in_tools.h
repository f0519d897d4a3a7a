// Stand-ins for the scanner's outside programs.
//
// Each tool is a bash script that stays one process (builtins only, `exec`
// style: no grandchild ever holds its pipes). `pause S` waits S seconds on a
// fifo that never delivers. Every call appends its arguments ("$*") as one
// line to the tool's call record; called with "-@ -", as exiftool reads them,
// it takes its arguments from standard input, a line each. The ccextractor
// stand-in answers "--version" with the given text and otherwise runs its
// body: markers on standard error, pauses, exit codes and leftover files as
// the test needs.
//
// The scanner tool runner stand-in is a script under an application root that
// records each request line and answers with a failed read.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace vornu::test {

class StandInTools {
  public:
    StandInTools();

    // Writes "ccextractor"; returns its path.
    std::string write(const std::string& version, const std::string& body);
    // Writes any other tool (ffprobe, say) that runs `body` on every call.
    std::string write_tool(const std::string& name, const std::string& body);

    // The recorded calls of one tool, one line each.
    std::vector<std::string> calls(const std::string& name = "ccextractor") const;

    const std::filesystem::path& dir() const { return dir_.path(); }

  private:
    std::string calls_path(const std::string& name) const;
    TempDir dir_;
    std::string fifo_;
};

// Writes <app_root>/srcug/vask/scanner-tool-runner/run-scanner-tool.js that
// appends each request to <app_root>/runner-calls and answers ok false.
void write_recording_scanner_runner(const std::filesystem::path& app_root);
// The recorded requests, one line each.
std::vector<std::string> recorded_runner_calls(const std::filesystem::path& app_root);

std::string shell_quote(const std::string& text);

}  // namespace vornu::test
