'use strict';
// One test's stand-in server: an express app and a socket.io server on one
// HTTP server listening on its own 127.0.0.1 port. It records every request
// (JSON lines in a file, and in memory for the control API) and answers with
// the replies the test has set; unmatched requests get 404 with a JSON body,
// but for the plugin download, which gets a small archive (plugin_archive.js).

const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');
const express = require('express');
const { Server: SocketServer } = require('socket.io');
const { MultipartSink } = require('./multipart_sink');
const { NodeSocketStub } = require('./node_socket');
const { ConnectProxy } = require('./connect_proxy');
const { pluginArchive } = require('./plugin_archive');

// The certificate for "localhost" the socket link tests use; its CA is
// tests/socketio-peer/certs/ca.crt.
const CERT_DIR = path.join(__dirname, '..', 'socketio-peer', 'certs');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The value at a JSON pointer ("/data/workerID") of a parsed body, or undefined.
function atPointer(value, pointer) {
  if (pointer === '') return value;
  for (const raw of String(pointer).split('/').slice(1)) {
    const key = raw.replace(/~1/g, '/').replace(/~0/g, '~');
    if (value === null || typeof value !== 'object' || !(key in value)) return undefined;
    value = value[key];
  }
  return value;
}

function sameJson(a, b) {
  return a !== undefined && JSON.stringify(a) === JSON.stringify(b);
}

// Resolves when the reply can take more data or its connection is gone.
function drained(res, socket) {
  return new Promise((resolve) => {
    const done = () => {
      res.removeListener('drain', done);
      socket.removeListener('close', done);
      resolve();
    };
    res.once('drain', done);
    socket.once('close', done);
  });
}

function replyKey(method, path) {
  return `${String(method || '*').toUpperCase()} ${path || '*'}`;
}

// A reply's headers as a flat [name, value, name, value, ...] list, order kept.
function flatHeaders(headers) {
  if (!headers) return [];
  const pairs = Array.isArray(headers) ? headers : Object.entries(headers);
  const flat = [];
  for (const [name, value] of pairs) flat.push(String(name), String(value));
  return flat;
}

function hasHeader(flat, name) {
  for (let i = 0; i < flat.length; i += 2) {
    if (flat[i].toLowerCase() === name) return true;
  }
  return false;
}

// The reply body as bytes: bodyBase64, a text as it is, any other JSON value
// written as JSON (then Content-Type defaults to application/json).
function replyBody(reply) {
  if (reply.bodyBase64 !== undefined) return { bytes: Buffer.from(reply.bodyBase64, 'base64') };
  if (reply.body === undefined) return { bytes: Buffer.alloc(0) };
  if (typeof reply.body === 'string') return { bytes: Buffer.from(reply.body, 'utf8') };
  return { bytes: Buffer.from(JSON.stringify(reply.body), 'utf8'), json: true };
}

class Session {
  constructor(id, recordFile) {
    this.id = id;
    this.recordFile = recordFile;
    this.records = [];
    this.waiters = [];
    // key -> { queue: [], default: reply | undefined, byMember: [{ pointer, value, queue, default }] }
    this.replies = new Map();
    this.sockets = new Set();
    this.seq = 0;
    this.stalled = false; // requests are recorded, then held until recover()
    this.held = [];
    this.uploadPaths = new Set(); // multipart bodies hashed as they arrive, not kept
    // Document store behind "/api/v2/cruddb": collection -> Map(docID -> doc).
    // It answers only requests that no scripted reply takes.
    this.store = new Map();
    fs.writeFileSync(recordFile, '');

    const app = express();
    app.disable('x-powered-by');
    app.disable('etag');
    app.use((req, res) => this.handle(req, res));
    this.app = app;
    this.tlsServer = null; // the same server over TLS, once asked for
    this.proxy = null; // a forward proxy, once asked for
    this.server = http.createServer(app);
    this.server.on('connection', (socket) => {
      this.sockets.add(socket);
      socket.on('close', () => this.sockets.delete(socket));
    });
    // The node's socket link connects to namespace "/node".
    this.io = new SocketServer(this.server);
    this.nodeNamespace = this.io.of('/node');
    this.nodeSocket = new NodeSocketStub(this.nodeNamespace);
  }

