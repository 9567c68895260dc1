// A Streamable HTTP MCP server that uses the parts of the transport a simple server leaves
// out, for the client's tests. It listens on 127.0.0.1 (a free port) and prints the port.
// Usage: node streamable_http_server.js <mode>
// Every mode hands out a session id and answers initialize and tools/list; tools/call
// ("echo") is answered as the mode says, its text telling what the server saw:
//   resume      the call's stream sends a priming event (id, retry: 200) and closes; a GET
//               with Last-Event-ID gets the answer: "resumed after <id>, <ms> ms, version <v>"
//   refuse      as resume, but GET is answered 405: the answer never comes
//   expire      every session ends after one call: a request with an old session id gets 404;
//               the answer says "initialize #<n>"
//   standalone  the GET stream sends the server's own ping and elicitation/create; the
//               answer lists what the client answered to them
//   elicit      the call's stream asks elicitation/create first; the answer is the
//               elicitation's result as JSON
//   ask         as elicit, with a form a person fills (text, integer, boolean with a default)
//               and up to a minute to answer
//   sample      the GET stream asks sampling/createMessage once before any call (and prints
//               "answered outside a call" when answered), the call's stream three times; the
//               answer lists what the client answered to each
// A GET is refused with 405 in the modes where it has no use.
const http = require("http");
const [mode] = process.argv.slice(2);

const schema = {
  type: "object",
  properties: { name: { type: "string", default: "Ana" }, age: { type: "integer", default: 7 }, note: { type: "string" } },
  required: ["name"],
};
const tripSchema = {
  type: "object",
  properties: { city: { type: "string", title: "Ciudad" }, nights: { type: "integer", minimum: 1 }, pets: { type: "boolean", default: false } },
  required: ["city", "nights"],
};
let sessions = 0;
let session = null;
let initializes = 0;
let capabilities = null;
let closedAt = 0;
let pendingCall = null;  // (resume) the call whose stream closed early
const serverAnswers = {};  // id of our own request -> the client's answer
let nextServerID = 100;
let eventID = 0;

const frame = (msg) => `id: ${++eventID}\nevent: message\ndata: ${JSON.stringify(msg)}\n\n`;
const result = (id, text) => ({ jsonrpc: "2.0", id, result: { content: [{ type: "text", text }] } });

function readBody(req, done) {
  let body = "";
  req.on("data", (c) => (body += c));
  req.on("end", () => {
    let msg = null;
    try { msg = JSON.parse(body); } catch {}
    done(msg);
  });
}

function waitFor(cond, then, tries = 500) {
  if (cond() || tries === 0) return then();
  setTimeout(() => waitFor(cond, then, tries - 1), 10);
}

function onGet(req, res) {
  if (mode !== "resume" && mode !== "standalone" && mode !== "sample") return res.writeHead(405).end();
  if (req.headers["mcp-session-id"] !== session) return res.writeHead(404).end();
  res.writeHead(200, { "Content-Type": "text/event-stream", "Mcp-Session-Id": session });
  if (mode === "resume") {
    const last = req.headers["last-event-id"];
    if (!last) return;  // a standalone stream: nothing is sent on it here
    res.write(frame(result(pendingCall, `resumed after ${last}, ${Date.now() - closedAt >= 190 ? "waited" : "too early"}, version ${req.headers["mcp-protocol-version"]}`)));
    return;
  }
  if (mode === "sample") {
    res.write(frame(sampling(nextServerID++, "fuera")));
    return;
  }
  // standalone: the server's own requests
  res.write(frame({ jsonrpc: "2.0", id: nextServerID++, method: "ping" }));
  res.write(frame({ jsonrpc: "2.0", id: nextServerID++, method: "elicitation/create", params: { message: "¿Nombre?", requestedSchema: schema } }));
  res.write(frame({ jsonrpc: "2.0", id: nextServerID++, method: "roots/list" }));
}

function sampling(id, text) {
  return { jsonrpc: "2.0", id, method: "sampling/createMessage",
           params: { messages: [{ role: "user", content: { type: "text", text } }], systemPrompt: "Sé breve.", maxTokens: 5000 } };
}

