'use strict';
// A session's forward proxy, as a site's proxy serves its nodes: CONNECT
// opens a tunnel to the named host and port (https URLs), a request in
// absolute form ("GET http://host:port/path") is passed on (http URLs).
// Its CONNECT reply carries a header line, as real proxies' replies do, so a
// client that takes the proxy's head for the server's is caught. Every
// request it serves is recorded as { kind: "connect" | "forward", target }.

const http = require('http');
const net = require('net');

// "localhost" goes to 127.0.0.1, where the sessions listen (never ::1).
function hostFor(name) {
  return name === 'localhost' ? '127.0.0.1' : name;
}

class ConnectProxy {
  constructor() {
    this.records = [];
    this.sockets = new Set();
    this.server = http.createServer((req, res) => this.forward(req, res));
    this.server.on('connect', (req, socket, head) => this.tunnel(req, socket, head));
    this.server.on('connection', (socket) => {
      this.sockets.add(socket);
      socket.on('close', () => this.sockets.delete(socket));
    });
  }

  listen() {
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(0, '127.0.0.1', () => resolve(this.server.address().port));
    });
  }

  close() {
    this.server.close();
    for (const socket of this.sockets) socket.destroy();
  }

  tunnel(req, socket, head) {
    this.records.push({ kind: 'connect', target: req.url });
    const colon = req.url.lastIndexOf(':');
    const host = hostFor(req.url.slice(0, colon));
    const port = Number(req.url.slice(colon + 1));
    let established = false;
    const upstream = net.connect(port, host, () => {
      established = true;
      socket.write('HTTP/1.1 200 Connection established\r\nProxy-agent: fake-proxy\r\n\r\n');
      if (head && head.length) upstream.write(head);
      upstream.pipe(socket);
      socket.pipe(upstream);
    });
    this.sockets.add(upstream);
    upstream.on('close', () => this.sockets.delete(upstream));
    upstream.on('error', () => {
      if (!established) {
        socket.end('HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n');
      } else {
        socket.destroy();
      }
    });
    socket.on('error', () => upstream.destroy());
  }

  forward(req, res) {
    this.records.push({ kind: 'forward', target: req.url });
    let target;
    try {
      target = new URL(req.url);
    } catch {
      res.writeHead(400).end();
      return;
    }
    const headers = {};
    for (let i = 0; i < req.rawHeaders.length; i += 2) {
      if (req.rawHeaders[i].toLowerCase() === 'proxy-connection') continue;
      headers[req.rawHeaders[i]] = req.rawHeaders[i + 1];
    }
    const upstream = http.request({
      host: hostFor(target.hostname),
      port: target.port || 80,
      method: req.method,
      path: target.pathname + target.search,
      headers,
    }, (reply) => {
      res.writeHead(reply.statusCode, reply.rawHeaders);
      reply.pipe(res);
    });
    upstream.on('error', () => res.destroy());
    req.pipe(upstream);
  }
}

module.exports = { ConnectProxy };
