// The management dashboard: talks to the API of the launcher that serves it. The key is
// kept in this tab's session storage and only ever sent as a bearer header.
"use strict";

const KEY = "launcher.apiKey";
const $ = (sel) => document.querySelector(sel);
let statusAbort = null;
let logAbort = null;
let refreshTimer = null;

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
  for (const c of children) e.append(c);
  return e;
}

function uptime(s) {
  if (!s) return "";
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60);
  return h ? `${h}h ${m}m` : m ? `${m}m ${s % 60}s` : `${s}s`;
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

async function refresh() {
  const { status, body } = await api("GET", "/agents");
  if (status !== 200) { $("#action-result").textContent = (body && body.error) || "cannot list agents"; return; }
  const tbody = $("#agents tbody");
  tbody.replaceChildren();
  for (const a of body) {
    const name = el("a", { href: "#", class: "agent-name", "data-agent": a.id }, a.id);
    name.addEventListener("click", (ev) => { ev.preventDefault(); followLog(a.id); });
    const state = el("span", { class: "state " + (a.running ? "running" : "stopped"), "data-agent": a.id },
      a.running ? "running" : "stopped");
    const actions = el("td", { class: "actions" });
    for (const [act, label] of [["start", "Start"], ["stop", "Stop"], ["restart", "Restart"], ["clear_memory", "Clear memory"]]) {
      const b = el("button", { class: "act " + act, "data-agent": a.id, type: "button" }, label);
      b.addEventListener("click", () => act_(a.id, act));
      actions.append(b);
    }
    const title = el("td", {}, name, a.name && a.name !== a.id ? el("div", { class: "muted" }, a.name) : "");
    tbody.append(el("tr", { "data-agent": a.id }, title, el("td", {}, state, a.enabled ? "" : el("span", { class: "muted" }, " disabled")),
      el("td", {}, health(a.health)),
      el("td", {}, a.pid ? String(a.pid) : ""), el("td", {}, uptime(a.uptime_seconds)),
      el("td", {}, String(a.messages_24h || 0)), actions));
  }
}

async function act_(id, action) {
  if (action === "clear_memory" && !confirm(`Delete every stored message and fact of ${id}?`)) return;
  $("#action-result").textContent = `${action} ${id}…`;
  const { status, body } = await api("POST", `/agents/${encodeURIComponent(id)}/${action}`);
  $("#action-result").textContent = status === 200 ? `${id}: ${body.status}` : `${id}: ${(body && body.error) || status}`;
  await refresh();
}

// Reads a Server-Sent Events response frame by frame.
async function stream(path, signal, onFrame) {
  const res = await fetch(path, { headers: headers(), signal });
  if (!res.ok || !res.body) throw new Error("stream " + res.status);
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
}

async function followStatus() {
  if (statusAbort) statusAbort.abort();
  statusAbort = new AbortController();
  const list = $("#events");
  try {
    $("#conn").textContent = "live";
    await stream("/sse/status", statusAbort.signal, (event, data) => {
      if (event !== "status") return;
      const d = JSON.parse(data);
      const li = el("li", { "data-agent": d.agent_id },
        `${new Date().toLocaleTimeString()} ${d.agent_id}: ${d.old_running ? "running" : "stopped"} → ${d.new_running ? "running" : "stopped"}`);
      list.prepend(li);
      while (list.children.length > 200) list.lastChild.remove();
      refresh();
    });
  } catch (e) {
    if (e.name === "AbortError") return;
  }
  $("#conn").textContent = "reconnecting…";
  setTimeout(followStatus, 2000);
}

async function followLog(id) {
  if (logAbort) logAbort.abort();
  logAbort = new AbortController();
  const pre = $("#log");
  pre.textContent = "";
  $("#log-agent").textContent = id;
  try {
    await stream(`/sse/agents/${encodeURIComponent(id)}/logs`, logAbort.signal, (event, data) => {
      if (event !== "log") return;
      const atBottom = pre.scrollTop + pre.clientHeight >= pre.scrollHeight - 4;
      pre.append(data.endsWith("\n") ? data : data + "\n");
      if (pre.textContent.length > 400000) pre.textContent = pre.textContent.slice(-200000);
      if (atBottom) pre.scrollTop = pre.scrollHeight;
    });
  } catch (_) { /* aborted or gone */ }
}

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
  try { await refresh(); } catch (_) { return; }
  followStatus();
  if (!refreshTimer) refreshTimer = setInterval(() => { if (key()) refresh().catch(() => {}); }, 10000);
}

$("#login-form").addEventListener("submit", (ev) => {
  ev.preventDefault();
  sessionStorage.setItem(KEY, $("#key").value);
  $("#key").value = "";
  start();
});
$("#logout").addEventListener("click", () => { sessionStorage.removeItem(KEY); showLogin(""); });

if (key()) start(); else showLogin("");