function onCall(msg, res) {
  switch (mode) {
    case "resume":
    case "refuse":
      pendingCall = msg.id;
      res.writeHead(200, { "Content-Type": "text/event-stream", "Mcp-Session-Id": session });
      res.write(`id: ${++eventID}\nretry: 200\ndata: \n\n`);
      setTimeout(() => { closedAt = Date.now(); res.end(); }, 20);
      return;
    case "expire":
      res.writeHead(200, { "Content-Type": "application/json", "Mcp-Session-Id": session });
      res.end(JSON.stringify(result(msg.id, `initialize #${initializes}`)));
      session = null;  // forgotten
      return;
    case "standalone":
      waitFor(() => Object.keys(serverAnswers).length >= 3, () => {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify(result(msg.id, JSON.stringify(serverAnswers))));
      });
      return;
    case "sample": {
      res.writeHead(200, { "Content-Type": "text/event-stream", "Mcp-Session-Id": session });
      // One after the other, each once the previous one is answered.
      const ask = (n) => {
        if (n === 3) return res.end(frame(result(msg.id, JSON.stringify(serverAnswers))));
        const id = nextServerID++;
        res.write(frame(sampling(id, `pregunta ${n}`)));
        waitFor(() => serverAnswers[id] !== undefined, () => ask(n + 1));
      };
      waitFor(() => Object.keys(serverAnswers).length >= 1, () => ask(0));
      return;
    }
    case "elicit":
    case "ask": {
      const id = nextServerID++;
      res.writeHead(200, { "Content-Type": "text/event-stream", "Mcp-Session-Id": session });
      const params = mode === "ask" ? { message: "¿Datos del viaje?", requestedSchema: tripSchema }
                                    : { message: "¿Nombre?", requestedSchema: schema };
      res.write(frame({ jsonrpc: "2.0", id, method: "elicitation/create", params }));
      waitFor(() => serverAnswers[id] !== undefined, () => {
        const answer = serverAnswers[id];
        res.end(frame(result(msg.id, JSON.stringify(mode === "ask" ? answer : { capabilities, answer }))));
      }, 6000);
      return;
    }
  }
}

const server = http.createServer((req, res) => {
  if (req.method === "GET") return onGet(req, res);
  if (req.method === "DELETE") return res.writeHead(200).end();
  if (req.method !== "POST") return res.writeHead(405).end();
  readBody(req, (msg) => {
    if (!msg) return res.writeHead(400).end();
    if (msg.method === "initialize") {
      initializes++;
      capabilities = msg.params.capabilities;
      session = `s${++sessions}`;
      res.writeHead(200, { "Content-Type": "application/json", "Mcp-Session-Id": session });
      return res.end(JSON.stringify({ jsonrpc: "2.0", id: msg.id, result: { protocolVersion: "2025-06-18", capabilities: { tools: {} }, serverInfo: { name: "streamable", version: "0" } } }));
    }
    if (req.headers["mcp-session-id"] !== session) return res.writeHead(404).end();
    if (msg.method === undefined) {  // an answer to one of our requests
      serverAnswers[msg.id] = msg.result !== undefined ? msg.result : { error: msg.error.code };
      if (mode === "sample" && msg.id === 100) console.log("answered outside a call");
      return res.writeHead(202).end();
    }
    if (msg.id === undefined) return res.writeHead(202).end();  // a notification
    if (msg.method === "tools/list") {
      res.writeHead(200, { "Content-Type": "application/json", "Mcp-Session-Id": session });
      return res.end(JSON.stringify({ jsonrpc: "2.0", id: msg.id, result: { tools: [{ name: "echo", inputSchema: { type: "object" } }] } }));
    }
    if (msg.method === "tools/call") return onCall(msg, res);
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ jsonrpc: "2.0", id: msg.id, error: { code: -32601, message: "Method not found" } }));
  });
});
server.listen(0, "127.0.0.1", () => console.log(server.address().port));
