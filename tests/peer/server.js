// The queue-management server as the agent's tests need it: a WebSocket server whose answer to
// "auth" is scripted per connection, and which a test drives through its standard input (one
// JSON command a line) and watches through its standard output (one JSON event a line).
//
//   node server.js --auth ok,error --port 0 [--tls cert.pem key.pem]
//
// --auth lists the answer to "auth" for connection 1, 2, ...; the last one repeats:
//   ok            {"type": "auth_ok"}
//   error         {"type": "auth_error"}
//   error_msg     {"type": "auth_error", "message": "Token expirado"}
//   ping          {"type": "ping"}
//   notjson       the text "not json"
//   silent        nothing at all
//   close1000     close with 1000
//   close1011     close with 1011 and no reason
//   close1011_reason  close with 1011 and "  backend fora do ar \n"
//   close1011_blank   close with 1011 and "   "
// Commands on standard input, applied to the newest open connection:
//   {"send": "text"}  {"send_binary": "text"}  {"close": 1000, "reason": ""}  {"terminate": true}
//   {"send_size": 70000}  (a text message of that many bytes)   {"no_pong": true}
//   {"pause_ms": 1000}  (reads nothing from the connection for that long: a close frame waits)
//   {"deaf": true}  (reads nothing more from the connection: ignores the close frame and pings)
// Several members in one command apply in the order listed above (send before close).
"use strict";
const fs = require("fs");
const http = require("http");
const https = require("https");
const readline = require("readline");
const { WebSocketServer } = require("ws");

const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const authPlan = opt("--auth", "ok").split(",");
const port = Number(opt("--port", "0"));
const tlsAt = args.indexOf("--tls");

const emit = (event) => process.stdout.write(JSON.stringify(event) + "\n");

const server = tlsAt >= 0
  ? https.createServer({ cert: fs.readFileSync(args[tlsAt + 1]), key: fs.readFileSync(args[tlsAt + 2]) })
  : http.createServer();
server.on("tlsClientError", (err) => emit({ event: "tls_error", message: String(err.message) }));
const wss = new WebSocketServer({ server, maxPayload: 1 << 20 });

let count = 0;
let current = null;
let answerPings = true;

wss.on("connection", (ws, request) => {
  const n = ++count;
  current = ws;
  const plan = authPlan[Math.min(n, authPlan.length) - 1];
  // servername: the host name the client sent in the TLS handshake (SNI), "" without one.
  emit({ event: "connection", n, headers: request.headers, url: request.url,
         servername: request.socket.servername || "" });
  let first = true;
  ws.on("ping", () => emit({ event: "ping", n }));
  ws.on("message", (data, isBinary) => {
    const text = data.toString("utf8");
    emit({ event: "message", n, text, binary: isBinary });
    if (!first) return;
    first = false;
    switch (plan) {
      case "ok": ws.send('{"type": "auth_ok"}'); break;
      case "error": ws.send('{"type": "auth_error"}'); break;
      case "error_msg": ws.send('{"type": "auth_error", "message": "Token expirado"}'); break;
      case "ping": ws.send('{"type": "ping"}'); break;
      case "notjson": ws.send("not json"); break;
      case "silent": break;
      case "close1000": ws.close(1000); break;
      case "close1011": ws.close(1011); break;
      case "close1011_reason": ws.close(1011, "  backend fora do ar \n"); break;
      case "close1011_blank": ws.close(1011, "   "); break;
      default: emit({ event: "bad_plan", plan });
    }
  });
  ws.on("close", (code, reason) => emit({ event: "close", n, code, reason: reason.toString() }));
  if (!answerPings) ws._autoPong = false;
});

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  const cmd = JSON.parse(line);
  const ws = current;
  if (cmd.no_pong) {
    answerPings = false;  // a peer that has gone quiet: pings stay unanswered
    if (ws) ws._autoPong = false;
    emit({ event: "ack" });
    return;
  }
  if (!ws) return emit({ event: "no_connection" });
  if (cmd.send !== undefined) ws.send(cmd.send);
  if (cmd.send_binary !== undefined) ws.send(Buffer.from(cmd.send_binary, "utf8"), { binary: true });
  if (cmd.send_size !== undefined) ws.send("x".repeat(cmd.send_size));
  if (cmd.close !== undefined) ws.close(cmd.close, cmd.reason || "");
  if (cmd.terminate) ws.terminate();
  if (cmd.pause_ms !== undefined) {
    ws._socket.pause();
    setTimeout(() => ws._socket.resume(), cmd.pause_ms);
  }
  if (cmd.deaf) ws._socket.pause();
  emit({ event: "ack" });
});
process.stdin.on("end", () => process.exit(0));

server.listen(port, "127.0.0.1", () => emit({ event: "listening", port: server.address().port }));
