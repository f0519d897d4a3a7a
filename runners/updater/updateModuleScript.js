'use strict';
// The updater: started detached by the node with its record as the second
// argument, it signals that it runs, waits for the node to end, swaps the
// staged build in for "update" (in place of the application folder the node
// ran from, which keeps its name), and starts the node again. Under a service
// manager it starts nothing (the service restarts the node); in a container
// it ends the node instead. Every step goes to Vornu_Node_Updater_Log.txt.
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');

const record = JSON.parse(process.argv[2]);
const nodePid = process.ppid;
const name = record.config.name;
const logFile = path.join(record.logPathDir, `${name}_Updater_Log.txt`);

function log(line) {
  try {
    fs.appendFileSync(logFile, `${new Date().toISOString()} ${line}\n`);
  } catch (e) {
    // Nowhere to report it.
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Once the node has ended this process is handed to another parent.
const nodeRunning = () => process.ppid === nodePid;

function kill(pid, signal) {
  try {
    process.kill(pid, signal);
  } catch (e) {
    // Already gone.
  }
}

async function waitForNode() {
  for (let i = 0; i < 600 && nodeRunning(); i++) await sleep(100);
  if (!nodeRunning()) return;
  log(`Node ${nodePid} still running after 60 s, killing it`);
  kill(nodePid, 'SIGKILL');
  for (let i = 0; i < 100 && nodeRunning(); i++) await sleep(100);
}

function killFromLaunchDir() {
  const prefix = record.launchExeDir + path.sep;
  for (const entry of fs.readdirSync('/proc')) {
    const pid = Number(entry);
    if (!pid || pid === process.pid) continue;
    let exe = '';
    try {
      exe = fs.readlinkSync(`/proc/${pid}/exe`);
    } catch (e) {
      continue;
    }
    if (exe.startsWith(prefix)) {
      log(`Ending ${pid} (${exe})`);
      kill(pid, 'SIGKILL');
    }
  }
}

function isExecutableFile(file) {
  try {
    const st = fs.statSync(file);
    return st.isFile() && (st.mode & 0o111) !== 0;
  } catch (e) {
    return false;
  }
}

function moveAcross(from, to) {
  try {
    fs.renameSync(from, to);
  } catch (e) {
    if (e.code !== 'EXDEV') throw e;
    fs.cpSync(from, to, { recursive: true, verbatimSymlinks: true, preserveTimestamps: true });
    fs.rmSync(from, { recursive: true, force: true });
  }
}

// The launcher started after the swap, inside the new build: the one the
// node runs through, found at the same place in the new tree.
function freshLauncher(current, fresh) {
  const inBuild = path.relative(current, record.launchExePath);
  const outside = !inBuild || inBuild.startsWith('..') || path.isAbsolute(inBuild);
  return path.join(fresh, outside ? name : inBuild);
}

// `current` is the application folder the node ran from, whatever its name:
// the new build takes that name, so the launcher path stays the same.
function swapBuilds() {
  const current = record.launchExeDir;
  const fresh = path.join(record.appsDir, `${name}_New`);
  if (!isExecutableFile(freshLauncher(current, fresh))) {
    log(`New build missing or without its launcher: ${fresh}; keeping the running build`);
    return;
  }
  log(`New build checked: ${fresh}`);
  const stamp = Date.now();
  const aside = path.join(record.appsDir, `${name}_Old_${stamp}`);
  fs.renameSync(current, aside);
  log(`Old build set aside: ${aside}`);
  try {
    fs.renameSync(fresh, current);
  } catch (e) {
    log(`Cannot put the new build in place: ${e.message}; restoring the old build`);
    fs.renameSync(aside, current);
    return;
  }
  log(`New build in place: ${current}`);
  fs.mkdirSync(record.toDeletePath, { recursive: true });
  const target = path.join(record.toDeletePath, `${name}_${stamp}`);
  moveAcross(aside, target);
  log(`Old build moved: ${target}`);
}

function startNode() {
  const child = spawn(record.launchExePath, [], { detached: true, stdio: 'ignore' });
  child.on('error', (e) => log(`Cannot start ${record.launchExePath}: ${e.message}`));
  child.on('spawn', () => log(`Launcher started: ${record.launchExePath} (${child.pid})`));
  child.unref();
}

async function main() {
  log(`Updater started for "${record.action}", node ${nodePid}`);
  fs.writeFileSync(record.signalFilePath, '');
  const standalone = !record.underServiceManager && !record.inDocker;
  if (standalone) {
    await waitForNode();
    if (record.killAllProcessesDuringUpdate) killFromLaunchDir();
  }
  if (record.action === 'update') {
    try {
      swapBuilds();
    } catch (e) {
      log(`Update failed: ${e.message}`);
    }
  }
  if (record.underServiceManager) {
    log('Under a service manager: it starts the node');
  } else if (record.inDocker) {
    log(`In a container: ending the node ${nodePid}`);
    kill(nodePid, 'SIGTERM');
    for (let i = 0; i < 100 && nodeRunning(); i++) await sleep(100);
    if (nodeRunning()) kill(nodePid, 'SIGKILL');
  } else {
    startNode();
  }
}

main().catch((e) => log(`Updater failed: ${e.stack || e}`));
