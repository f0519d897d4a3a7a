'use strict';

// The scanner tool runner: reads a file's exiftool and mediainfo data for the
// node's scanner ("scannerTool.read").
//
// Each tool runs bounded; its outcome is {"ok":true,"value":{"result":
// "success","data":...}} (exiftool's first record, mediainfo's `media`
// object) or {"ok":false,"error":...}, under "exifTool" and "mediaInfo".
// Asked for both, the two tools run at the same time; the reply holds them in
// that order either way, each outcome its own.
//
// exiftool (Perl) spends most of a short read loading itself, so a runner
// started with VORNU_EXIFTOOL_AHEAD=1 (the node's call asks for exiftool)
// starts it before its request comes: a worker's standby runner, started
// like the call before it, waits for one between scans with exiftool loaded.
// Started with "-@ -", it reads its arguments from standard input: given
// "-json" and the file there, it runs as `exiftool -json <file>` would, with
// the same output, exit and error text. A path the argument file would alter
// (not absolute, or holding a line break) gets an exiftool of its own, as
// does a runner whose early one died.

const fs = require('fs');
const { execFile, spawn } = require('child_process');
const { serve, fail, errorText } = require('../shared/bridge-reply.js');

const TOOL_TIME_LIMIT_MS = 5 * 60 * 1000;
const TOOL_OUTPUT_MAX = 256 * 1024 * 1024;

// execFile's callback: the tool's output, or its failure when it wrote nothing.
function settleToolRun(program, resolve, reject) {
  return (err, stdout, stderr) => {
    if (err && !stdout) {
      const detail = String(stderr || '').trim();
      reject(new Error(`${program} failed: ${errorText(err)}${detail ? `: ${detail}` : ''}`));
      return;
    }
    resolve(stdout);
  };
}

function runTool(program, args) {
  return new Promise((resolve, reject) => {
    execFile(
      program,
      args,
      { timeout: TOOL_TIME_LIMIT_MS, killSignal: 'SIGKILL', maxBuffer: TOOL_OUTPUT_MAX, windowsHide: true },
      settleToolRun(program, resolve, reject),
    );
  });
}

let exifToolAhead = null;

function startExifToolAhead() {
  try {
    const child = spawn('exiftool', ['-@', '-'], { windowsHide: true });
    // Without an exiftool the read starts its own, which says why.
    child.on('error', () => {});
    child.stdin.on('error', () => {});
    exifToolAhead = child;
  } catch (err) {
    exifToolAhead = null;
  }
}

// The exiftool started ahead when it still runs and can take `file`.
function takeExifToolAhead(file) {
  const child = exifToolAhead;
  exifToolAhead = null;
  if (!child) return null;
  const usable = Number.isInteger(child.pid) && child.exitCode === null && child.signalCode === null;
  if (usable && /^\/[^\r\n]*$/.test(file)) return child;
  child.kill('SIGKILL');
  return null;
}

// An exiftool started ahead given `args` on its standard input, bounded and
// settled as execFile would run `exiftool <args>`.
function runExifToolAhead(child, args) {
  return new Promise((resolve, reject) => {
    const settle = settleToolRun('exiftool', resolve, reject);
    const stdout = [];
    const stderr = [];
    let stdoutLength = 0;
    let stderrLength = 0;
    let failure = null;
    let killed = false;
    const kill = () => {
      killed = true;
      child.kill('SIGKILL');
    };
    const timer = setTimeout(kill, TOOL_TIME_LIMIT_MS);
    const collect = (chunks, name) => (chunk) => {
      const length = Buffer.byteLength(chunk, 'utf8');
      const before = name === 'stdout' ? stdoutLength : stderrLength;
      if (name === 'stdout') stdoutLength += length;
      else stderrLength += length;
      if (before + length > TOOL_OUTPUT_MAX) {
        chunks.push(chunk.slice(0, TOOL_OUTPUT_MAX - before));
        failure = new RangeError(`${name} maxBuffer length exceeded`);
        kill();
      } else {
        chunks.push(chunk);
      }
    };
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', collect(stdout, 'stdout'));
    child.stderr.on('data', collect(stderr, 'stderr'));
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      const out = stdout.join('');
      const err = stderr.join('');
      if (!failure && code === 0 && signal === null) {
        settle(null, out, err);
        return;
      }
      if (!failure) {
        failure = new Error(`Command failed: exiftool ${args.join(' ')}\n${err}`);
        failure.killed = killed;
      }
      settle(failure, out, err);
    });
    child.stdin.end(args.map((arg) => `${arg}\n`).join(''));
  });
}

async function readExifTool(file) {
  const args = ['-json', file];
  const ahead = takeExifToolAhead(file);
  const output = ahead ? await runExifToolAhead(ahead, args) : await runTool('exiftool', args);
  const parsed = JSON.parse(output);
  if (!Array.isArray(parsed) || parsed.length === 0) throw fail('exiftool returned no record');
  return parsed[0];
}

async function readMediaInfo(file) {
  const parsed = JSON.parse(await runTool('mediainfo', ['--Output=JSON', file]));
  if (!parsed || typeof parsed.media !== 'object' || parsed.media === null) {
    throw fail('mediainfo returned no media description');
  }
  return parsed.media;
}

async function toolRead(read, file) {
  try {
    return { ok: true, value: { result: 'success', data: await read(file) } };
  } catch (err) {
    return { ok: false, error: errorText(err) };
  }
}

// One started ahead and not used goes with the runner.
process.on('exit', () => {
  if (exifToolAhead) exifToolAhead.kill('SIGKILL');
});

serve(async (request) => {
  if (!request || request.mode !== 'scannerTool.read') {
    throw fail(`Unknown scanner tool mode: ${request && request.mode}`);
  }
  const file = request.file;
  if (typeof file !== 'string' || file === '' || !fs.existsSync(file)) {
    throw fail(`File not found: ${file}`);
  }
  const exifTool = request.exifToolScan === true ? toolRead(readExifTool, file) : null;
  const mediaInfo = request.mediaInfoScan === true ? toolRead(readMediaInfo, file) : null;
  const value = {};
  if (exifTool) value.exifTool = await exifTool;
  if (mediaInfo) value.mediaInfo = await mediaInfo;
  return value;
}, process.env.VORNU_EXIFTOOL_AHEAD === '1' ? startExifToolAhead : undefined);
