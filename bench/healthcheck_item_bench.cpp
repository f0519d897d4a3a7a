// One health check item through the whole worker, next to its tool command
// run alone. The worker loop takes the 10 s 1080p clip of the transcode item
// bench from a fake server session (tests/fake-server), scans it, runs the
// check and ends the item. A quick check (the default) has HandBrakeCLI scan
// the clip; a thorough one has ffmpeg decode it, after the scan for its
// details. The command alone is the one the node logged.
//
// Prints the median item time (worker loop start to the item end's arrival)
// and the median time of the command alone, their ratio, how the item's time
// splits into stages, read from the dates of its job report lines, and the
// node's own time (the item minus its tool run). The first round only warms
// up and is not counted. Needs the fake server's packages
// (scripts/install-deps.sh).
//
//   healthcheck_item_bench [rounds] [application folder] [source folder] [quick|thorough]
#include <cstdlib>
#include <string>

#include "bench/item_bench.h"
#include "core/process/ignore_sigpipe.h"

namespace {

std::string stage_opened_by(const std::string& text) {
    if (text.starts_with("Scanning original library file") ||
        text.starts_with("[1/2] FFmpeg healthcheck task, scanning"))
        return "scans";
    if (text == "Subworker:Running CLI") return "tool run";
    if (text.starts_with("[Step W08]")) return "item end";
    if (text == "Original file scanned" || text == "[2/2] Scan complete" ||
        text.starts_with("Handbrake healthcheck task") ||
        text.starts_with("Subworker:a.Thread closed") || text.starts_with("CLI code:"))
        return "other steps";
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    vornu::ignore_sigpipe();
    const bool thorough = argc > 4 && std::string(argv[4]) == "thorough";
    const vornu::bench::ItemBench bench = vornu::bench::make_item_bench(
        argc, argv, VORNU_BENCH_APP_DIR, VORNU_BENCH_SOURCE_DIR, "healthcheckcpu", "", "");
    vornu::bench::run_item_rounds(
        bench,
        vornu::bench::item_task(bench, {{"handbrakescan", !thorough}, {"ffmpegscan", thorough}}),
        stage_opened_by,
        thorough ? "one thorough health check item of a 10 s 1080p clip"
                 : "one quick health check item of a 10 s 1080p clip",
        thorough ? "ffmpeg command" : "HandBrakeCLI command", thorough ? 0 : 350, 0);
    std::_Exit(0);
}
