'use strict';

// The tools a runner starts through child_process (spawn, exec, execFile,
// fork), known by pid while they run: reported to the node as "proc_info" /
// "proc_exit", and killed with everything below them when the runner has to
// go before its reply (its node died or closed its input, or SIGTERM came).

const fs = require('fs');
const childProcess = require('child_process');

// pid -> true when the tool leads a process group of its own (detached).
const running = new Map();

function residentBytes(pid) {
  try {
    const match = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return match ? Number(match[1]) * 1024 : 0;
  } catch (err) {
    return 0;
  }
}

// Every live process's parent, read from /proc/<pid>/stat (the field after
// the command name, which may itself hold spaces and parentheses).
function parentsByPid() {
  const parents = new Map();
  let names = [];
  try {
    names = fs.readdirSync('/proc');
  } catch (err) {
    return parents;
  }
  for (const name of names) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parents.set(Number(name), Number(fields[1]));
    } catch (err) {
      // gone meanwhile
    }
  }
  return parents;
}

function descendantsOf(roots) {
  const parents = parentsByPid();
  const found = new Set(roots);
  let grew = true;
  while (grew) {
    grew = false;
    for (const [pid, ppid] of parents) {
      if (!found.has(pid) && found.has(ppid)) {
        found.add(pid);
        grew = true;
      }
    }
  }
  for (const root of roots) found.delete(root);
  return [...found];
}

function killQuietly(pid) {
  try {
    process.kill(pid, 'SIGKILL');
  } catch (err) {
    // already gone
  }
}

// mkvpropedit edits a file in place: stopped half-way it could leave that
// file (perhaps the library file) broken, so it is left to finish, as the
// node leaves its own.
function isInPlaceEditor(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'mkvpropedit';
  } catch (err) {
    return false;
  }
}

// SIGKILL to every tracked tool, its process group when it leads one, and
// every process below it, but for in-place editors and what runs below them
// (a group holding one is killed process by process). A tool's pid stays
// unreaped until its exit is handled, which also takes it off the list, so
// no reused pid is hit.
function killTrackedTools() {
  const roots = [...running.keys()].filter((pid) => !isInPlaceEditor(pid));
  if (roots.length === 0) return;
  const below = descendantsOf(roots);
  const editors = below.filter(isInPlaceEditor);
  const spared = new Set(editors.length === 0 ? [] : [...editors, ...descendantsOf(editors)]);
  for (const pid of roots) {
    if (running.get(pid) && spared.size === 0) killQuietly(-pid);
    killQuietly(pid);
  }
  for (const pid of below) {
    if (!spared.has(pid)) killQuietly(pid);
  }
}

// Wraps ChildProcess.prototype.spawn so that every tool started is listed
// and reported through `sendFrame` while it runs.
function trackChildProcesses(sendFrame) {
  const proto = childProcess.ChildProcess.prototype;
  const originalSpawn = proto.spawn;
  proto.spawn = function spawnTracked(options) {
    const result = originalSpawn.apply(this, arguments);
    const pid = this.pid;
    const execPath = options && typeof options.file === 'string' ? options.file : null;
    if (Number.isInteger(pid) && pid > 0 && execPath !== null) {
      running.set(pid, Boolean(options.detached));
      const args = Array.isArray(options.args) ? options.args : [execPath];
      sendFrame({
        type: 'proc_info',
        procInfo: {
          ppid: process.pid,
          pid,
          execPath,
          filename: args.join(' '),
          lastUpdateTime: Date.now(),
          memory: { rss: residentBytes(pid), heapTotal: 0, heapUsed: 0, external: 0, arrayBuffers: 0 },
        },
      });
      this.once('exit', () => {
        running.delete(pid);
        sendFrame({ type: 'proc_exit', pid });
      });
    }
    return result;
  };
}

// The runner's end when its node is gone: its tools first, then itself.
function killTrackedToolsAndExit(exitCode) {
  killTrackedTools();
  process.exit(exitCode);
}

module.exports = { trackChildProcesses, killTrackedToolsAndExit };
