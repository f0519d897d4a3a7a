'use strict';
// The fake server's daemon: a control API on 127.0.0.1 through which each
// test opens its own session (own port, own replies, own records).
//
//   node daemon.js <stateDir> [--watch-pid <pid>]
//
// Writes <stateDir>/pid and, once listening, <stateDir>/control-port. With
// --watch-pid it ends when that process is gone (a test program that started
// its own daemon). It also ends after an hour without control calls, so a
// forgotten daemon does not live forever.
//
// Control API (JSON bodies and replies):
//   POST   /sessions                      -> { id, port, recordFile }
//   DELETE /sessions/:id                   ends the session (port closed)
//   POST   /sessions/:id/replies           { method, path, queue: [reply], default: reply,
//                                            member: { pointer, value } }: with `member`,
//                                          only for JSON bodies holding `value` at the
//                                          JSON pointer (e.g. "/data/workerID"); these
//                                          come before the path's other replies
//   DELETE /sessions/:id/replies           forgets every reply set
//   POST   /sessions/:id/store             { collection: { docID: doc } }: seeds the
//                                          document store that answers "/api/v2/cruddb"
//                                          requests no reply takes (getById, getAll,
//                                          insert, update, removeOne, incdec)
//   GET    /sessions/:id/store             the store's content, same form
//   GET    /sessions/:id/requests?min=N&timeoutMs=T
//                                          the records, waiting up to T ms for N of them
//   POST   /sessions/:id/stall             record requests but hold their replies
//   POST   /sessions/:id/recover           answer the held requests, stop holding
//   POST   /sessions/:id/upload-sink       { path }: multipart bodies to path are
//                                          hashed as they arrive (record `upload`)
//   POST   /sessions/:id/tls               -> { port }: the session also answers over
//                                          HTTPS there ("https://localhost:<port>", the
//                                          certificate of tests/socketio-peer/certs)
//   POST   /sessions/:id/proxy             -> { port }: a forward proxy (CONNECT tunnels
//                                          and absolute-form requests) on its own port
//   GET    /sessions/:id/proxy/records     what the proxy served: [{ kind, target }]
//   POST   /shutdown                       ends the daemon
// A reply: { status, headers: {..} or [[name, value], ..], body (text or JSON),
//   bodyBase64, bodyFile (a file streamed from disk with its length), delayMs, action: "reply" | "hang" | "close" | "reset" |
//   "close-after-head" | "short-body" (contentLength) | "chunks" (chunks:
//   [{ data | base64, delayMs }], hangAfterChunks) | "store" ("/api/v2/cruddb" only: the
//   document store answers, as when no reply is set) }.
//   POST   /sessions/:id/stop              stop listening, drop every connection
//   POST   /sessions/:id/start             listen again on the same port
//   GET    /sessions/:id/node-socket/records?type=T&min=N&timeoutMs=T
//                                          namespace "/node": handshake (headers),
//                                          connection, event (the node's emits), disconnect
//   POST   /sessions/:id/node-socket/refuse      { message, data } | { hold: true } | {}
//   POST   /sessions/:id/node-socket/on-connect  { emits: [{ event, args }] }
//   POST   /sessions/:id/node-socket/emit        { event, args } -> { count }
//   POST   /sessions/:id/node-socket/disconnect  -> { count }
// New behaviour goes under /sessions/:id/.

const fs = require('fs');
const path = require('path');
const express = require('express');
const { Session } = require('./session');

const IDLE_EXIT_MS = 60 * 60 * 1000;

function writeFileAtomic(file, text) {
  const tmp = `${file}.tmp${process.pid}`;
  fs.writeFileSync(tmp, text);
  fs.renameSync(tmp, file);
}

