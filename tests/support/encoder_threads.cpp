/*
 * Builds spawn options for an ffmpeg that encodes a generated test pattern and never ends by
 * itself. Also reads one scheduling value for each thread of a process from /proc.
 */
#include "tests/support/encoder_threads.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace vornu::test {

SpawnOptions endless_ffmpeg(int threads) {
    SpawnOptions options;
    options.program = "/usr/bin/ffmpeg";
    // "-re" paces input at its real frame rate, so the process keeps encoding until killed instead
    // of finishing at once.
    options.args = {"-nostdin",
                    "-hide_banner",
                    "-loglevel",
                    "error",
                    "-re",
                    "-f",
                    "lavfi",
                    "-i",
                    "testsrc=size=320x240:rate=25",
                    "-threads",
                    std::to_string(threads),
                    "-c:v",
                    "mpeg4",
                    "-f",
                    "null",
                    "-"};
    options.stdout_mode = Stdio::Null;
    options.stderr_mode = Stdio::Null;
    return options;
}

std::vector<int> thread_nice_values(pid_t pid) {
    std::vector<int> values;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        // The fields after the command name start at number 3.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        // The loop makes 17 reads, fields 3 through 19 in turn, so field 19 is left in `field`.
        for (int i = 3; i <= 19; ++i)
            fields >> field;
        values.push_back(std::stoi(field));
    }
    return values;
}

}  // namespace vornu::test
