// The management dashboard: talks to the API of the launcher that serves it. The key is
// kept in this tab's session storage and only ever sent as a bearer header.
"use strict";

const KEY = "launcher.apiKey";
const FILTER_KEY = "launcher.agentFilter";
// The launcher's own log is streamed like an agent's under this name.
const LAUNCHER_LOG = "launcher";
const MAX_LINES = 5000;
const LEVELS = { DEBUG: 0, INFO: 1, WARN: 2, ERROR: 3 };
// Failed agents first, then running ones; the rest sit behind the filter.
const STATE_ORDER = { failed: 0, running: 1, starting: 1, stopped: 2, disabled: 3 };
const ACTIVE = new Set(["failed", "running", "starting"]);
// Each button and the states in which it makes sense.
const ACTIONS = [
  ["start", "Start", ["stopped", "failed"]],
  ["stop", "Stop", ["running"]],
  ["restart", "Restart", ["running", "failed"]],
  ["clear_memory", "Clear memory", ["running", "stopped", "failed", "disabled"]],
];
// What another launcher of the fleet does for its agents when this one forwards it.
const FORWARDED = new Set(["start", "stop", "restart"]);

const $ = (sel) => document.querySelector(sel);
let statusAbort = null;
let logAbort = null;
let refreshTimer = null;
let agents = [];
const busy = new Set();     // agents with an action under way
const touched = new Set();  // agents acted on: they stay listed until the filter changes
const lastDiff = new Map(); // agent id -> the last status change shown for it

function key() { return sessionStorage.getItem(KEY) || ""; }
function headers() { return { Authorization: "Bearer " + key() }; }

async function api(method, path) {
  const res = await fetch(path, { method, headers: headers() });
  const text = await res.text();
  let body = null;
  try { body = JSON.parse(text); } catch (_) { body = text; }
  if (res.status === 401) { showLogin("The key was refused."); throw new Error("unauthorized"); }
  return { status: res.status, body };
}

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v; else if (k.startsWith("data-")) e.setAttribute(k, v); else e[k] = v;
  }
  for (const c of children) if (c !== null && c !== undefined && c !== "") e.append(c);
  return e;
}

function uptime(s) {
  if (!s) return "";
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60);
  return h ? `${h}h ${m}m` : m ? `${m}m ${s % 60}s` : `${s}s`;
}

// The agent's state; launchers that do not report one yet give running and enabled only.
function stateOf(a) {
  if (a.state) return a.state;
  if (a.running) return "running";
  return a.enabled === false ? "disabled" : "stopped";
}

function health(h) {
  if (!h) return "";
  const bits = [];
  if (h.sync_failures) bits.push(`${h.sync_failures} failed syncs`);
  if (h.last_sync_age_seconds != null) bits.push(`synced ${uptime(h.last_sync_age_seconds) || "0s"} ago`);
  bits.push(`${h.messages_last_hour} msgs/h`);
  if (h.errors_last_hour) bits.push(`${h.errors_last_hour} errors/h`);
  if (h.undecryptable_events) bits.push(`${h.undecryptable_events} undecryptable`);
  if (h.cross_signing != null) bits.push(h.cross_signing || "trust unknown");
  const title = [h.last_sync_error, h.last_model_error].filter(Boolean).join("\n");
  return el("span", { class: "health " + h.status, title }, h.status + " · " + bits.join(", "));
}

function stateCell(a, state) {
  const badge = el("span", { class: "state " + state, "data-agent": a.id }, state);
  if (state === "disabled") badge.title = "enabled: false in its configuration";
  const cell = el("td", { class: "state-cell" }, badge);
  if (state === "failed") {
    const err = a.error || "the agent ended with an error";
    cell.append(el("div", { class: "agent-error", title: err, "data-agent": a.id }, err));
  }
  cell.append(...mcpLoginNotes(a));
  return cell;
}

