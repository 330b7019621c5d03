// The queue-management server gone bad, for the chaos soak (bench/soak/soak.py drives it): it
// authenticates every agent connection, sends a stream of print jobs one at a time and, from a
// seeded random generator, mixes in faults: TCP drops, closes with 1011 after authentication,
// orderly closes, garbage, arrays, unknown types, binary frames, oversize and deeply nested
// messages, pings during prints, pongs held past the agent's deadline, and connections dropped
// before authentication a few times in a row (the agent's back-off series).
//
//   node chaos_server.js --seed 7 --warmup 30 --jobs 2000 --tickets tickets.json \
//        --settings /path/printer_config.json [--slow-faults 1]
//
// Standard output: one JSON event a line (the soak's log). Standard input: one JSON command a
// line: {"cmd": "go"} starts the chaos phase after the warm-up, {"cmd": "final"} sends the last
// clean job, {"cmd": "quit"} ends the server.
"use strict";
const fs = require("fs");
const http = require("http");
const path = require("path");
const readline = require("readline");
const { WebSocketServer } = require(path.join(__dirname, "../../tests/peer/node_modules/ws"));

const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const SEED = Number(opt("--seed", "1"));
const WARMUP = Number(opt("--warmup", "30"));
const JOBS = Number(opt("--jobs", "100"));
const TICKETS = JSON.parse(fs.readFileSync(opt("--tickets"), "utf8"));
const SETTINGS = opt("--settings");
// Slow faults (pongs held past the deadline, the long back-off series) cost 40-60 s each.
const SLOW = Number(opt("--slow-faults", "1"));
const RESULT_TIMEOUT_MS = 90000;
const PONG_DELAY_MS = 15000;
const ERROR_PAUSE_MS = 1000;

// mulberry32: a small seeded generator, the same stream for the same seed.
let state = SEED >>> 0;
const random = () => {
  state = (state + 0x6d2b79f5) >>> 0;
  let t = state;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
};
const pick = (weights) => {
  const total = Object.values(weights).reduce((a, b) => a + b, 0);
  let r = random() * total;
  for (const [k, w] of Object.entries(weights)) {
    if ((r -= w) < 0) return k;
  }
  return Object.keys(weights)[0];
};

const t0 = process.hrtime.bigint();
const now = () => Number(process.hrtime.bigint() - t0) / 1e6;
const emit = (event) => process.stdout.write(JSON.stringify({ t: now(), ...event }) + "\n");

// Faults per job step of the chaos phase, by weight.
const STEP_FAULTS = {
  none: 50,
  garbage: 4,
  array: 4,
  unknown_type: 4,
  binary: 2,
  nested: 3,
  oversize: 2,
  ping_during_print: 6,
  drop_mid_job: 3,
  close1011_mid_job: 2,
  close1000_mid_job: 2,
  drop_idle: 3,
  close1011_idle: 3,
  close1000_idle: 3,
  close1011_after_auth: 2,
  series: 1.5,
  pong_delay: 0.25 * SLOW,
};

let phase = "warmup"; // warmup -> wait_go -> chaos -> wait_final -> final -> done
let nextJob = 1;
let lastJobOfPhase = WARMUP;
let connCount = 0;
let current = null; // the connection that jobs go to
let authenticated = new Set(); // open authenticated connections (as far as the server knows)
let dropBeforeAuth = 0; // connections still to drop right after they open
let closeNextAfterAuth = false; // the next connection ends with 1011 right after auth_ok
let layout = null;

const setLayout = (model) => {
  if (model === layout) return;
  const settings = JSON.parse(fs.readFileSync(SETTINGS, "utf8"));
  settings.receipt_model = model;
  const tmp = SETTINGS + ".soak";
  fs.writeFileSync(tmp, JSON.stringify(settings, null, 2));
  fs.renameSync(tmp, SETTINGS); // the agent reads it per job: never a half-written file
  layout = model;
};

const nested = (depth) => "[".repeat(depth) + "]".repeat(depth);

