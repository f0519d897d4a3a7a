'use strict';

// The scanner tool runner: reads a file's exiftool and mediainfo data for the
// node's scanner ("scannerTool.read").
//
// Each tool runs bounded; its outcome is {"ok":true,"value":{"result":
// "success","data":...}} (exiftool's first record, mediainfo's `media`
// object) or {"ok":false,"error":...}, under "exifTool" and "mediaInfo".
// Asked for both, the two tools run at the same time; the reply holds them in
// that order either way, each outcome its own.

const fs = require('fs');
const { execFile } = require('child_process');
const { serve, fail, errorText } = require('../shared/bridge-reply.js');

const TOOL_TIME_LIMIT_MS = 5 * 60 * 1000;
const TOOL_OUTPUT_MAX = 256 * 1024 * 1024;

function runTool(program, args) {
  return new Promise((resolve, reject) => {
    execFile(
      program,
      args,
      { timeout: TOOL_TIME_LIMIT_MS, killSignal: 'SIGKILL', maxBuffer: TOOL_OUTPUT_MAX, windowsHide: true },
      (err, stdout, stderr) => {
        if (err && !stdout) {
          const detail = String(stderr || '').trim();
          reject(new Error(`${program} failed: ${errorText(err)}${detail ? `: ${detail}` : ''}`));
          return;
        }
        resolve(stdout);
      },
    );
  });
}

async function readExifTool(file) {
  const parsed = JSON.parse(await runTool('exiftool', ['-json', file]));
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
});
