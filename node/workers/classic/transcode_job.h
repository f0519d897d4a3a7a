// The transcode job: one item from the server's queue to its verdict.
//
// The body prepares the item (its parts, an automation's flow, the plugin
// stack, a fresh scan of the library file), then takes the flow road (load
// the flow, run it turn by turn, clean the work folder) or the classic road:
// cycles of pre-process, plugins and decision, command, tool run and finish,
// repeated while the plugin stack asks for more. Every road ends the item on
// the server or returns an error text to the worker loop. The item's requests
// to the server stop repeating once the worker is asked to stop, and the
// item then ends cancelled: its end still repeats until the server takes it.
//
// Runs on the worker's thread from start to end; every tool is started from
// that thread, which waits for it. A media tool dies with the node; only
// mkvpropedit, which edits a file in place, is left to finish its edit.
#pragma once

#include <string>

#include "core/json.h"
#include "core/result.h"
#include "node/workers/state/worker_job_context.h"

namespace vornu {

// An automation's "/automation/flowId" (trimmed, not empty) turns on
// "settingsFlows" in the library's decisionMaker and sets "flowId".
void apply_automation_flow(const Json& original_library_file, Json& library_settings);

// The staged document of a flow item: the first non-empty of the library
// file's `_id` and `file`, the job's `file`, and outObj's `_id`.
std::string staged_document_id(const Json& out_obj);

// The task's "gpuSelect", or "-" when it is missing or empty.
std::string task_gpu_select(const Json& task);

Status analyse_file(const WorkerJobContext& context, const Json& task);

}  // namespace vornu