// Servers of the agent that wait for an operator's login, each with its button.
function mcpLoginNotes(a) {
  return (a.mcp_login || []).map((server) => {
    const b = el("button", { class: "act mcp-login", "data-agent": a.id, "data-server": server, type: "button" }, "Log in");
    b.addEventListener("click", () => mcpLogin(a.id, server));
    return el("div", { class: "mcp-need" }, `MCP server ${server} needs a login `, b);
  });
}

const LOGIN_POLL_MS = 2000;
const LOGIN_WAIT_MS = 10 * 60 * 1000;

// Begins the login, shows the authorization server's address and follows the login until
// the redirect came back (the launcher then restarts the agent) or it failed.
async function mcpLogin(id, server) {
  const path = `/agents/${encodeURIComponent(id)}/mcp/${encodeURIComponent(server)}/login`;
  const box = $("#mcp-login");
  box.hidden = false;
  box.replaceChildren(`${id} · MCP server ${server}: asking the server…`);
  const { status, body } = await api("POST", path);
  if (status !== 200 || !body || !/^https?:\/\//i.test(body.url || "")) {
    box.replaceChildren(`${id} · MCP server ${server}: ${(body && body.error) || "no authorization address (" + status + ")"}`);
    return;
  }
  const link = el("a", { href: body.url, target: "_blank", rel: "noopener noreferrer", id: "mcp-login-url" }, body.url);
  const note = el("span", { id: "mcp-login-state" }, "waiting for the approval…");
  box.replaceChildren(`${id} · MCP server ${server}: open `, link, " and approve the access. ", note);
  const until = Date.now() + LOGIN_WAIT_MS;
  while (Date.now() < until) {
    await new Promise((r) => setTimeout(r, LOGIN_POLL_MS));
    const s = await api("GET", path);
    if (s.status !== 200 || !s.body) { note.textContent = "cannot follow the login (" + s.status + ")"; return; }
    if (s.body.status === "authorized") {
      note.textContent = "authorized; the agent restarts with the new tokens.";
      await refresh();
      return;
    }
    if (s.body.status === "failed") { note.textContent = "failed: " + (s.body.error || "unknown"); return; }
  }
  note.textContent = "no approval arrived in time.";
}

function actionsCell(a, state) {
  const cell = el("td", { class: "actions" });
  for (const [act, label, states] of ACTIONS) {
    if (a.remote && !FORWARDED.has(act)) continue;
    const b = el("button", { class: "act " + act, "data-agent": a.id, type: "button" }, label);
    b.disabled = busy.has(a.id) || !states.includes(state);
    if (state === "disabled" && act !== "clear_memory") b.title = "the agent is disabled in its configuration";
    b.addEventListener("click", () => act_(a.id, act));
    cell.append(b);
  }
  return cell;
}

function agentRow(a) {
  const state = stateOf(a);
  // An agent of another launcher: its output is on that machine.
  const name = a.remote
    ? el("span", { class: "agent-name", "data-agent": a.id }, a.id)
    : el("a", { href: "#", class: "agent-name", "data-agent": a.id }, a.id);
  if (!a.remote) name.addEventListener("click", (ev) => { ev.preventDefault(); followLog(a.id); });
  const where = a.remote
    ? el("div", { class: "muted launcher", "data-agent": a.id }, `on ${a.launcher}${a.host ? " (" + a.host + ")" : ""}`)
    : "";
  const title = el("td", {}, name, a.name && a.name !== a.id ? el("div", { class: "muted" }, a.name) : "", where);
  return el("tr", { "data-agent": a.id, "data-state": state, class: state },
    title, stateCell(a, state), el("td", {}, health(a.health)),
    el("td", {}, a.pid ? String(a.pid) : ""), el("td", {}, uptime(a.uptime_seconds)),
    el("td", {}, String(a.messages_24h || 0)), actionsCell(a, state));
}

