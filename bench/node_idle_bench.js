'use strict';
// Idle cost of the node: runs the staged node against a fake server (a
// tests/fake-server session in this process) that registers it and answers
// its relays and worker-limit polls with no work, and measures over a window
// of N minutes, once it is connected, the node's wake-ups (voluntary context
// switches of all its threads), CPU time and peak resident memory beside the
// same figures of an idle `sleep` process started with it, and each against
// its goal (at most 2 wake-ups per second, 0.1 % of one core, 17.5 MB).
//
//   node bench/node_idle_bench.js --node <Vornu_Node binary> [--minutes 10] [--work <folder>]

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, execFileSync } = require('child_process');
const { sleep, waitFor, startNodeServer, startNode } = require('./node_bench_server');
const TICKS = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;

function options() {
  const out = { minutes: 10, node: '', work: '' };
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) {
    const [name, value] = [argv[i], argv[i + 1]];
    if (name === '--minutes') out.minutes = Number(value);
    else if (name === '--node') out.node = value;
    else if (name === '--work') out.work = value;
    else throw new Error(`unknown option ${name}`);
  }
  if (!out.node) throw new Error('--node <Vornu_Node binary> is required');
  if (!out.work) out.work = fs.mkdtempSync(path.join(os.tmpdir(), 'vornu-idle-'));
  return out;
}

// CPU seconds (user + system) of the process itself, and its memory figures in KiB.
function sample(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const cpu = (Number(fields[11]) + Number(fields[12])) / TICKS; // utime, stime (fields 14, 15)
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (key) => Number((status.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm')) || [0, 0])[1]);
  return { cpu, hwm: kib('VmHWM'), rss: kib('VmRSS') };
}

// Voluntary and involuntary context switches of each thread, by thread id. A
// thread blocks once per voluntary switch, so those count its wake-ups.
function switches(pid) {
  const out = new Map();
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const status = fs.readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
      const field = (key) => Number((status.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm')) || [0, 0])[1]);
      const name = fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim();
      out.set(tid, { name, voluntary: field('voluntary_ctxt_switches'),
        involuntary: field('nonvoluntary_ctxt_switches') });
    } catch {} // the thread ended meanwhile
  }
  return out;
}

// Switches during the window; a thread born in it counts from zero.
function switchesBetween(before, after) {
  let voluntary = 0;
  let involuntary = 0;
  const byName = {};
  for (const [tid, end] of after) {
    const start = before.get(tid) || { voluntary: 0, involuntary: 0 };
    voluntary += end.voluntary - start.voluntary;
    involuntary += end.involuntary - start.involuntary;
    byName[end.name] = (byName[end.name] || 0) + end.voluntary - start.voluntary;
  }
  return { voluntary, involuntary, threads: after.size, byName };
}

const ratio = (a, b) => (b > 0 ? (a / b).toFixed(1) : 'n/a');

async function main() {
  const opts = options();
  // The server runs the node's own version and has no work.
  const { session, port } = await startNodeServer('idle', opts.work, { idle: true });
  const live = () => session.nodeSocket.namespace.sockets.size;
  const started = startNode(opts.node, opts.work, port, 'idle');
  const node = started.child;
  const exited = started.exited;
  const idle = spawn('sleep', [String(opts.minutes * 60 + 600)], { stdio: 'ignore' });

  try {
    if (!(await waitFor(() => live() === 1 || exited() !== null, 60000)) || live() !== 1) {
      throw new Error(`the node never connected (exit: ${exited()}); see ${opts.work}`);
    }
    await sleep(5000); // start-up work (self-tests, clean-up) is over
    const requestsBefore = session.records.length;
    const nodeStart = sample(node.pid);
    const sleepStart = sample(idle.pid);
    const switchesStart = switches(node.pid);
    const sleepSwitchesStart = switches(idle.pid);
    await sleep(opts.minutes * 60000);
    if (exited() !== null) throw new Error(`the node ended during the window (exit: ${exited()})`);
    const switchesEnd = switches(node.pid);
    const sleepSwitchesEnd = switches(idle.pid);
    const nodeEnd = sample(node.pid);
    const sleepEnd = sample(idle.pid);
    const woke = switchesBetween(switchesStart, switchesEnd);
    const sleepWoke = switchesBetween(sleepSwitchesStart, sleepSwitchesEnd);
    const seen = session.records.slice(requestsBefore);
    const count = (p) => seen.filter((r) => r.path === p).length;

    if (count('/api/v2/update-node-relay') === 0) {
      console.log('note: no relay was sent; the node relays only once its plugins are synced ' +
        'after registration');
    }
    const nodeCpu = nodeEnd.cpu - nodeStart.cpu;
    const sleepCpu = sleepEnd.cpu - sleepStart.cpu;
    console.log(`idle window ${opts.minutes} min, node connected (live connections ${live()})`);
    console.log(`server saw: ${count('/api/v2/update-node-relay')} relays, ` +
      `${count('/api/v2/poll-worker-limits')} polls, ${seen.length} requests in all`);
    console.log(`CPU time   node ${nodeCpu.toFixed(2)} s   sleep ${sleepCpu.toFixed(2)} s   ` +
      `(node ${(100 * nodeCpu / (opts.minutes * 60)).toFixed(3)} % of one core; clock tick ${1000 / TICKS} ms)`);
    console.log(`peak RSS   node ${nodeEnd.hwm} KiB   sleep ${sleepEnd.hwm} KiB   ratio ${ratio(nodeEnd.hwm, sleepEnd.hwm)}`);
    console.log(`RSS at end node ${nodeEnd.rss} KiB   sleep ${sleepEnd.rss} KiB   (node at window start ${nodeStart.rss} KiB)`);
    const seconds = opts.minutes * 60;
    const wakeRate = woke.voluntary / seconds;
    const cpuShare = (100 * nodeCpu) / seconds;
    const rssMb = (nodeEnd.hwm * 1024) / 1e6;
    console.log(`wake-ups   node ${wakeRate.toFixed(2)} /s over ${woke.threads} threads ` +
      `(${woke.involuntary} preemptions in the window)   sleep ${(sleepWoke.voluntary / seconds).toFixed(2)} /s`);
    console.log('wake-ups by thread name: ' + Object.entries(woke.byName)
      .sort((a, b) => b[1] - a[1]).map(([name, n]) => `${name} ${(n / seconds).toFixed(2)}/s`).join(', '));
    console.log('against the goals       figure      goal   ratio');
    const goal = (label, figure, limit, digits) => console.log(
      `${label.padEnd(20)} ${figure.toFixed(digits).padStart(9)} ${String(limit).padStart(9)} ${(figure / limit).toFixed(2).padStart(7)}`);
    goal('wake-ups per second', wakeRate, 2, 2);
    goal('CPU, % of one core', cpuShare, 0.1, 3);
    goal('peak RSS, MB', rssMb, 17.5, 2);
    console.log(JSON.stringify({ minutes: opts.minutes, nodeStart, nodeEnd, sleepStart, sleepEnd, woke }));
  } finally {
    started.close();
    idle.kill('SIGKILL');
    session.close();
  }
}

main().catch((err) => {
  console.error(String(err.stack || err));
  process.exitCode = 1;
}).finally(() => setTimeout(() => process.exit(), 100));
