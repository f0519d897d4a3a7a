/*
 * Lists the nice value of each thread by reading the stat line under /proc/<pid>/task/<tid>/.
 */
#include "tests/support/thread_nice.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace vornu::test {

std::vector<int> thread_nice_values(pid_t pid) {
    std::vector<int> values;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        // The fields after the command name start at number 3.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string field;
        // After the loop, field holds field 19, the nice value.
        for (int i = 3; i <= 19; ++i)
            fields >> field;
        values.push_back(std::stoi(field));
    }
    return values;
}

}  // namespace vornu::test
