// A small MCP stdio server that misbehaves on purpose, for the client's failure tests.
// Usage: node misbehaving_server.js <mode>
//   noisy       answers correctly, but sends garbage lines, responses to unknown ids,
//               notifications and a ping request before every answer
//   die-on-call exits in the middle of a tools/call
//   silent-call never answers tools/call
//   long-line   answers tools/call with a line longer than the client's limit
//   no-init     never answers initialize
//   paged       lists its tools over three pages
//   long-stderr writes a standard-error line over the client's limit, then a short one,
//               before every answer
//   ping-flood  answers tools/call only after sending 2000 ping requests and receiving an
//               answer (result or error) to each: "ok <n> refused <m>"
// Besides echo every mode but paged offers env, which answers the value of the variable
// named by its argument name (to see what the server was given).
const mode = process.argv[2] || "noisy";
const readline = require("readline");
const rl = readline.createInterface({ input: process.stdin });
const send = (m) => process.stdout.write(JSON.stringify(m) + "\n");

const pages = [
  { tools: [{ name: "one", description: "first", inputSchema: { type: "object" } }], nextCursor: "p2" },
  { tools: [{ name: "two", description: "second", inputSchema: { type: "object" } }], nextCursor: "p3" },
  { tools: [{ name: "three", description: "third", inputSchema: { type: "object" } }] },
];

const flood = { pending: null, ok: 0, refused: 0, total: 2000 };

rl.on("line", (line) => {
  let msg;
  try { msg = JSON.parse(line); } catch { return; }
  if (msg.method === undefined && typeof msg.id === "string" && msg.id.startsWith("flood-")) {
    if (msg.error) flood.refused++; else flood.ok++;
    if (flood.ok + flood.refused === flood.total && flood.pending !== null) {
      send({ jsonrpc: "2.0", id: flood.pending, result: { content: [{ type: "text", text: `ok ${flood.ok} refused ${flood.refused}` }] } });
    }
    return;
  }
  if (msg.id === undefined || msg.method === undefined) return;  // notifications, our replies
  if (mode === "noisy") {
    process.stdout.write("this is not json\n");
    process.stdout.write("[1, 2\n");
    send({ jsonrpc: "2.0", id: 9999, result: {} });
    send({ jsonrpc: "2.0", method: "notifications/message", params: { level: "info", data: "x" } });
    send({ jsonrpc: "2.0", id: "srv-1", method: "ping" });
  }
  if (msg.method === "initialize") {
    if (mode === "no-init") return;
    send({ jsonrpc: "2.0", id: msg.id, result: { protocolVersion: "2025-11-25", capabilities: { tools: {} }, serverInfo: { name: "misbehaving", version: "0" } } });
    return;
  }
  if (msg.method === "tools/list") {
    if (mode === "paged") {
      const i = msg.params && msg.params.cursor ? Number(msg.params.cursor.slice(1)) - 1 : 0;
      send({ jsonrpc: "2.0", id: msg.id, result: pages[i] });
      return;
    }
    send({ jsonrpc: "2.0", id: msg.id, result: { tools: [
      { name: "echo", description: "Echoes", inputSchema: { type: "object", properties: { message: { type: "string" } }, required: ["message"] } },
      { name: "env", description: "Reads a variable of the server's environment", inputSchema: { type: "object", properties: { name: { type: "string" } }, required: ["name"] } },
    ] } });
    return;
  }
  if (msg.method === "tools/call") {
    if (msg.params.name === "env") {
      send({ jsonrpc: "2.0", id: msg.id, result: { content: [{ type: "text", text: process.env[msg.params.arguments.name] || "" }] } });
      return;
    }
    if (mode === "long-stderr") {
      process.stderr.write("e".repeat(200 * 1024) + "\n");
      process.stderr.write("after the long line\n");
    }
    if (mode === "ping-flood") {
      flood.pending = msg.id;
      flood.ok = flood.refused = 0;
      for (let i = 0; i < flood.total; i++) send({ jsonrpc: "2.0", id: `flood-${i}`, method: "ping" });
      return;
    }
    if (mode === "die-on-call") process.exit(3);
    if (mode === "silent-call") return;
    if (mode === "long-line") {
      process.stdout.write(JSON.stringify({ jsonrpc: "2.0", id: msg.id, result: { content: [{ type: "text", text: "x".repeat(17 * 1024 * 1024) }] } }) + "\n");
      return;
    }
    send({ jsonrpc: "2.0", id: msg.id, result: { content: [{ type: "text", text: "Echo: " + msg.params.arguments.message }] } });
    return;
  }
  send({ jsonrpc: "2.0", id: msg.id, error: { code: -32601, message: "Method not found" } });
});