const endConnection = (c, how, code) => {
  if (c.ended) return;
  c.ended = true;
  c.endedBy = how;
  emit({ event: "server_end", conn: c.n, how, code, mid_job: c.job !== null });
  authenticated.delete(c);
  if (how === "drop") c.ws.terminate();
  else c.ws.close(code, code === 1011 ? "falha simulada" : "");
};

const server = http.createServer();
const wss = new WebSocketServer({ server, maxPayload: 1 << 20, autoPong: false });

wss.on("connection", (ws) => {
  const c = { n: ++connCount, ws, auth: false, ended: false, job: null, pings: [], timer: null };
  emit({ event: "connection", conn: c.n });
  ws.on("ping", (data) => {
    if (c.delayPongs) {
      emit({ event: "ping_held", conn: c.n });
      setTimeout(() => ws.readyState === ws.OPEN && ws.pong(data), PONG_DELAY_MS);
    } else {
      ws.pong(data);
    }
  });
  ws.on("close", (code) => {
    emit({ event: "close", conn: c.n, code, auth: c.auth, by: c.ended ? "server" : "agent",
           pending_job: c.job ? c.job.id : null });
    clearTimeout(c.timer);
    authenticated.delete(c);
    c.ended = true;
    if (current === c) current = null;
  });
  if (dropBeforeAuth > 0) {
    dropBeforeAuth -= 1;
    emit({ event: "fault", kind: "drop_before_auth", conn: c.n });
    endConnection(c, "drop");
    return;
  }
  ws.on("message", (data, isBinary) => {
    const text = data.toString("utf8");
    let msg = null;
    try { msg = JSON.parse(text); } catch (e) { emit({ event: "bad_from_agent", conn: c.n, text }); }
    if (!c.auth) {
      if (!msg || msg.type !== "auth" || typeof msg.token !== "string") {
        emit({ event: "bad_auth", conn: c.n, text });
        return;
      }
      c.auth = true;
      if (authenticated.size > 0) {
        emit({ event: "violation", what: "two authenticated connections",
               conns: [...authenticated].map((o) => o.n).concat([c.n]) });
      }
      authenticated.add(c);
      ws.send('{"type": "auth_ok"}');
      emit({ event: "auth_ok", conn: c.n });
      if (closeNextAfterAuth) {
        closeNextAfterAuth = false;
        emit({ event: "fault", kind: "close1011_right_after_auth", conn: c.n });
        endConnection(c, "close", 1011);
        return;
      }
      current = c;
      setTimeout(() => step(c), 0);
      return;
    }
    if (msg && msg.type === "print_result") {
      const job = c.job;
      if (!job || msg.id !== job.id) {
        emit({ event: "violation", what: "result for no pending job", conn: c.n, id: msg.id });
        return;
      }
      clearTimeout(c.timer);
      c.job = null;
      emit({ event: "result", conn: c.n, id: msg.id, status: msg.status, message: msg.message,
             ascii: /^[\x00-\x7f]*$/.test(text) });
      // As a real server does, the next job after an error waits a little: sent at once, every
      // job meets the same fault (one queue pause would refuse each job it can).
      setTimeout(() => step(c), msg.status === "success" ? 0 : ERROR_PAUSE_MS);
    } else if (msg && msg.type === "pong") {
      emit({ event: "pong", conn: c.n, pending_job: c.job ? c.job.id : null });
      // Pongs answer pings in order: this one answers the oldest ping still open, and must not
      // come while the job that ping was sent during is still waiting for its result (the
      // answer to a ping sent during the last job may well come after the next job was sent).
      const during = c.pings.shift();
      if (during !== undefined && c.job && c.job.id === during) {
        emit({ event: "violation", what: "pong before the job's result", conn: c.n, id: during });
      }
    } else {
      emit({ event: "other_from_agent", conn: c.n, text, binary: isBinary });
    }
  });
});

