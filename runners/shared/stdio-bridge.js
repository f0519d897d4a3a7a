'use strict';

// The runner side of the node's call protocol, used when the node sets
// VORNU_VASK_STDIO_BRIDGE: frames are lines that start with the marker and
// hold one JSON value. The node sends one "runnerRequest"; while it is
// handled the runner may send "request" frames (answered by "response"
// frames matched by id, in any order) and reports the tools it starts with
// "proc_info" / "proc_exit"; it ends with one "runnerResponse" and exits.
// Should its input close or its output break before that reply, or SIGTERM
// arrive (the signal a dying node leaves its runners), it kills those tools
// and exits at once.
// Only frames go to standard output; everything else printed goes to
// standard error, so every frame starts a line.

const readline = require('readline');
const { divertConsole, errorText, toStderr } = require('./bridge-reply.js');
const { trackChildProcesses, killTrackedToolsAndExit } = require('./tracked-tools.js');

const MARKER = '@@VORNU_STDIO_RPC@@';
// The real standard output, taken before divertConsole points the name at
// standard error.
const stdout = process.stdout;
const writeStdout = stdout.write.bind(stdout);

function sendFrame(frame, callback) {
  writeStdout(`${MARKER}${JSON.stringify(frame)}\n`, callback);
}

const pending = new Map();
let nextId = 0;
let inputClosed = false;

// Calls a node method; resolves with its value, rejects with its error text.
function call(method, params) {
  if (inputClosed) return Promise.reject(new Error('Vask plugin bridge input closed'));
  nextId += 1;
  const id = String(nextId);
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    sendFrame({ type: 'request', id, method, params: params === undefined ? {} : params });
  });
}

function settle(frame) {
  const waiter = pending.get(frame.id);
  if (!waiter) return;
  pending.delete(frame.id);
  if (frame.ok) waiter.resolve(frame.value === undefined ? null : frame.value);
  else waiter.reject(new Error(typeof frame.error === 'string' ? frame.error : 'unknown'));
}

let finished = false;

function finish(reply) {
  if (finished) return;
  finished = true;
  let frame;
  try {
    frame = JSON.parse(JSON.stringify({ type: 'runnerResponse', ...reply }));
  } catch (err) {
    frame = { type: 'runnerResponse', ok: false, error: `Unable to serialise the reply: ${errorText(err)}` };
  }
  sendFrame(frame, (err) => (err ? abandonRun(1) : process.exit(0)));
}

function finishError(err) {
  if (err && err.stack && !err.quiet) toStderr(err.stack);
  const reply = { ok: false, error: errorText(err) };
  if (err && err.details !== undefined) reply.details = err.details;
  finish(reply);
}

// The node is gone (or gave up on this run) before the reply: nobody will
// read the tools' output, and a node started again would run the same
// plugin into the same files, so the tools go with the runner.
function abandonRun(exitCode) {
  finished = true;
  killTrackedToolsAndExit(exitCode);
}

// Reads frames and hands the run's request to `handle(request, { call })`,
// which returns the reply value (or a promise of it) or throws; an error
// with `details` passes them on in the reply.
function serveFrames(handle) {
  divertConsole();
  trackChildProcesses(sendFrame);
  process.on('SIGTERM', () => abandonRun(143));
  // A frame that cannot be written means nobody reads this runner any more:
  // its node died (its output may close before its input or its signal is
  // seen) or gave up on the run.
  stdout.on('error', () => abandonRun(1));
  process.on('uncaughtException', finishError);
  process.on('unhandledRejection', finishError);
  let started = false;
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  lines.on('line', (line) => {
    if (!line.startsWith(MARKER)) return;
    let frame;
    try {
      frame = JSON.parse(line.slice(MARKER.length));
    } catch (err) {
      return;
    }
    if (!frame || typeof frame !== 'object') return;
    if (frame.type === 'response') {
      settle(frame);
    } else if (frame.type === 'runnerRequest' && !started) {
      started = true;
      Promise.resolve()
        .then(() => handle(frame.value, { call }))
        .then((value) => {
          if (value === undefined || value === null) finish({ ok: false, error: 'No value was produced' });
          else finish({ ok: true, value });
        }, finishError);
    }
  });
  lines.on('close', () => {
    inputClosed = true;
    for (const waiter of pending.values()) waiter.reject(new Error('Vask plugin bridge input closed'));
    pending.clear();
    if (!started) finish({ ok: false, error: 'No runnerRequest frame was received' });
    else if (!finished) abandonRun(1);
  });
}

module.exports = { serveFrames, call, MARKER };
