'use strict';
// Starts and stops the fake server's daemon.
//
//   node control.js start <stateDir> [--watch-pid <pid>]
//   node control.js stop <stateDir>
//
// start: launches the daemon detached (its output in <stateDir>/daemon.log),
// waits until it has written <stateDir>/control-port and exits 0. stop: ends
// the daemon named by <stateDir>/pid and exits 0, also when it is gone.

const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');

const START_WAIT_MS = 15000;
const STOP_WAIT_MS = 5000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

function readPid(stateDir) {
  try {
    const pid = Number(fs.readFileSync(path.join(stateDir, 'pid'), 'utf8').trim());
    return Number.isInteger(pid) && pid > 0 ? pid : 0;
  } catch {
    return 0;
  }
}

// Guards against a stale pid file naming a process that reused the number.
function isOurDaemon(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(path.join(__dirname, 'daemon.js'));
  } catch {
    return false;
  }
}

async function stop(stateDir) {
  const pid = readPid(stateDir);
  if (pid && alive(pid) && isOurDaemon(pid)) {
    process.kill(pid, 'SIGTERM');
    // A zombie has an empty command line, so it counts as gone here.
    const running = () => alive(pid) && isOurDaemon(pid);
    const until = Date.now() + STOP_WAIT_MS;
    while (running() && Date.now() < until) await sleep(20);
    if (running()) process.kill(pid, 'SIGKILL');
  }
  for (const name of ['pid', 'control-port']) fs.rmSync(path.join(stateDir, name), { force: true });
}

async function start(stateDir, extraArgs) {
  fs.mkdirSync(stateDir, { recursive: true });
  await stop(stateDir); // a daemon left over from an aborted run
  const log = fs.openSync(path.join(stateDir, 'daemon.log'), 'a');
  const child = spawn(process.execPath, [path.join(__dirname, 'daemon.js'), stateDir, ...extraArgs], {
    detached: true,
    stdio: ['ignore', log, log],
  });
  let exited = null;
  child.on('exit', (code, signal) => {
    exited = `daemon exited early (${signal || code}); see ${path.join(stateDir, 'daemon.log')}`;
  });
  child.unref();
  fs.closeSync(log);

  const portFile = path.join(stateDir, 'control-port');
  const until = Date.now() + START_WAIT_MS;
  while (Date.now() < until) {
    if (exited) throw new Error(exited);
    if (fs.existsSync(portFile)) return;
    await sleep(25);
  }
  try {
    process.kill(child.pid, 'SIGKILL');
  } catch {}
  throw new Error(`daemon did not start within ${START_WAIT_MS} ms`);
}

async function main() {
  const [command, stateDir, ...rest] = process.argv.slice(2);
  if (!stateDir || (command !== 'start' && command !== 'stop')) {
    console.error('usage: control.js start|stop <stateDir> [--watch-pid <pid>]');
    process.exit(2);
  }
  const dir = path.resolve(stateDir);
  if (command === 'start') await start(dir, rest);
  else await stop(dir);
}

main().then(
  () => process.exit(0),
  (err) => {
    console.error(String(err.stack || err));
    process.exit(1);
  },
);
