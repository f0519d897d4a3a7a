'use strict';

// The runner side of the node's one-shot request protocol: read one JSON
// request from standard input, answer with one reply line on standard output.
//
// The reply is the last thing written, on a line of its own, starting with
// the bytes {"ok". Everything else a handler or a plugin prints goes to
// standard error, so no other output can be taken for a reply. A failing
// handler still gets an ok:false reply and the runner exits 0.
//
// The request is read and the reply written on the descriptors themselves:
// building the stream objects of standard input and output costs a short
// call as much again as its own work. A descriptor left non-blocking by
// someone else falls back to the stream (input) or waits its turn (output).
//
// The tools a handler starts are listed while they run; should SIGTERM come
// before the reply (the signal a dying node leaves its runners), they are
// killed and the runner exits at once.

const fs = require('fs');
const { trackChildProcesses, killTrackedToolsAndExit } = require('./tracked-tools.js');

function toStderr(...args) {
  process.stderr.write(`${args.map((a) => (typeof a === 'string' ? a : safeInspect(a))).join(' ')}\n`);
}

function safeInspect(value) {
  try {
    return require('util').inspect(value, { depth: 4 });
  } catch (err) {
    return String(value);
  }
}

function divertConsole() {
  for (const name of ['log', 'info', 'warn', 'error', 'debug', 'trace', 'dir']) {
    console[name] = toStderr;
  }
  // Whatever asks for standard output gets standard error instead.
  Object.defineProperty(process, 'stdout', {
    configurable: true,
    enumerable: true,
    get: () => process.stderr,
  });
}

const pause = new Int32Array(new SharedArrayBuffer(4));

function writeAllToStdout(text) {
  const bytes = Buffer.from(text, 'utf8');
  let at = 0;
  while (at < bytes.length) {
    try {
      at += fs.writeSync(1, bytes, at, bytes.length - at);
    } catch (err) {
      if (err.code !== 'EAGAIN') throw err;
      Atomics.wait(pause, 0, 0, 1);
    }
  }
}

function errorText(err) {
  if (err && typeof err.message === 'string' && err.message !== '') return err.message;
  return String(err);
}

let replied = false;

function reply(message) {
  if (replied) return;
  replied = true;
  let line;
  try {
    line = JSON.stringify(message);
  } catch (err) {
    line = JSON.stringify({ ok: false, error: `Unable to serialise the reply: ${errorText(err)}` });
  }
  // Start on a fresh line in case something wrote a partial line before.
  try {
    writeAllToStdout(`\n${line}\n`);
  } catch (err) {
    process.exit(1);
  }
  process.exit(0);
}

function replyValue(value) {
  if (value === undefined || value === null) {
    reply({ ok: false, error: 'No value was produced' });
    return;
  }
  reply({ ok: true, value });
}

// An error the runner itself reports: its message says it all, no stack.
function fail(message) {
  const err = new Error(message);
  err.quiet = true;
  return err;
}

function replyError(err) {
  if (err && err.stack && !err.quiet) toStderr(err.stack);
  reply({ ok: false, error: errorText(err) });
}

// Reads the request and hands it to `handle`, which returns the reply value
// (or a promise of it) or throws. `prepare`, when given, runs first: what a
// runner started ahead of its request can do while it waits for it.
function serve(handle, prepare) {
  divertConsole();
  // No events go back under this protocol: the list is only for the kill.
  trackChildProcesses(() => {});
  process.on('SIGTERM', () => killTrackedToolsAndExit(143));
  process.on('uncaughtException', replyError);
  process.on('unhandledRejection', replyError);
  if (prepare) prepare();
  const answer = (bytes) => {
    let request;
    try {
      request = JSON.parse(bytes.toString('utf8'));
    } catch (err) {
      reply({ ok: false, error: `Unable to parse the request: ${errorText(err)}` });
      return;
    }
    Promise.resolve()
      .then(() => handle(request))
      .then(replyValue, replyError);
  };
  let input;
  try {
    input = fs.readFileSync(0);
  } catch (err) {
    if (err.code !== 'EAGAIN') {
      replyError(err);
      return;
    }
    const chunks = [];
    process.stdin.on('data', (chunk) => chunks.push(chunk));
    process.stdin.on('error', replyError);
    process.stdin.on('end', () => answer(Buffer.concat(chunks)));
    return;
  }
  answer(input);
}

module.exports = { serve, fail, errorText, divertConsole, toStderr };
