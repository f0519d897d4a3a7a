'use strict';
// Memory of the node after large server data: runs the staged node against a
// fake server (a tests/fake-server session in this process) that registers it
// and has no work, notes its idle resident memory, then answers one
// worker-limit poll with a 50 MiB body and sends ten 5 MiB socket events. It
// prints the node's peak resident memory beside its bound (twice the largest
// body plus the idle figure) and, 60 s later, its resident memory beside
// idle + 8 MB, each as a ratio.
//
//   node bench/node_memory_bench.js --node <Vornu_Node binary> [--work <folder>]
//     [--reply-mib 50] [--event-mib 5] [--events 10] [--after-s 60]

const fs = require('fs');
const os = require('os');
const path = require('path');
const { sleep, waitFor, startNodeServer, startNode } = require('./node_bench_server');

const MIB = 1024 * 1024;

function options() {
  const out = { node: '', work: '', replyMib: 50, eventMib: 5, events: 10, afterS: 60 };
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) {
    const [name, value] = [argv[i], argv[i + 1]];
    if (name === '--node') out.node = value;
    else if (name === '--work') out.work = value;
    else if (name === '--reply-mib') out.replyMib = Number(value);
    else if (name === '--event-mib') out.eventMib = Number(value);
    else if (name === '--events') out.events = Number(value);
    else if (name === '--after-s') out.afterS = Number(value);
    else throw new Error(`unknown option ${name}`);
  }
  if (!out.node) throw new Error('--node <Vornu_Node binary> is required');
  if (!out.work) out.work = fs.mkdtempSync(path.join(os.tmpdir(), 'vornu-memory-'));
  return out;
}

// Resident memory now and at its peak, in KiB.
function memory(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (key) => Number((status.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm')) || [0, 0])[1]);
  return { rss: kib('VmRSS'), hwm: kib('VmHWM') };
}

// Resets the peak so that it covers only what follows (Linux 4.0+).
function resetPeak(pid) {
  fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
}

// A worker-limit poll reply of about `bytes` bytes: the counts the node reads
// and a record list it has no use for, as a server with a fault might send.
function largePollReply(bytes) {
  const item = 'r'.repeat(1000);
  const count = Math.ceil(bytes / (item.length + 3));
  const head = '{"workerLimits":{"transcodecpu":0,"transcodegpu":0,"healthcheckcpu":0,' +
    '"healthcheckgpu":0},"queueLengths":{"transcodecpu":0,"transcodegpu":0,' +
    '"healthcheckcpu":0,"healthcheckgpu":0},"processPriority":"normal","records":[';
  const parts = [head];
  for (let i = 0; i < count; i++) parts.push(i ? `,"${item}"` : `"${item}"`);
  parts.push(']}');
  return parts.join('');
}

const mb = (kib) => (kib * 1024) / 1e6;

async function main() {
  const opts = options();
  const bigReply = largePollReply(opts.replyMib * MIB);
  let armed = false;
  let bigServed = 0;
  // The server runs the node's own version and has no work; once armed, the
  // next worker-limit poll gets the large reply.
  const { session, port } = await startNodeServer('memory', opts.work, {
    idle: true,
    reply: (method, reqPath) => {
      if (reqPath !== '/api/v2/poll-worker-limits' || !armed) return undefined;
      armed = false;
      bigServed += 1;
      return { status: 200, body: bigReply, headers: { 'Content-Type': 'application/json' } };
    },
  });
  const live = () => session.nodeSocket.namespace.sockets.size;
  const polls = () => session.records.filter((r) => r.path === '/api/v2/poll-worker-limits').length;
  const started = startNode(opts.node, opts.work, port, 'memory');
  const node = started.child;
  const exited = started.exited;

  try {
    if (!(await waitFor(() => live() === 1 || exited() !== null, 60000)) || live() !== 1) {
      throw new Error(`the node never connected (exit: ${exited()}); see ${opts.work}`);
    }
    if (!(await waitFor(() => polls() >= 1 || exited() !== null, 60000)) || polls() < 1) {
      throw new Error(`the node never polled its worker limits; see ${opts.work}`);
    }
    await sleep(10000); // start-up work (self-tests, clean-up, plugin sync) is over
    const idle = memory(node.pid);
    resetPeak(node.pid);

    armed = true;
    if (!(await waitFor(() => bigServed === 1 || exited() !== null, 60000)) || bigServed !== 1) {
      throw new Error(`the node did not poll again; see ${opts.work}`);
    }
    // The reply is read and applied by the next request at the latest.
    const after = polls();
    await waitFor(() => polls() > after || exited() !== null, 30000);
    const pad = 'e'.repeat(opts.eventMib * MIB);
    for (let i = 0; i < opts.events; i++) {
      session.nodeSocket.emit('/api/v2/get-init-plugin-download', [{ i, pad }]);
    }
    const answered = () => session.nodeSocket.records.filter(
      (r) => r.type === 'event' && r.event === '/api/v2/get-init-plugin-download-response').length;
    await waitFor(() => answered() >= opts.events || exited() !== null, 60000);
    await sleep(1000);
    if (exited() !== null) throw new Error(`the node ended (exit: ${exited()}); see ${opts.work}`);
    const peak = memory(node.pid);
    await sleep(opts.afterS * 1000);
    if (exited() !== null) throw new Error(`the node ended (exit: ${exited()}); see ${opts.work}`);
    const later = memory(node.pid);

    const largest = Math.max(Buffer.byteLength(bigReply), opts.eventMib * MIB) / 1024;
    const peakBound = 2 * largest + idle.rss;
    const laterBound = idle.rss + 8e6 / 1024;
    console.log(`large data: one ${(Buffer.byteLength(bigReply) / MIB).toFixed(1)} MiB poll reply, ` +
      `${opts.events} socket events of ${opts.eventMib} MiB (${answered()} answered)`);
    console.log('                          node (MB)   bound (MB)   ratio');
    const row = (label, kib, bound) => console.log(
      `${label.padEnd(24)} ${mb(kib).toFixed(1).padStart(10)} ${mb(bound).toFixed(1).padStart(12)} ${(kib / bound).toFixed(2).padStart(7)}`);
    console.log(`idle RSS ${mb(idle.rss).toFixed(1)} MB`);
    row('peak RSS (2 x body+idle)', peak.hwm, peakBound);
    row(`RSS ${opts.afterS} s later (idle+8)`, later.rss, laterBound);
    console.log(JSON.stringify({ idle, peak, later, largestKib: largest }));
  } finally {
    started.close();
    session.close();
  }
}

main().catch((err) => {
  console.error(String(err.stack || err));
  process.exitCode = 1;
}).finally(() => setTimeout(() => process.exit(), 100));