function main() {
  const stateDir = path.resolve(process.argv[2]);
  const watchIndex = process.argv.indexOf('--watch-pid');
  const watchPid = watchIndex > 0 ? Number(process.argv[watchIndex + 1]) : 0;
  const sessionDir = path.join(stateDir, 'sessions');
  fs.mkdirSync(sessionDir, { recursive: true });

  const sessions = new Map();
  let nextId = 1;
  let lastCall = Date.now();

  const shutdown = (why) => {
    console.log(`fake server stopping: ${why}`);
    for (const session of sessions.values()) session.close();
    process.exit(0);
  };
  process.on('SIGTERM', () => shutdown('SIGTERM'));
  process.on('SIGINT', () => shutdown('SIGINT'));

  setInterval(() => {
    if (Date.now() - lastCall > IDLE_EXIT_MS) shutdown('idle');
    if (watchPid) {
      try {
        process.kill(watchPid, 0);
      } catch {
        shutdown(`process ${watchPid} is gone`);
      }
    }
  }, 1000).unref();

  const app = express();
  app.disable('x-powered-by');
  app.use(express.json({ limit: '64mb' }));
  app.use((req, res, next) => {
    lastCall = Date.now();
    next();
  });

  const withSession = (handler) => async (req, res) => {
    const session = sessions.get(req.params.id);
    if (!session) {
      res.status(404).json({ error: `no session ${req.params.id}` });
      return;
    }
    try {
      await handler(session, req, res);
    } catch (err) {
      res.status(500).json({ error: String(err.stack || err) });
    }
  };

  app.post('/sessions', async (req, res) => {
    const id = String(nextId++);
    const session = new Session(id, path.join(sessionDir, `${id}.jsonl`));
    try {
      const port = await session.listen();
      sessions.set(id, session);
      res.json({ id, port, recordFile: session.recordFile });
    } catch (err) {
      session.close();
      res.status(500).json({ error: String(err) });
    }
  });

  app.delete('/sessions/:id', withSession((session, req, res) => {
    sessions.delete(session.id);
    session.close();
    res.json({ closed: session.id });
  }));

  app.post('/sessions/:id/replies', withSession((session, req, res) => {
    session.setReplies(req.body || {});
    res.json({ ok: true });
  }));

  app.delete('/sessions/:id/replies', withSession((session, req, res) => {
    session.clearReplies();
    res.json({ ok: true });
  }));

  app.post('/sessions/:id/store', withSession((session, req, res) => {
    session.seedStore(req.body);
    res.json({});
  }));

  app.get('/sessions/:id/store', withSession((session, req, res) => {
    res.json(session.storeContent());
  }));

  app.get('/sessions/:id/requests', withSession(async (session, req, res) => {
    const min = Number(req.query.min || 0);
    const timeoutMs = Number(req.query.timeoutMs || 0);
    if (min > 0) await session.waitForRequests(min, timeoutMs);
    res.json(session.records);
  }));

  app.post('/sessions/:id/stall', withSession((session, req, res) => {
    session.stall();
    res.json({ ok: true });
  }));

  app.post('/sessions/:id/recover', withSession((session, req, res) => {
    session.recover();
    res.json({ ok: true });
  }));

  app.post('/sessions/:id/upload-sink', withSession((session, req, res) => {
    session.receiveUploads(String((req.body || {}).path || ''));
    res.json({ ok: true });
  }));

  app.post('/sessions/:id/stop', withSession(async (session, req, res) => {
    await session.stop();
    res.json({ ok: true });
  }));

  app.post('/sessions/:id/start', withSession(async (session, req, res) => {
    res.json({ port: await session.start() });
  }));

  app.post('/sessions/:id/tls', withSession(async (session, req, res) => {
    res.json({ port: await session.startTls() });
  }));

  app.post('/sessions/:id/proxy', withSession(async (session, req, res) => {
    res.json({ port: await session.startProxy() });
  }));

  app.get('/sessions/:id/proxy/records', withSession((session, req, res) => {
    res.json(session.proxy ? session.proxy.records : []);
  }));

  app.get('/sessions/:id/node-socket/records', withSession(async (session, req, res) => {
    const type = String(req.query.type || '');
    const min = Number(req.query.min || 0);
    const timeoutMs = Number(req.query.timeoutMs || 0);
    res.json(await session.nodeSocket.wait(type, min, timeoutMs));
  }));

  app.post('/sessions/:id/node-socket/refuse', withSession((session, req, res) => {
    session.nodeSocket.refuse(req.body || {});
    res.json({ ok: true });
  }));

  app.post('/sessions/:id/node-socket/on-connect', withSession((session, req, res) => {
    session.nodeSocket.onConnect((req.body || {}).emits);
    res.json({ ok: true });
  }));

  app.post('/sessions/:id/node-socket/emit', withSession((session, req, res) => {
    const body = req.body || {};
    res.json({ count: session.nodeSocket.emit(String(body.event || ''), body.args) });
  }));

  app.post('/sessions/:id/node-socket/disconnect', withSession((session, req, res) => {
    res.json({ count: session.nodeSocket.disconnect() });
  }));

  app.post('/shutdown', (req, res) => {
    res.json({ ok: true });
    setImmediate(() => shutdown('shutdown call'));
  });

  const server = app.listen(0, '127.0.0.1', () => {
    writeFileAtomic(path.join(stateDir, 'pid'), String(process.pid));
    writeFileAtomic(path.join(stateDir, 'control-port'), String(server.address().port));
    console.log(`fake server control port ${server.address().port}, pid ${process.pid}`);
  });
}

main();