function shown(a, filter) {
  if (filter === "all" || touched.has(a.id)) return true;
  return (filter === "active") === ACTIVE.has(stateOf(a));
}

function render() {
  const filter = $("#agent-filter").value;
  const sorted = [...agents].sort((x, y) =>
    (STATE_ORDER[stateOf(x)] ?? 9) - (STATE_ORDER[stateOf(y)] ?? 9) || x.id.localeCompare(y.id));
  const visible = sorted.filter((a) => shown(a, filter));
  $("#agents tbody").replaceChildren(...visible.map(agentRow));

  const counts = {};
  for (const a of agents) counts[stateOf(a)] = (counts[stateOf(a)] || 0) + 1;
  $("#summary").textContent = Object.keys(STATE_ORDER).filter((s) => counts[s])
    .map((s) => `${counts[s]} ${s}`).join(" · ");
  const hidden = agents.length - visible.length;
  const more = $("#hidden-count");
  more.replaceChildren();
  if (hidden) {
    const link = el("a", { href: "#" }, `${hidden} more not shown`);
    link.addEventListener("click", (ev) => { ev.preventDefault(); setFilter("all"); });
    more.append(link);
  }
  const none = $("#no-agents");
  none.hidden = visible.length > 0;
  none.textContent = agents.length ? "No agent matches this filter." : "No agents are configured.";
  updateSources();
}

function setFilter(value) {
  $("#agent-filter").value = value;
  sessionStorage.setItem(FILTER_KEY, value);
  touched.clear();
  render();
}

async function refresh() {
  const { status, body } = await api("GET", "/agents");
  if (status !== 200 || !Array.isArray(body)) {
    $("#action-result").textContent = (body && body.error) || "cannot list agents";
    return;
  }
  agents = body;
  render();
}

// The page's own confirmation dialog (a native one would block the page and its streams).
function confirmAction(text, okLabel) {
  const d = $("#confirm");
  $("#confirm-text").textContent = text;
  $("#confirm-ok").textContent = okLabel;
  d.returnValue = "";
  d.showModal();
  return new Promise((resolve) =>
    d.addEventListener("close", () => resolve(d.returnValue === "ok"), { once: true }));
}

const CONFIRM = {
  stop: (id) => [`Stop ${id}? It stays stopped until someone starts it again.`, "Stop"],
  clear_memory: (id) => [`Delete every stored message and fact of ${id}?`, "Clear memory"],
};

async function act_(id, action) {
  if (CONFIRM[action] && !(await confirmAction(...CONFIRM[action](id)))) return;
  busy.add(id);
  touched.add(id);
  render();
  $("#action-result").textContent = `${action} ${id}…`;
  try {
    const { status, body } = await api("POST", `/agents/${encodeURIComponent(id)}/${action}`);
    $("#action-result").textContent = status === 200 ? `${id}: ${body.status}` : `${id}: ${(body && body.error) || status}`;
  } finally {
    busy.delete(id);
  }
  await refresh();
}

// Opens a Server-Sent Events stream; resolves once the server answered (the subscription
// exists from then on) with a function that reads it frame by frame.
async function openStream(path, signal) {
  const res = await fetch(path, { headers: headers(), signal });
  if (res.status === 401) { showLogin("The key was refused."); throw new Error("unauthorized"); }
  if (!res.ok || !res.body) throw new Error("stream " + res.status);
  return async (onFrame) => {
    const reader = res.body.getReader();
    const dec = new TextDecoder();
    let buf = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      buf += dec.decode(value, { stream: true });
      for (;;) {
        buf = buf.replace(/^\n+/, "");
        const end = buf.indexOf("\n\n");
        if (end < 0) break;
        const frame = buf.slice(0, end);
        buf = buf.slice(end + 2);
        let event = "message";
        const data = [];
        for (const line of frame.split("\n")) {
          if (line.startsWith("event: ")) event = line.slice(7);
          else if (line.startsWith("data: ")) data.push(line.slice(6));
        }
        if (data.length) onFrame(event, data.join("\n"));
      }
    }
  };
}

