// One transcode item through the whole worker, next to its ffmpeg command run
// alone. The worker loop takes a 10 s 1080p clip from a fake server session
// (tests/fake-server), scans it, decides with a one-plugin classic stack in
// the plugin runner, transcodes it with ffmpeg, rescans the output, lets the
// stack decline the new file and ends the item. The command alone is the
// one the node logged, writing elsewhere.
//
// Prints the median item time (worker loop start to the item end's arrival)
// and the median time of the command alone, their ratio, how the item's time
// splits into stages, read from the dates of its job report lines, and the
// node's own time (the item minus its tool run). The first round only warms
// up (plugin dependencies, page cache) and is not counted. Needs the fake
// server's packages (scripts/install-deps.sh).
//
//   transcode_item_bench [rounds] [application folder] [source folder]
#include <cstdlib>
#include <string>

#include "bench/item_bench.h"
#include "core/process/ignore_sigpipe.h"

namespace {

using vornu::Json;

constexpr const char* kPluginId = "benchToMatroska";

// Transcodes anything that is not Matroska yet; so the second cycle declines.
constexpr const char* kPlugin = R"JS(
module.exports.details = () => ({ id: 'benchToMatroska', Stage: 'Pre-processing',
  Operation: 'Transcode' });
module.exports.plugin = (file) => (String(file.file).endsWith('.mkv')
  ? { processFile: false, infoLog: 'already Matroska\n' }
  : { processFile: true, preset: '-y<io>-map 0 -c:v libx264 -preset veryfast -c:a copy',
      container: '.mkv', handBrakeMode: false, FFmpegMode: true, reQueueAfter: false,
      infoLog: 'to Matroska\n' });
)JS";

std::string stage_opened_by(const std::string& text) {
    if (text.starts_with("Scanning original library file") ||
        text.starts_with("transcode task, scanning for extra file details") ||
        text.starts_with("Scanning new file:"))
        return "scans";
    if (text == "Transcode task, determining transcode settings") return "plugin runner";
    if (text == "Subworker:Running CLI") return "tool run";
    if (text.starts_with("[Step W08]")) return "item end";
    if (text == "Scan complete" || text == "Original file scanned" ||
        text.starts_with("Worker config:") || text.starts_with("Subworker:a.Thread closed") ||
        text.starts_with("CLI code:"))
        return "other steps";
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    vornu::ignore_sigpipe();
    const vornu::bench::ItemBench bench =
        vornu::bench::make_item_bench(argc, argv, VORNU_BENCH_APP_DIR, VORNU_BENCH_SOURCE_DIR,
                                      "transcodecpu", kPluginId, kPlugin);
    const Json entry = {
        {"_id", kPluginId}, {"id", kPluginId}, {"source", "Local"}, {"checked", true}};
    const Json task = vornu::bench::item_task(bench, {{"decisionMaker", {{"settingsPlugin", true}}},
                                                      {"pluginIDs", Json::array({entry})}});
    vornu::bench::run_item_rounds(bench, task, stage_opened_by,
                                  "one transcode item of a 10 s 1080p clip", "ffmpeg command", 800,
                                  1.45);
    std::_Exit(0);
}
