'use strict';
// The session's socket.io namespace "/node", as the node's socket link sees
// the server: it records each handshake (with its headers), connection,
// event the node emits and disconnect, and lets the test refuse connections
// (next(err) with data, or hold them without an answer), emit events to the
// connected node, emit events right after each connection, and disconnect.

class NodeSocketStub {
  constructor(namespace) {
    this.namespace = namespace;
    this.records = [];
    this.waiters = [];
    this.seq = 0;
    this.refusal = null; // { message, data } or { hold: true }
    this.connectEmits = []; // [{ event, args }] emitted to every new connection

    namespace.use((socket, next) => {
      this.record({
        type: 'handshake',
        socketId: socket.id,
        headers: socket.handshake.headers,
        transport: socket.conn.transport.name,
      });
      const refusal = this.refusal;
      if (!refusal) return next();
      if (refusal.hold) return undefined; // the node never hears back
      const err = new Error(refusal.message || 'refused');
      if (refusal.data !== undefined) err.data = refusal.data;
      return next(err);
    });

    namespace.on('connection', (socket) => {
      this.record({ type: 'connection', socketId: socket.id });
      socket.onAny((event, ...args) => this.record({ type: 'event', socketId: socket.id, event, args }));
      socket.on('disconnect', (reason) => this.record({ type: 'disconnect', socketId: socket.id, reason }));
      for (const { event, args } of this.connectEmits) socket.emit(event, ...(args || []));
    });
  }

  record(entry) {
    this.records.push({ seq: ++this.seq, time: Date.now(), ...entry });
    this.waiters = this.waiters.filter((waiter) => {
      if (this.count(waiter.type) < waiter.min) return true;
      waiter.resolve();
      return false;
    });
  }

  count(type) {
    return type ? this.records.filter((r) => r.type === type).length : this.records.length;
  }

  // The records (of one type when given), once at least `min` exist or after timeoutMs.
  async wait(type, min, timeoutMs) {
    if (this.count(type) < min) {
      await new Promise((resolve) => {
        const waiter = { type, min, resolve };
        this.waiters.push(waiter);
        setTimeout(() => {
          this.waiters = this.waiters.filter((w) => w !== waiter);
          resolve();
        }, timeoutMs);
      });
    }
    return type ? this.records.filter((r) => r.type === type) : this.records;
  }

  refuse(refusal) {
    this.refusal = refusal && Object.keys(refusal).length ? refusal : null;
  }

  onConnect(emits) {
    this.connectEmits = Array.isArray(emits) ? emits : [];
  }

  emit(event, args) {
    const sockets = [...this.namespace.sockets.values()];
    for (const socket of sockets) socket.emit(event, ...(args || []));
    return sockets.length;
  }

  disconnect() {
    const count = this.namespace.sockets.size;
    this.namespace.disconnectSockets(true);
    return count;
  }

  close() {
    for (const waiter of this.waiters) waiter.resolve();
    this.waiters = [];
  }
}

module.exports = { NodeSocketStub };
