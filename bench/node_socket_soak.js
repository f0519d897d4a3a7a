'use strict';
// Soak test of the node's socket link: runs the staged node against a fake
// server (tests/fake-server session, in this process) and drops its
// connection every 30 s, alternating a socket.io disconnect by the server and
// a cut of every TCP connection. Reports the reconnects and the node's
// threads and open descriptors at the start and at the end.
//
//   node bench/node_socket_soak.js --node <Vornu_Node binary> [--seconds 600]
//        [--drop-every 30] [--work <folder>]
//
// Exit code 0 when the node ends with exactly one live connection, came back
// after every drop, and holds no more threads or descriptors than at the start.

const fs = require('fs');
const os = require('os');
const path = require('path');
const { sleep, waitFor, startNodeServer, startNode } = require('./node_bench_server');

const RECONNECT_WAIT_MS = 40000; // reconnect delay 10 s, plus the version gate and connect

function options() {
  const out = { seconds: 600, dropEvery: 30, node: '', work: '' };
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) {
    const [name, value] = [argv[i], argv[i + 1]];
    if (name === '--seconds') out.seconds = Number(value);
    else if (name === '--drop-every') out.dropEvery = Number(value);
    else if (name === '--node') out.node = value;
    else if (name === '--work') out.work = value;
    else throw new Error(`unknown option ${name}`);
  }
  if (!out.node) throw new Error('--node <Vornu_Node binary> is required');
  if (!out.work) out.work = fs.mkdtempSync(path.join(os.tmpdir(), 'vornu-soak-'));
  return out;
}

function countEntries(dir) {
  try {
    return fs.readdirSync(dir).length;
  } catch {
    return -1;
  }
}

function sample(pid) {
  return { threads: countEntries(`/proc/${pid}/task`), descriptors: countEntries(`/proc/${pid}/fd`) };
}

async function main() {
  const opts = options();
  // The server runs the node's own version: the version check answers with
  // the version the node sent.
  const { session, port } = await startNodeServer('soak', opts.work);
  const root = path.join(opts.work, 'root');
  const stub = session.nodeSocket;
  const connections = () => stub.records.filter((r) => r.type === 'connection').length;
  const live = () => stub.namespace.sockets.size;
  const started = startNode(opts.node, opts.work, port, 'soak');
  const node = started.child;
  const exited = started.exited;

  const report = { seconds: opts.seconds, dropEvery: opts.dropEvery, drops: 0 };
  try {
    if (!(await waitFor(() => live() === 1 || exited() !== null, 60000)) || live() !== 1) {
      throw new Error(`the node never connected (exit: ${exited()}); see ${opts.work}`);
    }
    await sleep(2000); // start-up threads that end by themselves are gone
    report.start = sample(node.pid);
    const started = Date.now();
    const end = started + opts.seconds * 1000;
    let nextDrop = started + opts.dropEvery * 1000;
    while (Date.now() < end && exited() === null) {
      if (Date.now() >= nextDrop) {
        report.drops += 1;
        if (report.drops % 2) stub.disconnect();
        else for (const socket of session.sockets) socket.destroy();
        nextDrop += opts.dropEvery * 1000;
      }
      await sleep(100);
    }
    const expected = 1 + report.drops;
    await waitFor(() => connections() >= expected && live() === 1, RECONNECT_WAIT_MS);
    await sleep(2000);
    report.end = sample(node.pid);
    report.connections = connections();
    report.reconnects = connections() - 1;
    report.liveConnections = live();
    report.registrations = (fs.readFileSync(path.join(root, 'logs', 'Vornu_Node_Log.txt'), 'utf8')
      .match(/Node connected & registered, count:/g) || []).length;
    report.nodeExited = exited();
  } finally {
    started.close();
    session.close();
  }

  const ok = exited() === null && report.liveConnections === 1 && report.reconnects >= report.drops &&
    report.end.threads <= report.start.threads && report.end.descriptors <= report.start.descriptors;
  console.log(`soak ${report.seconds} s, connection dropped every ${report.dropEvery} s`);
  console.log(`drops ${report.drops}, reconnects ${report.reconnects}, registrations ${report.registrations}, live connections at the end ${report.liveConnections}`);
  console.log(`threads     start ${report.start.threads}, end ${report.end.threads}`);
  console.log(`descriptors start ${report.start.descriptors}, end ${report.end.descriptors}`);
  console.log(JSON.stringify(report));
  console.log(ok ? 'PASS' : 'FAIL');
  process.exitCode = ok ? 0 : 1;
}

main().catch((err) => {
  console.error(String(err.stack || err));
  process.exitCode = 1;
}).finally(() => setTimeout(() => process.exit(), 100));
