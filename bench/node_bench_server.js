'use strict';
// What the benchmarks that run the staged node share: a fake server session
// (tests/fake-server, in the benchmark's own process) that runs the node's
// own version and registers it on every connection, and the node started
// against it with its data in a work folder.

const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { Session } = require('../tests/fake-server/session');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(check, timeoutMs) {
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    if (check()) return true;
    await sleep(100);
  }
  return check();
}

// A listening session. The version check answers with the version the node
// sent; `reply(method, path)` may answer any request first (undefined: no
// answer of its own); with `idle`, relays and worker-limit polls get "no
// work". Returns { session, port }.
async function startNodeServer(name, work, { idle = false, reply } = {}) {
  fs.mkdirSync(work, { recursive: true });
  const session = new Session(name, path.join(work, 'requests.jsonl'));
  session.takeReply = function takeReply(method, reqPath) {
    const own = reply ? reply(method, reqPath) : undefined;
    if (own !== undefined) return own;
    if (reqPath === '/api/v2/nodes/version-check') {
      const record = this.records[this.records.length - 1];
      let version = '';
      try {
        version = JSON.parse(record.body).data.nodeVersion;
      } catch {}
      return { status: 200, body: { version } };
    }
    if (idle && reqPath === '/api/v2/update-node-relay') return { status: 200, body: 'ok' };
    if (idle && reqPath === '/api/v2/poll-worker-limits') return { status: 200, body: {} };
    return Session.prototype.takeReply.call(this, method, reqPath);
  };
  const port = await session.listen();
  session.nodeSocket.onConnect([{ event: '/node/connected', args: [{}] }]);
  return { session, port };
}

// Starts the node binary with its data under <work>/root (made empty) and its
// output in <work>/node-stdout.txt. Returns { child, exited(), close() }.
function startNode(binary, work, port, name) {
  const root = path.join(work, 'root');
  fs.rmSync(root, { recursive: true, force: true });
  fs.mkdirSync(root, { recursive: true });
  const out = fs.openSync(path.join(work, 'node-stdout.txt'), 'w');
  const child = spawn(binary, [], {
    env: {
      ...process.env,
      rootDataPath: root,
      serverURL: `http://127.0.0.1:${port}`,
      apiKey: `${name}-key`,
      nodeName: name,
    },
    stdio: ['ignore', out, out],
  });
  let exited = null;
  child.on('exit', (code, signal) => {
    exited = signal || code;
  });
  return {
    child,
    exited: () => exited,
    close: () => {
      child.kill('SIGKILL');
      fs.closeSync(out);
    },
  };
}

module.exports = { sleep, waitFor, startNodeServer, startNode };