  listen() {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(0, '127.0.0.1', () => {
        this.port = this.server.address().port;
        resolve(this.port);
      });
    });
  }

  // Like a killed server: stops listening and drops every connection at
  // once (no socket.io farewell); start() listens again on the same port.
  stop() {
    const closed = new Promise((resolve) => this.server.close(() => resolve()));
    for (const socket of this.sockets) socket.destroy();
    return closed;
  }

  start() {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.port, '127.0.0.1', () => {
        this.server.removeListener('error', reject);
        resolve(this.port);
      });
    });
  }

  // The same replies and records over HTTPS on a second port, for
  // "https://localhost:<port>"; the port is returned.
  startTls() {
    if (this.tlsServer) return Promise.resolve(this.tlsServer.address().port);
    this.tlsServer = https.createServer({
      key: fs.readFileSync(path.join(CERT_DIR, 'localhost.key')),
      cert: fs.readFileSync(path.join(CERT_DIR, 'localhost.crt')),
    }, this.app);
    this.tlsServer.on('secureConnection', (socket) => {
      this.sockets.add(socket);
      socket.on('close', () => this.sockets.delete(socket));
    });
    return new Promise((resolve, reject) => {
      this.tlsServer.once('error', reject);
      this.tlsServer.listen(0, '127.0.0.1', () => resolve(this.tlsServer.address().port));
    });
  }

  // A forward proxy of this session (connect_proxy.js); its port is returned.
  startProxy() {
    if (!this.proxy) this.proxy = new ConnectProxy();
    if (this.proxy.server.listening) return Promise.resolve(this.proxy.server.address().port);
    return this.proxy.listen();
  }

  close() {
    this.nodeSocket.close();
    this.io.close();
    this.server.close();
    if (this.tlsServer) this.tlsServer.close();
    if (this.proxy) this.proxy.close();
    for (const socket of this.sockets) socket.destroy();
    for (const waiter of this.waiters) waiter.resolve();
    this.waiters = [];
  }

  // reply settings: { method, path, queue: [reply...], default: reply }
  // With spec.member { pointer, value } the replies are only for bodies that
  // hold that value there.
  setReplies(spec) {
    const key = replyKey(spec.method, spec.path);
    const entry = this.replies.get(key) || { queue: [], default: undefined, byMember: [] };
    let target = entry;
    if (spec.member) {
      target = entry.byMember.find((m) => m.pointer === spec.member.pointer
        && sameJson(m.value, spec.member.value));
      if (!target) {
        target = { pointer: spec.member.pointer, value: spec.member.value, queue: [], default: undefined };
        entry.byMember.push(target);
      }
    }
    if (Array.isArray(spec.queue)) target.queue.push(...spec.queue);
    if (spec.default !== undefined) target.default = spec.default;
    this.replies.set(key, entry);
  }

  // While stalled every request is recorded and then left unanswered;
  // recover() answers the held ones in arrival order.
  stall() {
    this.stalled = true;
  }

  recover() {
    this.stalled = false;
    const held = this.held;
    this.held = [];
    for (const { req, res } of held) this.reply(req, res);
  }

  receiveUploads(path) {
    this.uploadPaths.add(path);
  }

  clearReplies() {
    this.replies.clear();
  }

  // Seeds {collection: {docID: doc, ...}, ...}; named collections are replaced.
  seedStore(collections) {
    for (const [name, docs] of Object.entries(collections || {})) {
      this.store.set(name, new Map(Object.entries(docs || {})));
    }
  }

  // {collection: {docID: doc, ...}, ...}, documents in insertion order.
  storeContent() {
    const out = {};
    for (const [name, docs] of this.store) out[name] = Object.fromEntries(docs);
    return out;
  }

  // The store's answer to a database request, or undefined when it has none.
  storeReply(data) {
    if (!data || typeof data.collection !== 'string') return undefined;
    const docs = this.store.get(data.collection) || new Map();
    this.store.set(data.collection, docs);
    const id = typeof data.docID === 'string' ? data.docID : '';
    const obj = data.obj && typeof data.obj === 'object' && !Array.isArray(data.obj) ? data.obj : {};
    const found = docs.has(id) ? docs.get(id) : null;
    switch (data.mode) {
      case 'getById':
        return { status: 200, body: found };
      case 'getAll':
        return { status: 200, body: [...docs.values()] };
      case 'insert':
        docs.set(id, { _id: id, ...obj });
        return { status: 200, body: docs.get(id) };
      case 'update': {
        const doc = { ...(found || { _id: id }), ...obj };
        docs.set(id, doc);
        return { status: 200, body: doc };
      }
      case 'removeOne':
        docs.delete(id);
        return { status: 200, body: {} };
      case 'incdec': {
        const doc = { ...(found || { _id: id }) };
        const key = String(obj.key);
        doc[key] = (typeof doc[key] === 'number' ? doc[key] : 0) + Number(obj.inc || 0);
        docs.set(id, doc);
        return { status: 200, body: doc };
      }
      default:
        return undefined;
    }
  }

  takeReply(method, path, body) {
    const scripted = this.takeScriptedReply(method, path, body);
    // A reply with action "store" hands the request to the store, so a test
    // can answer every other path with one wildcard reply.
    const toStore = scripted === undefined || scripted.action === 'store';
    if (!toStore || method !== 'POST' || path !== '/api/v2/cruddb') return scripted;
    try {
      const parsed = JSON.parse(body.toString('utf8'));
      return this.storeReply(parsed && parsed.data);
    } catch (err) {
      return undefined;
    }
  }

  takeScriptedReply(method, path, body) {
    let parsed;
    try {
      parsed = body && body.length ? JSON.parse(body.toString('utf8')) : undefined;
    } catch (err) {
      parsed = undefined;
    }
    for (const key of [replyKey(method, path), replyKey('*', path), replyKey(method, '*'),
      replyKey('*', '*')]) {
      const entry = this.replies.get(key);
      if (!entry) continue;
      for (const member of entry.byMember) {
        if (!sameJson(atPointer(parsed, member.pointer), member.value)) continue;
        if (member.queue.length) return member.queue.shift();
        if (member.default !== undefined) return member.default;
      }
      if (entry.queue.length) return entry.queue.shift();
      if (entry.default !== undefined) return entry.default;
    }
    return undefined;
  }

  record(req, body, extra = {}) {
    const rawHeaders = [];
    for (let i = 0; i < req.rawHeaders.length; i += 2) {
      rawHeaders.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
    }
    const record = {
      seq: ++this.seq,
      time: Date.now(),
      method: req.method,
      path: req.originalUrl,
      httpVersion: req.httpVersion,
      rawHeaders,
      body: body.toString('utf8'),
      bodyBase64: body.toString('base64'),
      bodyLength: body.length,
      ...extra,
    };
    this.records.push(record);
    fs.appendFileSync(this.recordFile, JSON.stringify(record) + '\n');
    this.waiters = this.waiters.filter((waiter) => {
      if (this.records.length < waiter.count) return true;
      waiter.resolve();
      return false;
    });
  }

  // Resolves once `count` requests are recorded, or after timeoutMs.
  waitForRequests(count, timeoutMs) {
    if (this.records.length >= count) return Promise.resolve();
    return new Promise((resolve) => {
      const waiter = { count, resolve };
      this.waiters.push(waiter);
      setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        resolve();
      }, timeoutMs);
    });
  }

  handle(req, res) {
    if (this.uploadPaths.has(req.path)) {
      // Recorded with `upload` (fields, files with size and sha256) and
      // bodyLength; body and bodyBase64 stay empty.
      const sink = new MultipartSink(req.headers['content-type']);
      let length = 0;
      req.on('data', (chunk) => {
        length += chunk.length;
        sink.write(chunk);
      });
      req.on('end', () => {
        this.record(req, Buffer.alloc(0), { bodyLength: length, upload: sink.end() });
        this.respond(req, res);
      });
      return;
    }
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      req.receivedBody = Buffer.concat(chunks);
      this.record(req, req.receivedBody);
      this.respond(req, res);
    });
  }

  respond(req, res) {
    if (this.stalled) {
      this.held.push({ req, res });
      return;
    }
    this.reply(req, res);
  }

  reply(req, res) {
    const reply = this.takeReply(req.method, req.path, req.receivedBody);
    this.answer(req, res, reply).catch((err) => {
      console.error(`session ${this.id}: reply failed: ${err.stack || err}`);
      req.socket.destroy();
    });
  }

  async answer(req, res, reply) {
    if (!reply && req.method === 'GET' && req.path === '/api/v2/download-plugins') {
      reply = { status: 200, bodyBase64: pluginArchive.toString('base64') };
    }
    if (!reply) {
      reply = { status: 404, body: { error: 'no reply set', method: req.method, path: req.path } };
    }
    if (reply.delayMs) await sleep(reply.delayMs);
    const socket = req.socket;
    const status = reply.status || 200;
    const { bytes, json } = replyBody(reply);
    const headers = flatHeaders(reply.headers);
    if (json && !hasHeader(headers, 'content-type')) headers.push('Content-Type', 'application/json');

    switch (reply.action || 'reply') {
      case 'reply':
        break;
      case 'hang': // accept the request and never answer
        return;
      case 'close': // close the connection without a reply
        socket.end();
        return;
      case 'reset': // abort the connection (TCP reset)
        socket.resetAndDestroy();
        return;
      case 'close-after-head':
      case 'short-body': {
        // A head announcing more bytes than follow, then the connection ends.
        const declared = reply.contentLength !== undefined ? reply.contentLength : bytes.length + 10;
        const sent = reply.action === 'close-after-head' ? Buffer.alloc(0) : bytes;
        const lines = [`HTTP/1.1 ${status} X`, `Content-Length: ${declared}`, 'Connection: close'];
        for (let i = 0; i < headers.length; i += 2) lines.push(`${headers[i]}: ${headers[i + 1]}`);
        socket.write(Buffer.concat([Buffer.from(lines.join('\r\n') + '\r\n\r\n', 'latin1'), sent]));
        socket.end();
        return;
      }
      case 'chunks': {
        // The head, then each chunk after its delay (`repeat` times, for a
        // large body): slow, stalling or oversized bodies.
        res.sendDate = false;
        res.writeHead(status, headers);
        res.flushHeaders();
        for (const chunk of reply.chunks || []) {
          if (chunk.delayMs) await sleep(chunk.delayMs);
          const data = chunk.base64 !== undefined ? Buffer.from(chunk.base64, 'base64')
            : Buffer.from(chunk.data || '', 'utf8');
          for (let i = 0; i < (chunk.repeat || 1); i++) {
            if (socket.destroyed) return;
            if (!res.write(data) && chunk.repeat) await drained(res, socket);
          }
        }
        if (reply.hangAfterChunks) return;
        res.end();
        return;
      }
      default:
        throw new Error(`unknown action ${reply.action}`);
    }
    if (reply.bodyFile !== undefined) {
      await this.streamFile(res, status, headers, String(reply.bodyFile));
      return;
    }
    if (!hasHeader(headers, 'content-length') && !hasHeader(headers, 'transfer-encoding')) {
      headers.push('Content-Length', String(bytes.length));
    }
    res.sendDate = false;
    res.writeHead(status, headers);
    res.end(bytes);
  }

  // The body read from disk as it is sent, announced with its length: large
  // files (media clips, gigabyte downloads) never sit in the daemon's memory.
  async streamFile(res, status, headers, file) {
    const { size } = await fs.promises.stat(file);
    if (!hasHeader(headers, 'content-length') && !hasHeader(headers, 'transfer-encoding')) {
      headers.push('Content-Length', String(size));
    }
    res.sendDate = false;
    res.writeHead(status, headers);
    await new Promise((resolve, reject) => {
      const stream = fs.createReadStream(file);
      stream.on('error', reject);
      res.on('close', resolve);
      stream.pipe(res);
    });
  }
}

module.exports = { Session };
