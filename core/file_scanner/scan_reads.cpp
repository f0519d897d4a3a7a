/*
 * Runs a scan's tool reads either one after another on the calling thread or through
 * run_side_by_side. In the side-by-side path each Read holds a closure that writes its own member
 * of one shared ScanReadOutcomes. ffprobe, the caption read and the exiftool/mediainfo read each
 * fill different members, so no two threads write the same field. read_scanner_tools chooses
 * between one combined runner call and separate tool calls.
 */
#include "core/file_scanner/scan_reads.h"

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "core/file_scanner/run_cc_extractor.h"
#include "core/file_scanner/run_exif_tool.h"
#include "core/file_scanner/run_media_info.h"
#include "core/plugin_runner_bridge/standby_runner.h"
#include "core/thread_handler.h"

namespace vornu {
namespace {

// One read of the scan and, once it has run, what it threw.
struct Read {
    const char* name;
    std::function<void()> run;
    // Set by run_catching when run throws; run_side_by_side rethrows it only after every read has
    // finished.
    std::exception_ptr thrown;

    void run_catching() {
        try {
            run();
        } catch (...) {
            thrown = std::current_exception();
        }
    }
};

// The first read runs on the calling thread, each other one on a thread of
// its own (the thread that starts a tool must outlive it: the tool's parent
// death signal follows that thread).
void run_side_by_side(std::vector<Read>& reads) {
    // Sized to all reads so index i matches reads[i]. Slot 0 keeps a default handle because the
    // first read runs on the calling thread, and the join loop skips handles that are not
    // joinable.
    std::vector<ThreadHandle> threads(reads.size());
    std::vector<Read*> left_over;
    for (size_t i = 1; i < reads.size(); ++i) {
        Read& read = reads[i];
        auto thread =
            spawn_thread(fmt::format("scan {}", read.name), [&read] { read.run_catching(); });
        if (thread) {
            threads[i] = std::move(*thread);
        } else {
            // A read whose thread could not start waits in left_over and runs on the calling
            // thread only after all joins, so it overlaps with no other read.
            left_over.push_back(&read);
        }
    }
    if (!reads.empty()) reads[0].run_catching();
    for (ThreadHandle& thread : threads)
        if (thread.joinable()) (void)thread.join();
    for (Read* read : left_over)
        read->run_catching();
    // Rethrows the first failure in reads order: if the tools read and ffprobe both throw, the
    // tools read's exception is the one passed on and the rest are dropped.
    for (Read& read : reads)
        if (read.thrown) std::rethrow_exception(read.thrown);
}

}  // namespace

void read_scanner_tools(const std::string& file_path, bool exif_tool_scan, bool media_info_scan,
                        const ScanContext& context, std::chrono::milliseconds time_limit,
                        ScanReadOutcomes& outcomes) {
    if (exif_tool_scan && media_info_scan && !file_path.empty()) {
        // Each read gets the call's failure as its own, as two calls would
        // each have failed alike.
        auto reply = run_scanner_tool(file_path, context, true, true, time_limit);
        // Example: if the combined call fails with "timed out", both outcomes hold "timed out" and
        // neither tool is tried again on its own.
        if (!reply) {
            outcomes.exiftool = make_error(reply.error());
            outcomes.mediainfo = make_error(reply.error());
            return;
        }
        outcomes.exiftool = read_exiftool_reply(*reply);
        outcomes.mediainfo = read_mediainfo_reply(*reply);
        return;
    }
    // With only one of the two flags, or with an empty path even when both are set, each tool that
    // was asked for gets its own call.
    if (exif_tool_scan) outcomes.exiftool = run_exif_tool(file_path, context, time_limit);
    if (media_info_scan) outcomes.mediainfo = run_media_info(file_path, context, time_limit);
}

ScanReadOutcomes run_scan_reads(const std::string& file_path, bool ffprobe_show_data,
                                const IscanTypes& scan_types, bool verbose,
                                const ScanContext& context, const ScanReadPlan& plan) {
    ScanReadOutcomes outcomes;
    const Logger& logger = context.logger;
    const auto announce = [&](const std::string& line) {
        if (verbose) log_info(logger, line);
    };
    const auto ffprobe = [&] {
        outcomes.ffprobe = run_ffprobe(file_path, ffprobe_show_data, context, plan.ffprobe_limit);
    };
    const auto captions = [&] { outcomes.closed_captions = run_cc_extractor(file_path, context); };
    const std::string ffprobe_line = fmt::format("Running FFprobe on file \"{}\"", file_path);

    // In this order exiftool and mediainfo each get their own runner call, in that order, all on
    // the calling thread.
    if (plan.order == ScanReadOrder::OneAfterAnother) {
        announce(ffprobe_line);
        ffprobe();
        if (scan_types.exifToolScan) {
            announce("verbose:Running exiftool on file");
            read_scanner_tools(file_path, true, false, context, plan.scanner_tool_limit, outcomes);
        }
        if (scan_types.mediaInfoScan) {
            announce("verbose:Running mediaInfo on file");
            read_scanner_tools(file_path, false, true, context, plan.scanner_tool_limit, outcomes);
        }
        if (scan_types.closedCaptionScan) {
            announce("verbose:Running ccextractor on file");
            captions();
        }
    } else {
        // Every announce line is written before any read starts, in the same order as in the
        // one-after-another branch.
        announce(ffprobe_line);
        if (scan_types.exifToolScan) announce("verbose:Running exiftool on file");
        if (scan_types.mediaInfoScan) announce("verbose:Running mediaInfo on file");
        if (scan_types.closedCaptionScan) announce("verbose:Running ccextractor on file");
        std::vector<Read> reads;
        // Pushed before ffprobe so that the runner read, when asked for, is reads[0] and runs on
        // the calling thread, which may hold a standby runner; without it, ffprobe takes the
        // calling thread.
        if (scan_types.exifToolScan || scan_types.mediaInfoScan) {
            reads.push_back({"tools", [&] {
                                 read_scanner_tools(file_path, scan_types.exifToolScan,
                                                    scan_types.mediaInfoScan, context,
                                                    plan.scanner_tool_limit, outcomes);
                             }});
        }
        reads.push_back({"ffprobe", ffprobe});
        if (scan_types.closedCaptionScan) reads.push_back({"captions", captions});
        // The next scan's runner starts once this scan's tools are done.
        const StandbyStartDeferral after_the_reads;
        run_side_by_side(reads);
    }
    return outcomes;
}

}  // namespace vornu