const sendJob = (c, faulty) => {
  const id = nextJob++;
  const template = Math.floor(random() * TICKETS.length);
  const model = random() < 0.5 ? "default" : "thermal_classic";
  setLayout(model);
  const code = "S" + String(id).padStart(5, "0");
  const data = { ...TICKETS[template], code };
  c.job = { id };
  emit({ event: "job", conn: c.n, id, code, template, layout: model, phase });
  c.ws.send(JSON.stringify({ type: "print", id, data }));
  c.timer = setTimeout(() => {
    emit({ event: "violation", what: "no result in time", conn: c.n, id });
    endConnection(c, "drop");
  }, RESULT_TIMEOUT_MS);
  return id;
};

function step(c) {
  if (c.ended || c.job !== null || current !== c) return;
  if (nextJob > lastJobOfPhase) {
    if (phase === "warmup") { phase = "wait_go"; emit({ event: "warm" }); }
    else if (phase === "chaos") { phase = "wait_final"; emit({ event: "chaos_done" }); }
    else if (phase === "final") { phase = "done"; emit({ event: "final_done" }); }
    return;
  }
  if (phase === "final") { sendJob(c, false); return; }
  // The warm-up sees the quick faults too, so that their first use is behind the memory sample.
  let kind = pick(STEP_FAULTS);
  if (phase === "warmup" && (kind === "series" || kind === "pong_delay")) kind = "none";
  if (kind !== "none") emit({ event: "fault", kind, conn: c.n });
  const midJob = (how, code) => {
    sendJob(c, true);
    setTimeout(() => endConnection(c, how, code), Math.floor(random() * 3000));
  };
  switch (kind) {
    case "garbage": c.ws.send("}{ isto não é JSON"); break;
    case "array": c.ws.send('[{"type": "print", "id": 1}, 2, "três"]'); break;
    case "unknown_type": c.ws.send('{"type": "novidade", "id": 5}'); break;
    case "binary": c.ws.send(Buffer.from('{"type": "desconhecido"}'), { binary: true }); break;
    case "nested": c.ws.send('{"type": "aninhado", "x": ' + nested(20000) + "}"); break;
    case "oversize":
      // The agent ends the connection (too big) and comes back after 1 s.
      c.ws.send('{"type": "print", "pad": "' + "x".repeat(70000) + '"}');
      return;
    case "ping_during_print": {
      const id = sendJob(c, false);
      c.pings.push(id);
      c.ws.send('{"type": "ping"}');
      return;
    }
    case "drop_mid_job": return midJob("drop");
    case "close1011_mid_job": return midJob("close", 1011);
    case "close1000_mid_job": return midJob("close", 1000);
    case "drop_idle": return endConnection(c, "drop");
    case "close1011_idle": return endConnection(c, "close", 1011);
    case "close1000_idle": return endConnection(c, "close", 1000);
    case "close1011_after_auth":
      // An orderly close (the agent comes back at once), then 1011 right after auth_ok.
      closeNextAfterAuth = true;
      return endConnection(c, "close", 1000);
    case "series": {
      // Drop the next attempts before they authenticate: 1, 2, 4, ... s apart. Five at most
      // (31 s) unless slow faults are on, then now and then six, the full series to 30 s.
      const max = SLOW ? 6 : 3;
      dropBeforeAuth = 1 + Math.floor(random() * max);
      emit({ event: "series", drops: dropBeforeAuth });
      return endConnection(c, "drop");
    }
    case "pong_delay":
      // Go quiet and hold the pongs: the agent's keep-alive must end the connection.
      c.delayPongs = true;
      c.timer = setTimeout(() => {
        emit({ event: "violation", what: "keep-alive did not end a silent connection", conn: c.n });
        endConnection(c, "drop");
      }, 75000);
      return;
    default: break;
  }
  sendJob(c, false);
}

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  const cmd = JSON.parse(line).cmd;
  if (cmd === "go" && phase === "wait_go") {
    phase = "chaos";
    lastJobOfPhase = WARMUP + JOBS;
  } else if (cmd === "final" && phase === "wait_final") {
    phase = "final";
    lastJobOfPhase = nextJob;
  } else if (cmd === "quit") {
    emit({ event: "quit" });
    process.exit(0);
  } else {
    return;
  }
  if (current) step(current);
});
process.stdin.on("end", () => process.exit(0));

server.listen(0, "127.0.0.1", () => emit({ event: "listening", port: server.address().port }));
