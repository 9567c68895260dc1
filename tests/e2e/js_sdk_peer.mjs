// A real Matrix client (matrix-js-sdk with its Rust crypto) driven line by line over
// standard input, for the end-to-end encryption interop tests. Settings come from the
// environment: SDK_DIR (the peer's install directory), HS_URL, USER_ID, ACCESS_TOKEN,
// DEVICE_ID, BOT_ID. Commands (one JSON object per line):
//   {"cmd":"create_room"}            -> {"room": id}   encrypted room, the bot invited
//   {"cmd":"ask","text":"!ping"}     -> {"ok":true,"reply":...} once the bot's answer decrypts
//   {"cmd":"stats"}                  -> {"from_bot":n,"undecryptable":m,"failures":[...]}
//   {"cmd":"quit"}
// Answers are printed as "@@ <json>" lines; everything else on stdout is the SDK's noise.
import readline from "node:readline";

const sdkDir = process.env.SDK_DIR;
const sdk = await import(`${sdkDir}/node_modules/matrix-js-sdk/lib/index.js`);
const { logger } = await import(`${sdkDir}/node_modules/matrix-js-sdk/lib/logger.js`);
logger.setLevel("error");

const say = (obj) => process.stdout.write("@@ " + JSON.stringify(obj) + "\n");

const client = sdk.createClient({
  baseUrl: process.env.HS_URL,
  userId: process.env.USER_ID,
  accessToken: process.env.ACCESS_TOKEN,
  deviceId: process.env.DEVICE_ID,
});
await client.initRustCrypto({ useIndexedDB: false });
const botId = process.env.BOT_ID;

let roomId = null;
// Messages of the bot that decrypted, in arrival order.
const answers = [];
let waiter = null;

function consider(event) {
  if (event.getRoomId() !== roomId || event.getSender() !== botId) return;
  if (event.isDecryptionFailure() || event.getType() !== "m.room.message") return;
  if (!event.isEncrypted()) {
    answers.push({ id: event.getId(), body: "<cleartext> " + event.getContent().body });
  } else {
    answers.push({ id: event.getId(), body: event.getContent().body, relates: event.getContent()["m.relates_to"] });
  }
  if (waiter) waiter();
}

client.on(sdk.RoomEvent.Timeline, (event) => {
  client.decryptEventIfNeeded(event).then(() => consider(event), () => consider(event));
});
client.on(sdk.MatrixEventEvent.Decrypted, (event) => consider(event));

await new Promise((resolve) => {
  client.once(sdk.ClientEvent.Sync, (state) => resolve(state));
  client.startClient({ initialSyncLimit: 20 });
});

// Resolves true once pred holds (checked on every answer and every 100 ms), false after ms.
function waitFor(pred, ms) {
  return new Promise((resolve) => {
    let poll = null;
    const done = (v) => { clearTimeout(deadline); clearInterval(poll); waiter = null; resolve(v); };
    const deadline = setTimeout(() => done(false), ms);
    const check = () => { if (pred()) done(true); };
    waiter = check;
    poll = setInterval(check, 100);
    check();
  });
}

async function createRoom() {
  const r = await client.createRoom({
    invite: [botId],
    initial_state: [{ type: "m.room.encryption", state_key: "", content: { algorithm: "m.megolm.v1.aes-sha2" } }],
  });
  roomId = r.room_id;
  // Until the bot has joined, its devices would not get the room key.
  const joined = await waitFor(() => {
    const room = client.getRoom(roomId);
    return room && room.getMember(botId) && room.getMember(botId).membership === "join";
  }, 30000);
  return { room: roomId, bot_joined: joined };
}

async function ask(text) {
  const before = answers.length;
  const sent = await client.sendTextMessage(roomId, text);
  const ok = await waitFor(() => answers.slice(before).some((a) => a.relates?.["m.in_reply_to"]?.event_id === sent.event_id || a.body), 30000);
  const got = answers.slice(before);
  return ok ? { ok: true, reply: got[got.length - 1].body, sent: sent.event_id } : { ok: false, error: "no decrypted answer", sent: sent.event_id };
}

function stats() {
  const room = client.getRoom(roomId);
  const failures = [];
  let fromBot = 0;
  for (const ev of room ? room.getLiveTimeline().getEvents() : []) {
    if (ev.getSender() !== botId || !ev.isEncrypted()) continue;
    fromBot++;
    if (ev.isDecryptionFailure()) failures.push({ id: ev.getId(), reason: ev.decryptionFailureReason ?? null });
  }
  return { from_bot: fromBot, undecryptable: failures.length, failures };
}

const rl = readline.createInterface({ input: process.stdin });
for await (const line of rl) {
  let cmd;
  try { cmd = JSON.parse(line); } catch { say({ error: "bad command" }); continue; }
  try {
    if (cmd.cmd === "create_room") say(await createRoom());
    else if (cmd.cmd === "ask") say(await ask(cmd.text));
    else if (cmd.cmd === "stats") say(stats());
    else if (cmd.cmd === "quit") break;
    else say({ error: "unknown command" });
  } catch (e) {
    say({ error: String(e && e.message || e) });
  }
}
client.stopClient();
process.exit(0);
