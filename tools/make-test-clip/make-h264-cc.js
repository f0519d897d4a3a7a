#!/usr/bin/env node
// Makes the test clips.
//
// By default, the scanner's test clip: a few seconds of 1920x1080 H.264 with
// EIA-608 closed captions carried in A/53 SEI messages, plus an AAC track, in
// Matroska. ffmpeg cannot write such captions itself, so the video is encoded
// to a raw Annex B stream, the caption SEI is put in front of each picture's
// first slice here, and ffmpeg muxes the result without re-encoding.
//
// With --plain, a clip without captions for the tool-run tests: H.264 at 25
// fps of the given size and length plus AAC, in MP4 or Matroska (from the
// output's extension). --damaged then also writes a copy with runs of a fixed
// pseudo-random pattern over its middle third, which ffmpeg reports as
// decoding errors.
//
// Usage: node make-h264-cc.js <output.mkv> [ffmpeg]
//        node make-h264-cc.js --plain --size 1920x1080 --seconds 10
//             [--damaged <copy>] <output.mp4|.mkv> [ffmpeg]
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');

const FPS = 30;
const SECONDS = 3;
const FRAMES = FPS * SECONDS;
const CAPTION = 'VORNU TEST CAPTION';

function withOddParity(byte) {
  let ones = 0;
  for (let b = byte & 0x7f; b; b >>= 1) ones += b & 1;
  return (byte & 0x7f) | (ones % 2 === 0 ? 0x80 : 0);
}

// One EIA-608 byte pair per frame on field 1 (channel 1). Control codes go
// twice, as decoders expect them.
function captionPairs() {
  const ctrl = (a, b) => [[a, b], [a, b]];
  const pairs = [];
  pairs.push(...ctrl(0x14, 0x20)); // resume caption loading (pop-on)
  pairs.push(...ctrl(0x14, 0x2e)); // erase non-displayed memory
  pairs.push(...ctrl(0x14, 0x70)); // row 15, column 0
  for (let i = 0; i < CAPTION.length; i += 2) {
    pairs.push([CAPTION.charCodeAt(i), i + 1 < CAPTION.length ? CAPTION.charCodeAt(i + 1) : 0]);
  }
  pairs.push(...ctrl(0x14, 0x2f)); // end of caption: show it
  const shown = pairs.length;
  const perFrame = new Array(FRAMES).fill(null).map(() => [0, 0]);
  pairs.forEach((p, i) => { perFrame[i] = p; });
  // Erase the displayed caption shortly before the end.
  const clearAt = FRAMES - FPS / 2;
  if (clearAt > shown + 1) {
    perFrame[clearAt] = [0x14, 0x2c];
    perFrame[clearAt + 1] = [0x14, 0x2c];
  }
  return perFrame.map(([a, b]) => [withOddParity(a), withOddParity(b)]);
}

// ITU-T T.35 user data registered: ATSC A/53 "GA94" cc_data.
function captionSeiPayload(pair) {
  const triplets = [
    [0xfc, pair[0], pair[1]], // marker bits, cc_valid, cc_type 0: field 1
    [0xf9, 0x80, 0x80],       // field 2 padding, not valid
  ];
  const bytes = [0xb5, 0x00, 0x31, 0x47, 0x41, 0x39, 0x34, 0x03];
  bytes.push(0x40 | triplets.length); // process_cc_data_flag, cc_count
  bytes.push(0xff);                   // em_data
  for (const t of triplets) bytes.push(...t);
  bytes.push(0xff);                   // marker bits
  return bytes;
}

function emulationPrevent(rbsp) {
  const out = [];
  let zeros = 0;
  for (const b of rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push(3);
      zeros = 0;
    }
    out.push(b);
    zeros = b === 0 ? zeros + 1 : 0;
  }
  return out;
}

function captionSeiNal(pair) {
  const payload = captionSeiPayload(pair);
  const rbsp = [4, payload.length, ...payload, 0x80]; // type 4, size, payload, stop bit
  return Buffer.from([0, 0, 0, 1, 0x06, ...emulationPrevent(rbsp)]);
}

// Start offsets of NAL units (the byte after each start code).
function nalStarts(stream) {
  const starts = [];
  for (let i = 0; i + 2 < stream.length; i++) {
    if (stream[i] === 0 && stream[i + 1] === 0 && stream[i + 2] === 1) {
      starts.push(i + 3);
      i += 2;
    }
  }
  return starts;
}

