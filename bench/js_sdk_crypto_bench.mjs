// The same end-to-end encryption steps as crypto_bench.cpp, timed in matrix-js-sdk's Rust
// crypto (its OlmMachine, in-memory store under node) against the same test homeserver.
// crypto_bench starts it; settings come from the environment: SDK_DIR, HS_URL, USER_ID,
// ACCESS_TOKEN, DEVICE_ID, MEMBERS (JSON list of [user id, device id] with published keys),
// EVENTS_FILE (written by crypto_bench once this device's keys are on the homeserver: the
// room id and events encrypted by our engine for this device). Prints one line
// "@@ <json>" with milliseconds per operation, or {"error": ...}.
const sdkDir = process.env.SDK_DIR;
const sdk = await import(`${sdkDir}/node_modules/matrix-js-sdk/lib/index.js`);
const { logger } = await import(`${sdkDir}/node_modules/matrix-js-sdk/lib/logger.js`);
const wasm = await import(`${sdkDir}/node_modules/@matrix-org/matrix-sdk-crypto-wasm/node.mjs`);
import { existsSync, readFileSync } from "node:fs";
logger.setLevel("error");

const say = (obj) => process.stdout.write("@@ " + JSON.stringify(obj) + "\n");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const client = sdk.createClient({
    baseUrl: process.env.HS_URL,
    userId: process.env.USER_ID,
    accessToken: process.env.ACCESS_TOKEN,
    deviceId: process.env.DEVICE_ID,
  });
  await client.initRustCrypto({ useIndexedDB: false });
  await new Promise((resolve) => {
    client.once(sdk.ClientEvent.Sync, (state) => resolve(state));
    client.startClient({ initialSyncLimit: 1 });
  });
  const rust = client.getCrypto();
  const machine = rust.olmMachine;
  const requests = rust.outgoingRequestProcessor;
  const flush = () => rust.outgoingRequestsManager.doProcessOutgoingRequests();
  await flush();

  const members = JSON.parse(process.env.MEMBERS);
  // A list handed to the machine is consumed by it: each call gets a fresh one.
  const userIds = () => members.map(([u]) => new wasm.UserId(u));
  await machine.updateTrackedUsers(userIds());
  await flush();  // keys/query of the members

  // Olm session creation: keys/claim for one device, the session, its first message.
  const olm = [];
  for (const [u, d] of members) {
    const t0 = performance.now();
    const claim = await machine.getMissingSessions([new wasm.UserId(u)]);
    if (!claim) throw new Error(`no key claim for ${u}`);
    await requests.makeOutgoingRequest(claim);
    const device = await machine.getDevice(new wasm.UserId(u), new wasm.DeviceId(d));
    await device.encryptToDeviceEvent("m.dummy", {});
    olm.push(performance.now() - t0);
  }

  // Room-key share to the ten devices (their Olm sessions exist): a new Megolm session, its
  // key Olm-encrypted for each and sent in one sendToDevice, then one event encrypted.
  const room = new wasm.RoomId("!bench:localhost");
  const settings = new wasm.EncryptionSettings();
  // The session must not expire inside the encryption loop below.
  settings.rotationPeriodMessages = 1000000n;
  const share = [];
  for (let i = 0; i < 20; ++i) {
    const t0 = performance.now();
    await machine.invalidateGroupSession(room);
    for (const r of await machine.shareRoomKey(room, userIds(), settings)) {
      await requests.makeOutgoingRequest(r);
    }
    await machine.encryptRoomEvent(room, "m.room.message", JSON.stringify({ msgtype: "m.text", body: "x".repeat(16) }));
    share.push(performance.now() - t0);
  }

  // Megolm encryption of 1 KB in a room whose session is shared.
  const kb = JSON.stringify({ msgtype: "m.text", body: "x".repeat(1024) });
  const encrypt = [];
  for (let i = 0; i < 200; ++i) {
    const t0 = performance.now();
    await machine.encryptRoomEvent(room, "m.room.message", kb);
    encrypt.push(performance.now() - t0);
  }

  // Decryption of events our engine encrypted: one 1 KB event repeatedly, then 100 events.
  const deadline = Date.now() + 60000;
  while (!existsSync(process.env.EVENTS_FILE)) {
    if (Date.now() > deadline) throw new Error("no events file");
    await sleep(50);
  }
  const { room: botRoom, kb: kbEvent, batch } = JSON.parse(readFileSync(process.env.EVENTS_FILE, "utf8"));
  const botRoomId = new wasm.RoomId(botRoom);
  const untrusted = new wasm.DecryptionSettings(wasm.TrustRequirement.Untrusted);
  const decryptOne = (ev) => machine.decryptRoomEvent(JSON.stringify(ev), botRoomId, untrusted);
  // The room key arrives with the client's own sync.
  for (;;) {
    try {
      await decryptOne(kbEvent);
      await decryptOne(batch[0]);
      break;
    } catch (e) {
      if (Date.now() > deadline) throw new Error("room key never arrived: " + e);
      await sleep(50);
    }
  }
  const decrypt = [];
  for (let i = 0; i < 200; ++i) {
    const t0 = performance.now();
    await decryptOne(kbEvent);
    decrypt.push(performance.now() - t0);
  }
  const batches = [];
  for (let round = 0; round < 5; ++round) {
    const t0 = performance.now();
    for (const ev of batch) await decryptOne(ev);
    batches.push(performance.now() - t0);
  }
  client.stopClient();

  const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    return Number(s[Math.floor(s.length / 2)].toFixed(3));
  };
  say({
    olm_session_ms: median(olm),
    room_key_share_10_ms: median(share),
    megolm_encrypt_1kb_ms: median(encrypt),
    megolm_decrypt_1kb_ms: median(decrypt),
    decrypt_100_events_ms: median(batches),
  });
}

try {
  await main();
  process.exit(0);
} catch (e) {
  say({ error: String(e && e.stack ? e.stack : e) });
  process.exit(1);
}
