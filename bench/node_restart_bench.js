'use strict';
// Restart cost of the node: runs a copy of the staged application folder
// (<work>/exec/Vornu_Node) against a fake server (a tests/fake-server session
// in this process) and measures, N times each,
//   - the cold start: from starting the node binary to its registration (the
//     server's accepted socket connection);
//   - the restart: from the server's "/api/v2/restart-node" to the
//     registration of the node that the updater starts from the launcher.
// It prints the medians and means of both and their ratio. No service manager
// is in sight (a systemctl that finds nothing, INVOCATION_ID unset), so the
// node takes the road of a plain installation: hand-over, exit, start.
//
//   node bench/node_restart_bench.js --app <staged Vornu_Node folder> [--runs 5] [--work <folder>]

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { sleep, waitFor, startNodeServer } = require('./node_bench_server');

function options() {
  const out = { app: '', work: '', runs: 5 };
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) {
    const [name, value] = [argv[i], argv[i + 1]];
    if (name === '--app') out.app = value;
    else if (name === '--work') out.work = value;
    else if (name === '--runs') out.runs = Number(value);
    else throw new Error(`unknown option ${name}`);
  }
  if (!out.app) throw new Error('--app <staged Vornu_Node folder> is required');
  if (!out.work) out.work = fs.mkdtempSync(path.join(os.tmpdir(), 'vornu-restart-'));
  return out;
}

// Every process running a program of the application folder.
function processesOf(app) {
  const prefix = app + path.sep;
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    const pid = Number(entry);
    if (!pid) continue;
    try {
      if (fs.readlinkSync(`/proc/${pid}/exe`).startsWith(prefix)) found.push(pid);
    } catch {} // gone, or not ours to read
  }
  return found;
}

function killAll(app) {
  for (const pid of processesOf(app)) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  }
  return waitFor(() => processesOf(app).length === 0, 10000);
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;

async function main() {
  const opts = options();
  const exec = path.join(opts.work, 'exec');
  const app = path.join(exec, 'Vornu_Node');
  const root = path.join(opts.work, 'root');
  const bin = path.join(opts.work, 'bin');
  fs.rmSync(exec, { recursive: true, force: true });
  fs.cpSync(opts.app, app, { recursive: true, verbatimSymlinks: true });
  fs.mkdirSync(bin, { recursive: true });
  fs.writeFileSync(path.join(bin, 'systemctl'), '#!/bin/sh\necho none\n', { mode: 0o755 });
  fs.rmSync(root, { recursive: true, force: true });
  fs.mkdirSync(root, { recursive: true });

  const { session, port } = await startNodeServer('restart', opts.work, {
    idle: true,
    reply: (method, reqPath) =>
      reqPath === '/api/v2/cruddb' ? { status: 200, body: {} } : undefined,
  });
  const env = { ...process.env, rootDataPath: root, serverURL: `http://127.0.0.1:${port}`,
    apiKey: 'restart-key', nodeName: 'restart', PATH: `${bin}:${process.env.PATH}` };
  delete env.INVOCATION_ID;
  delete env.inContainer;
  const connections = () => session.nodeSocket.count('connection');
  const registered = async (before, what) => {
    if (!(await waitFor(() => connections() > before, 120000))) {
      throw new Error(`${what}: no registration within 120 s; see ${opts.work}`);
    }
    return process.hrtime.bigint();
  };
  const ms = (from, to) => Number(to - from) / 1e6;

  const cold = [];
  const restart = [];
  try {
    for (let run = 0; run < opts.runs; run++) {
      await killAll(app);
      const before = connections();
      const started = process.hrtime.bigint();
      const node = spawn(path.join(app, 'srcug', 'vask', 'Vornu_Node'), [], {
        env, stdio: 'ignore', detached: true });
      node.unref();
      const up = await registered(before, 'cold start');
      cold.push(ms(started, up));
      await sleep(2000); // the start-up's own work settles

      const again = connections();
      const asked = process.hrtime.bigint();
      if (session.nodeSocket.emit('/api/v2/restart-node', []) !== 1) {
        throw new Error('no node connected to restart');
      }
      restart.push(ms(asked, await registered(again, 'restart')));
      await sleep(2000);
    }
  } finally {
    await killAll(app);
    session.close();
  }

  const row = (label, values) => console.log(
    `${label.padEnd(32)} median ${median(values).toFixed(0).padStart(6)} ms   mean ` +
    `${mean(values).toFixed(0).padStart(6)} ms   (${values.map((v) => v.toFixed(0)).join(', ')})`);
  console.log(`node restart through the updater, ${opts.runs} runs each`);
  row('cold start to registration', cold);
  row('restart-node to registration', restart);
  console.log(`ratio restart / cold start (medians): ${(median(restart) / median(cold)).toFixed(2)}`);
  console.log(JSON.stringify({ coldMs: cold, restartMs: restart }));
}

main().catch((err) => {
  console.error(String(err.stack || err));
  process.exitCode = 1;
}).finally(() => setTimeout(() => process.exit(), 100));
