'use strict';

// The runner side of the node's one-shot request protocol: read one JSON
// request from standard input, answer with one reply line on standard output.
//
// The reply is the last thing written, on a line of its own, starting with
// the bytes {"ok". Everything else a handler or a plugin prints goes to
// standard error, so no other output can be taken for a reply. A failing
// handler still gets an ok:false reply and the runner exits 0.

const writeStdout = process.stdout.write.bind(process.stdout);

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
  process.stdout.write = (chunk, encoding, callback) => process.stderr.write(chunk, encoding, callback);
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
  writeStdout(`\n${line}\n`, () => process.exit(0));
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
// (or a promise of it) or throws.
function serve(handle) {
  divertConsole();
  process.on('uncaughtException', replyError);
  process.on('unhandledRejection', replyError);
  const chunks = [];
  process.stdin.on('data', (chunk) => chunks.push(chunk));
  process.stdin.on('error', replyError);
  process.stdin.on('end', () => {
    let request;
    try {
      request = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch (err) {
      reply({ ok: false, error: `Unable to parse the request: ${errorText(err)}` });
      return;
    }
    Promise.resolve()
      .then(() => handle(request))
      .then(replyValue, replyError);
  });
}

module.exports = { serve, fail, errorText, divertConsole, toStderr };
