// The npm socket.io-client side of bench/socketio_bench.sh: the same round
// trips and burst as bench/socketio_bench.cpp.
//   node bench.js <server url> <round trips> <burst events> [polling]
// Prints: median_us p99_us events_per_second
"use strict";

const { io } = require("socket.io-client");

const [url, roundTrips, burst, polling] = [
  process.argv[2],
  Number(process.argv[3]),
  Number(process.argv[4]),
  process.argv[5] === "polling",
];

const socket = io(url + "/node", {
  reconnection: false,
  transports: polling ? ["polling"] : ["polling", "websocket"],
});

let waiting = null;
let replies = 0;
let target = 0;
socket.on("echo-reply", () => {
  replies += 1;
  if (waiting && replies >= target) {
    const done = waiting;
    waiting = null;
    done();
  }
});

function repliesReach(count) {
  target = count;
  if (replies >= count) return Promise.resolve();
  return new Promise((resolve) => (waiting = resolve));
}

async function run() {
  await new Promise((resolve) => setTimeout(resolve, 300));
  let expected = 0;
  const roundTrip = async (i) => {
    socket.emit("echo", { i });
    expected += 1;
    await repliesReach(expected);
  };
  for (let i = 0; i < 100; i++) await roundTrip(i);

  const micros = [];
  for (let i = 0; i < roundTrips; i++) {
    const start = process.hrtime.bigint();
    await roundTrip(i);
    micros.push(Number(process.hrtime.bigint() - start) / 1000);
  }
  micros.sort((a, b) => a - b);

  const burstStart = process.hrtime.bigint();
  for (let i = 0; i < burst; i++) socket.emit("echo", { i });
  expected += burst;
  await repliesReach(expected);
  const seconds = Number(process.hrtime.bigint() - burstStart) / 1e9;

  const median = micros[Math.floor(micros.length / 2)];
  const p99 = micros[Math.floor((micros.length * 99) / 100)];
  console.log(`${median.toFixed(1)} ${p99.toFixed(1)} ${(burst / seconds).toFixed(0)}`);
  socket.disconnect();
}

socket.on("connect", () => run().catch((err) => {
  console.error(err);
  process.exit(1);
}));
socket.on("connect_error", (err) => {
  console.error("connect failed:", err.message);
  process.exit(1);
});
