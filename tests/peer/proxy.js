// A small HTTP CONNECT proxy for the agent's proxy tests: it tunnels each CONNECT to its target
// and reports every request on standard output (one JSON event a line).
//
//   node proxy.js
"use strict";
const http = require("http");
const net = require("net");

const emit = (event) => process.stdout.write(JSON.stringify(event) + "\n");

const server = http.createServer((req, res) => {
  emit({ event: "request", method: req.method, url: req.url });
  res.writeHead(405);
  res.end();
});
server.on("connect", (req, client, head) => {
  emit({ event: "connect", target: req.url, authorization: req.headers["proxy-authorization"] || "" });
  const colon = req.url.lastIndexOf(":");
  const host = req.url.slice(0, colon).replace(/^\[|\]$/g, "");
  const upstream = net.connect(Number(req.url.slice(colon + 1)), host, () => {
    client.write("HTTP/1.1 200 Connection Established\r\n\r\n");
    if (head && head.length) upstream.write(head);
    upstream.pipe(client);
    client.pipe(upstream);
  });
  upstream.on("error", () => client.end("HTTP/1.1 502 Bad Gateway\r\n\r\n"));
  client.on("error", () => upstream.destroy());
});
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
server.listen(0, "127.0.0.1", () => emit({ event: "listening", port: server.address().port }));