function running(b) { return b ? "running" : "stopped"; }

// One status change in the history; false when it repeats the last one shown for its agent
// (the history and the live stream overlap by the changes made while both were opened).
function addEvent(d, when, live) {
  const prev = lastDiff.get(d.agent_id);
  if (prev && prev.old_running === d.old_running && prev.new_running === d.new_running &&
      (prev.pid || 0) === (d.pid || 0)) return false;
  lastDiff.set(d.agent_id, d);
  const list = $("#events");
  const li = el("li", { "data-agent": d.agent_id, class: (live ? "live " : "") + running(d.new_running) },
    el("span", { class: "when muted" }, when),
    ` ${d.agent_id}: ${running(d.old_running)} → ${running(d.new_running)}`,
    d.pid ? el("span", { class: "muted" }, ` (pid ${d.pid})`) : "");
  list.prepend(li);
  while (list.children.length > 200) list.lastChild.remove();
  return true;
}

async function followStatus() {
  if (statusAbort) statusAbort.abort();
  statusAbort = new AbortController();
  const signal = statusAbort.signal;
  try {
    const read = await openStream("/sse/status", signal);
    // The history of changes made before this page opened, then the live ones.
    const { status, body } = await api("GET", "/status/recent");
    if (status === 200 && Array.isArray(body)) {
      $("#events").replaceChildren();
      lastDiff.clear();
      for (const d of body) addEvent(d, "earlier", false);
    }
    $("#conn").textContent = "live";
    await read((event, data) => {
      if (event !== "status") return;
      if (addEvent(JSON.parse(data), new Date().toLocaleTimeString(), true)) refresh().catch(() => {});
    });
  } catch (e) {
    if (e.name === "AbortError" || signal.aborted || !key()) return;
  }
  if (signal.aborted) return;
  $("#conn").textContent = "reconnecting…";
  setTimeout(() => { if (!signal.aborted) followStatus(); }, 2000);
}

// ---- the output pane: one source at a time, filtered by level and text ----

let lines = [];  // {level, search, node}

function updateSources() {
  const sel = $("#log-source");
  const current = sel.value || LAUNCHER_LOG;
  const ids = [LAUNCHER_LOG, ...agents.map((a) => a.id).filter((id) => id !== LAUNCHER_LOG)];
  const have = [...sel.options].map((o) => o.value);
  if (have.join("\n") !== ids.join("\n")) {
    sel.replaceChildren(...ids.map((id) =>
      el("option", { value: id }, id === LAUNCHER_LOG ? "launcher (its own log)" : id)));
  }
  sel.value = ids.includes(current) ? current : LAUNCHER_LOG;
}

function levelRank(l) { return LEVELS[l] ?? LEVELS.INFO; }