function insertCaptions(stream) {
  const pairs = captionPairs();
  const starts = nalStarts(stream);
  const parts = [];
  let copied = 0;
  let frame = 0;
  for (const s of starts) {
    const type = stream[s] & 0x1f;
    // first_mb_in_slice 0 (ue(v) "1") marks a picture's first slice.
    const firstSlice = (type === 1 || type === 5) && (stream[s + 1] & 0x80) !== 0;
    if (!firstSlice) continue;
    let codeStart = s - 3;
    if (codeStart > 0 && stream[codeStart - 1] === 0) codeStart--; // 4-byte start code
    parts.push(stream.subarray(copied, codeStart));
    parts.push(captionSeiNal(pairs[Math.min(frame, pairs.length - 1)]));
    copied = codeStart;
    frame++;
  }
  parts.push(stream.subarray(copied));
  if (frame !== FRAMES) throw new Error(`expected ${FRAMES} pictures, found ${frame}`);
  return Buffer.concat(parts);
}

function usage() {
  console.error('usage: make-h264-cc.js <output.mkv> [ffmpeg]\n' +
    '       make-h264-cc.js --plain --size WxH --seconds N [--damaged <copy>] <output> [ffmpeg]');
  process.exit(2);
}

function parseArgs(argv) {
  const options = { plain: false, size: '1920x1080', seconds: 10, damaged: null, rest: [] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--plain') options.plain = true;
    else if (a === '--size') options.size = argv[++i];
    else if (a === '--seconds') options.seconds = Number(argv[++i]);
    else if (a === '--damaged') options.damaged = argv[++i];
    else options.rest.push(a);
  }
  if (!/^\d+x\d+$/.test(options.size || '') || !(options.seconds > 0)) usage();
  if (options.damaged === undefined) usage();
  return options;
}

function runFfmpeg(ffmpeg, args) {
  execFileSync(ffmpeg, ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y', ...args],
    { stdio: ['ignore', 'inherit', 'inherit'] });
}

// Written under a temporary name and renamed, so a reader never sees half a clip.
function writeAtomically(output, write) {
  fs.mkdirSync(path.dirname(path.resolve(output)), { recursive: true });
  const partial = `${output}.partial${path.extname(output)}`;
  write(partial);
  fs.renameSync(partial, output);
}

// Spreads the damage over the middle third, in short runs, so that it hits
// picture and sound data and not only container headers the reader skips.
function damageMiddle(source, copy) {
  const bytes = fs.readFileSync(source);
  let x = 12345;
  const third = Math.floor(bytes.length / 3);
  for (let run = third; run < 2 * third; run += 8192) {
    for (let i = run; i < Math.min(run + 512, bytes.length); i++) {
      x ^= (x << 13) >>> 0; x >>>= 0;
      x ^= x >>> 17;
      x ^= (x << 5) >>> 0; x >>>= 0;
      bytes[i] = x & 0xff;
    }
  }
  writeAtomically(copy, (partial) => fs.writeFileSync(partial, bytes));
}

function makePlain(options, output, ffmpeg) {
  const format = path.extname(output).toLowerCase() === '.mkv' ? 'matroska' : 'mp4';
  writeAtomically(output, (partial) => runFfmpeg(ffmpeg, [
    '-f', 'lavfi', '-i', `testsrc2=size=${options.size}:rate=25`,
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000',
    '-t', String(options.seconds),
    '-c:v', 'libx264', '-preset', 'veryfast', '-crf', '30', '-g', '50', '-pix_fmt', 'yuv420p',
    '-c:a', 'aac', '-b:a', '64k', '-f', format, partial]));
  if (options.damaged) damageMiddle(output, options.damaged);
}

function main() {
  const options = parseArgs(process.argv.slice(2));
  const [output, ffmpegArg] = options.rest;
  const ffmpeg = ffmpegArg || 'ffmpeg';
  if (!output) usage();
  if (options.plain) {
    makePlain(options, output, ffmpeg);
    return;
  }
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'make-h264-cc-'));
  try {
    const raw = path.join(work, 'video.h264');
    const captioned = path.join(work, 'captioned.h264');
    runFfmpeg(ffmpeg, ['-f', 'lavfi', '-i', `testsrc2=size=1920x1080:rate=${FPS}`,
      '-frames:v', String(FRAMES), '-c:v', 'libx264', '-preset', 'veryfast', '-crf', '35',
      '-bf', '0', '-g', String(FPS), '-pix_fmt', 'yuv420p', '-threads', '1', '-f', 'h264', raw]);
    fs.writeFileSync(captioned, insertCaptions(fs.readFileSync(raw)));
    writeAtomically(output, (partial) => runFfmpeg(ffmpeg, [
      '-framerate', String(FPS), '-f', 'h264', '-i', captioned,
      '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${SECONDS}`,
      '-map', '0:v', '-map', '1:a', '-c:v', 'copy', '-c:a', 'aac', '-b:a', '64k',
      '-shortest', '-f', 'matroska', partial]));
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main();
