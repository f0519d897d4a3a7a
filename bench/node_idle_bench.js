'use strict';
// Idle cost of the node: runs the staged node against a fake server (a
// tests/fake-server session in this process) that registers it and answers
// its relays and worker-limit polls with no work, and measures over a window
// of N minutes, once it is connected, the node's CPU time and peak resident
// memory beside the same figures of an idle `sleep` process started with it.
//
//   node bench/node_idle_bench.js --node <Vornu_Node binary> [--minutes 10] [--work <folder>]

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, execFileSync } = require('child_process');
const { Session } = require('../tests/fake-server/session');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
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

async function waitFor(check, timeoutMs) {
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    if (check()) return true;
    await sleep(100);
  }
  return check();
}

const ratio = (a, b) => (b > 0 ? (a / b).toFixed(1) : 'n/a');

async function main() {
  const opts = options();
  const root = path.join(opts.work, 'root');
  fs.rmSync(root, { recursive: true, force: true });
  fs.mkdirSync(root, { recursive: true });

  const session = new Session('idle', path.join(opts.work, 'requests.jsonl'));
  // The server runs the node's own version and has no work.
  session.takeReply = function takeReply(method, reqPath) {
    if (reqPath === '/api/v2/nodes/version-check') {
      const record = this.records[this.records.length - 1];
      let version = '';
      try {
        version = JSON.parse(record.body).data.nodeVersion;
      } catch {}
      return { status: 200, body: { version } };
    }
    if (reqPath === '/api/v2/update-node-relay') return { status: 200, body: 'ok' };
    if (reqPath === '/api/v2/poll-worker-limits') return { status: 200, body: {} };
    return Session.prototype.takeReply.call(this, method, reqPath);
  };
  const port = await session.listen();
  session.nodeSocket.onConnect([{ event: '/node/connected', args: [{}] }]);
  const live = () => session.nodeSocket.namespace.sockets.size;

  const out = fs.openSync(path.join(opts.work, 'node-stdout.txt'), 'w');
  const node = spawn(opts.node, [], {
    env: {
      ...process.env,
      rootDataPath: root,
      serverURL: `http://127.0.0.1:${port}`,
      apiKey: 'idle-key',
      nodeName: 'idle',
    },
    stdio: ['ignore', out, out],
  });
  let exited = null;
  node.on('exit', (code, signal) => {
    exited = signal || code;
  });
  const idle = spawn('sleep', [String(opts.minutes * 60 + 600)], { stdio: 'ignore' });

  try {
    if (!(await waitFor(() => live() === 1 || exited !== null, 60000)) || live() !== 1) {
      throw new Error(`the node never connected (exit: ${exited}); see ${opts.work}`);
    }
    await sleep(5000); // start-up work (self-tests, clean-up) is over
    const requestsBefore = session.records.length;
    const nodeStart = sample(node.pid);
    const sleepStart = sample(idle.pid);
    await sleep(opts.minutes * 60000);
    if (exited !== null) throw new Error(`the node ended during the window (exit: ${exited})`);
    const nodeEnd = sample(node.pid);
    const sleepEnd = sample(idle.pid);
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
    console.log(JSON.stringify({ minutes: opts.minutes, nodeStart, nodeEnd, sleepStart, sleepEnd }));
  } finally {
    node.kill('SIGKILL');
    idle.kill('SIGKILL');
    session.close();
    fs.closeSync(out);
  }
}

main().catch((err) => {
  console.error(String(err.stack || err));
  process.exitCode = 1;
}).finally(() => setTimeout(() => process.exit(), 100));