function formatValue(v) {
  if (typeof v === "string") return /[\s"=]/.test(v) || v === "" ? JSON.stringify(v) : v;
  return JSON.stringify(v);
}

// One line of output as shown: a structured record as time, level, message and its other
// keys; anything else as it is.
function lineNode(text, source) {
  let rec = null;
  if (text.startsWith("{")) { try { rec = JSON.parse(text); } catch (_) { rec = null; } }
  if (!rec || typeof rec !== "object" || typeof rec.msg !== "string") {
    const m = /\b(DEBUG|INFO|WARN|WARNING|ERROR)\b/.exec(text);
    const level = m ? (m[1] === "WARNING" ? "WARN" : m[1]) : "INFO";
    return { level, node: el("div", { class: "line plain lvl-" + level.toLowerCase() }, text) };
  }
  const level = String(rec.level || "INFO").toUpperCase();
  const t = /T(\d\d:\d\d:\d\d)(\.\d+)?/.exec(typeof rec.time === "string" ? rec.time : "");
  const time = t ? t[1] + (t[2] || ".").padEnd(4, "0").slice(0, 4) : "";
  const attrs = Object.entries(rec)
    .filter(([k, v]) => !["time", "level", "msg"].includes(k) && !(k === "agent_id" && v === source))
    .map(([k, v]) => `${k}=${formatValue(v)}`).join(" ");
  const node = el("div", { class: "line lvl-" + level.toLowerCase(), title: text },
    el("span", { class: "t" }, time), " ",
    el("span", { class: "lvl" }, level.padEnd(5)), " ",
    el("span", { class: "msg" }, rec.msg),
    attrs ? el("span", { class: "attrs" }, " " + attrs) : "");
  return { level, node };
}

function filterState() {
  return { min: levelRank($("#log-level").value), q: $("#log-search").value.trim().toLowerCase() };
}

function matches(line, f) {
  return levelRank(line.level) >= f.min && (!f.q || line.search.includes(f.q));
}

function countLines() {
  const shownCount = lines.reduce((n, l) => n + (l.node.hidden ? 0 : 1), 0);
  $("#log-count").textContent = shownCount === lines.length
    ? `${lines.length} lines` : `${shownCount} of ${lines.length} lines`;
}

function applyLogFilter() {
  const f = filterState();
  for (const l of lines) l.node.hidden = !matches(l, f);
  countLines();
}

function addLine(text, source) {
  if (text === "") return;
  const pane = $("#log");
  const atBottom = pane.scrollTop + pane.clientHeight >= pane.scrollHeight - 4;
  const { level, node } = lineNode(text, source);
  const line = { level, node, search: (node.textContent + "\n" + text).toLowerCase() };
  node.hidden = !matches(line, filterState());
  lines.push(line);
  pane.append(node);
  while (lines.length > MAX_LINES) lines.shift().node.remove();
  if (atBottom) pane.scrollTop = pane.scrollHeight;
}

async function followLog(id) {
  if (logAbort) logAbort.abort();
  logAbort = new AbortController();
  const signal = logAbort.signal;
  lines = [];
  $("#log").replaceChildren();
  $("#log-source").value = id;
  countLines();
  try {
    const read = await openStream(`/sse/agents/${encodeURIComponent(id)}/logs`, signal);
    await read((event, data) => {
      if (event !== "log" || signal.aborted) return;
      addLine(data.replace(/\n$/, ""), id);
      countLines();
    });
  } catch (_) {
    if (!signal.aborted) $("#log-count").textContent = "no output available";
  }
}

// ---- key handling ----

function showLogin(message) {
  $("#app").hidden = true;
  $("#login").hidden = false;
  $("#logout").hidden = true;
  const err = $("#login-error");
  err.hidden = !message;
  err.textContent = message || "";
  if (statusAbort) statusAbort.abort();
  if (logAbort) logAbort.abort();
}

async function start() {
  $("#login").hidden = true;
  $("#app").hidden = false;
  $("#logout").hidden = false;
  $("#agent-filter").value = sessionStorage.getItem(FILTER_KEY) || "active";
  try { await refresh(); } catch (_) { return; }
  followStatus();
  followLog($("#log-source").value || LAUNCHER_LOG);
  if (!refreshTimer) refreshTimer = setInterval(() => { if (key()) refresh().catch(() => {}); }, 10000);
}

$("#login-form").addEventListener("submit", (ev) => {
  ev.preventDefault();
  sessionStorage.setItem(KEY, $("#key").value);
  $("#key").value = "";
  start();
});
$("#logout").addEventListener("click", () => { sessionStorage.removeItem(KEY); showLogin(""); });
$("#agent-filter").addEventListener("change", (ev) => setFilter(ev.target.value));
$("#log-source").addEventListener("change", (ev) => followLog(ev.target.value));
$("#log-level").addEventListener("change", applyLogFilter);
$("#log-search").addEventListener("input", applyLogFilter);

if (key()) start(); else showLogin("");
