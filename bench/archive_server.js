'use strict';
// A loopback version store for the update download benchmark: answers every
// GET with the file named by the first argument, streamed from disk with its
// Content-Length. Writes its port to the file named by the second argument.
const fs = require('fs');
const http = require('http');

const file = process.argv[2];
const server = http.createServer((req, res) => {
  const { size } = fs.statSync(file);
  res.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': String(size) });
  fs.createReadStream(file).pipe(res);
});
server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(process.argv[3], String(server.address().port));
});
