'use strict';
// Receives a multipart/form-data request body as it streams in, without
// keeping the file: text fields are kept, the file part is hashed (SHA-256)
// and counted. Used for upload endpoints, where bodies may be gigabytes.

const crypto = require('crypto');

function boundaryOf(contentType) {
  const match = /boundary=(?:"([^"]+)"|([^;\s]+))/i.exec(contentType || '');
  return match ? match[1] || match[2] : null;
}

function parseHeaders(text) {
  const headers = [];
  for (const line of text.split('\r\n')) {
    const colon = line.indexOf(':');
    if (colon > 0) headers.push([line.slice(0, colon), line.slice(colon + 1).trim()]);
  }
  return headers;
}

function dispositionParam(headers, name) {
  for (const [key, value] of headers) {
    if (key.toLowerCase() !== 'content-disposition') continue;
    const match = new RegExp(`;\\s*${name}="([^"]*)"`).exec(value);
    if (match) return match[1];
  }
  return undefined;
}

// Feed chunks with write(); end() gives { fields: [[name, value], ...],
// files: [{ name, filename, headers, size, sha256 }], complete, error }.
class MultipartSink {
  constructor(contentType) {
    const boundary = boundaryOf(contentType);
    this.error = boundary ? null : 'no multipart boundary';
    // Every delimiter, the first included, is preceded by CRLF once the
    // stream is seen with a CRLF in front.
    this.delimiter = Buffer.from(`\r\n--${boundary}`);
    this.buffer = Buffer.from('\r\n');
    this.state = 'preamble';
    this.fields = [];
    this.files = [];
    this.part = null;
    this.complete = false;
  }

  write(chunk) {
    if (this.error || this.complete) return;
    this.buffer = Buffer.concat([this.buffer, chunk]);
    this.drain();
  }

  drain() {
    for (;;) {
      if (this.state === 'preamble' || this.state === 'data') {
        const at = this.buffer.indexOf(this.delimiter);
        if (at < 0) {
          // Keep what could be the start of a delimiter.
          const keep = Math.min(this.buffer.length, this.delimiter.length - 1);
          this.emit(this.buffer.subarray(0, this.buffer.length - keep));
          this.buffer = this.buffer.subarray(this.buffer.length - keep);
          return;
        }
        this.emit(this.buffer.subarray(0, at));
        this.finishPart();
        this.buffer = this.buffer.subarray(at + this.delimiter.length);
        this.state = 'after-delimiter';
      }
      if (this.state === 'after-delimiter') {
        if (this.buffer.length < 2) return;
        const next = this.buffer.subarray(0, 2).toString('latin1');
        if (next === '--') {
          this.complete = true;
          return;
        }
        if (next !== '\r\n') {
          this.error = 'malformed delimiter line';
          return;
        }
        this.buffer = this.buffer.subarray(2);
        this.state = 'headers';
      }
      if (this.state === 'headers') {
        const end = this.buffer.indexOf('\r\n\r\n');
        if (end < 0) return;
        const headers = parseHeaders(this.buffer.subarray(0, end).toString('utf8'));
        this.buffer = this.buffer.subarray(end + 4);
        const filename = dispositionParam(headers, 'filename');
        this.part = { name: dispositionParam(headers, 'name'), headers, filename };
        if (filename !== undefined) {
          this.part.hash = crypto.createHash('sha256');
          this.part.size = 0;
        } else {
          this.part.chunks = [];
        }
        this.state = 'data';
      }
    }
  }

  emit(bytes) {
    if (!this.part || this.state !== 'data' || bytes.length === 0) return;
    if (this.part.hash) {
      this.part.hash.update(bytes);
      this.part.size += bytes.length;
    } else {
      this.part.chunks.push(Buffer.from(bytes));
    }
  }

  finishPart() {
    if (!this.part || this.state !== 'data') return;
    const part = this.part;
    if (part.hash) {
      this.files.push({ name: part.name, filename: part.filename, headers: part.headers,
        size: part.size, sha256: part.hash.digest('hex') });
    } else {
      this.fields.push([part.name, Buffer.concat(part.chunks).toString('utf8')]);
    }
    this.part = null;
  }

  end() {
    return { fields: this.fields, files: this.files, complete: this.complete, error: this.error };
  }
}

module.exports = { MultipartSink };
