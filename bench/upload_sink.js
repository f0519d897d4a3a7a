'use strict';
// A loopback upload receiver for the upload benchmark: reads every request
// body to its end, counting bytes, and answers 200 with the count. Writes its
// port to the file named by the first argument.
const fs = require('fs');
const http = require('http');

const server = http.createServer((req, res) => {
  let bytes = 0;
  req.on('data', (chunk) => {
    bytes += chunk.length;
  });
  req.on('end', () => {
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end(String(bytes));
  });
});
server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(process.argv[2], String(server.address().port));
});
