// socket.io server for the socket link tests, driven over stdin/stdout.
//
// Usage: node peer.js '<options JSON>'
// Options: pingInterval, pingTimeout, maxHttpBufferSize (engine.io server
// options), path, tls (serve HTTPS with certs/localhost.*), refuse (refuse
// every handshake with 403), authError ({message, data}: the /node middleware
// calls next(err) with them), echo (answer event "echo" with "echo-reply"),
// quiet (report no requests and events: for benchmarks).
// Prints one JSON object a line: {"type":"listening","port":N} first, then
// what happens (requests, handshakes, upgrades, connections, events,
// disconnects). Reads one JSON command a line (see `commands`) and answers
// each with {"type":"done","cmd":...}. Exits when stdin closes.
"use strict";

const fs = require("fs");
const http = require("http");
const https = require("https");
const path = require("path");
const { Server } = require("socket.io");

const options = JSON.parse(process.argv[2] || "{}");

function report(object) {
  process.stdout.write(JSON.stringify(object) + "\n");
}

const server = options.tls
  ? https.createServer({
      key: fs.readFileSync(path.join(__dirname, "certs", "localhost.key")),
      cert: fs.readFileSync(path.join(__dirname, "certs", "localhost.crt")),
    })
  : http.createServer();

const io = new Server(server, {
  path: options.path || "/socket.io/",
  pingInterval: options.pingInterval || 25000,
  pingTimeout: options.pingTimeout || 20000,
  maxHttpBufferSize: options.maxHttpBufferSize || 1e6,
  allowRequest: (req, callback) => callback(options.refuse ? "refused" : null, !options.refuse),
});
// After the server's creation, so that they run before socket.io's own listeners.
server.prependListener("request", (req) => {
  if (options.quiet) return;
  report({ type: "request", method: req.method, url: req.url, headers: req.headers });
});
server.prependListener("upgrade", (req) => {
  report({ type: "upgrade-request", url: req.url, headers: req.headers });
});

io.engine.on("initial_headers", (headers, req) => {
  report({ type: "handshake", url: req.url, headers: req.headers });
});

const nsp = io.of("/node");
if (options.authError) {
  nsp.use((socket, next) => {
    const err = new Error(options.authError.message);
    err.data = options.authError.data;
    next(err);
  });
}

nsp.on("connection", (socket) => {
  report({ type: "connection", id: socket.id, transport: socket.conn.transport.name });
  socket.conn.on("upgrade", (transport) => {
    report({ type: "upgraded", id: socket.id, transport: transport.name });
  });
  socket.onAny((event, ...args) => {
    if (!options.quiet) report({ type: "event", id: socket.id, name: event, args });
    if (options.echo && event === "echo") socket.emit("echo-reply", ...args);
  });
  socket.on("disconnect", (reason) => {
    report({ type: "disconnect", id: socket.id, reason });
  });
});

// Sends `raw` as one engine.io frame, bypassing the packet encoder.
function sendRawEngineFrame(conn, raw) {
  const transport = conn.transport;
  if (transport.name === "websocket") {
    transport.socket.send(raw);
    return;
  }
  const original = transport.send;
  transport.send = function () {
    transport.send = original;
    this.writable = false;
    this.write(raw, {});
  };
  conn.sendPacket("noop");
}

const commands = {
  emit: (c) => nsp.emit(c.event, ...(c.args || [])),
  "emit-binary": (c) => nsp.emit(c.event, Buffer.from([1, 2, 3]), "after-binary"),
  "emit-large": (c) => nsp.emit(c.event, "x".repeat(c.bytes)),
  // `count` events in one go, each with its number as its argument, named
  // in turn after the `events` given: events[0] 0, events[1] 1, ...
  "emit-burst": (c) => {
    for (let i = 0; i < c.count; i++) nsp.emit(c.events[i % c.events.length], i);
  },
  disconnect: () => nsp.disconnectSockets(false),
  // One socket.io packet text, framed as an engine.io message.
  raw: (c) => nsp.sockets.forEach((s) => s.conn.write(c.data)),
  // One engine.io frame as it is: text, or "x" repeated `bytes` times after `data`.
  "raw-engine": (c) => {
    const raw = c.bytes ? c.data + "x".repeat(c.bytes) : c.data;
    nsp.sockets.forEach((s) => sendRawEngineFrame(s.conn, raw));
  },
  status: () =>
    report({
      type: "status",
      sockets: [...nsp.sockets.values()].map((s) => ({ id: s.id, transport: s.conn.transport.name })),
      clients: io.engine.clientsCount,
    }),
};

let pending = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => {
  pending += chunk;
  let newline;
  while ((newline = pending.indexOf("\n")) >= 0) {
    const line = pending.slice(0, newline);
    pending = pending.slice(newline + 1);
    if (!line.trim()) continue;
    const command = JSON.parse(line);
    commands[command.cmd](command);
    report({ type: "done", cmd: command.cmd });
  }
});
process.stdin.on("end", () => process.exit(0));

server.listen(0, "127.0.0.1", () => {
  report({ type: "listening", port: server.address().port });
});
