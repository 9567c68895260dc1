// Echo bot on @vector-im/matrix-bot-sdk: the peer the round-trip benchmark compares the
// launcher's robot with. It answers "!ping" with "pong" and any other m.text with its own
// body, as a rich reply, and prints "ready <user id>" once its sync loop has started.
//
//   HOMESERVER_URL=http://127.0.0.1:8008 ACCESS_TOKEN=... node echo.js
"use strict";
const { MatrixClient, MemoryStorageProvider, LogService, LogLevel } =
  require("@vector-im/matrix-bot-sdk");

const homeserver = process.env.HOMESERVER_URL;
const token = process.env.ACCESS_TOKEN;
if (!homeserver || !token) {
  console.error("echo.js: HOMESERVER_URL and ACCESS_TOKEN must be set");
  process.exit(2);
}
LogService.setLevel(LogLevel.fromString(process.env.LOG_LEVEL || "WARN"));

const client = new MatrixClient(homeserver, token, new MemoryStorageProvider());
// Messages sent before the start are history, not requests: the first sync replays them.
const startedAt = Date.now();
let me = "";

client.on("room.message", async (roomId, event) => {
  const content = event.content || {};
  if (event.sender === me || content.msgtype !== "m.text" || typeof content.body !== "string") {
    return;
  }
  if ((event.origin_server_ts || 0) < startedAt) return;
  const answer = content.body === "!ping" ? "pong" : content.body;
  try {
    await client.replyText(roomId, event, answer);
  } catch (e) {
    console.error(`echo.js: reply in ${roomId} failed: ${e.message || e}`);
  }
});

(async () => {
  me = await client.getUserId();
  await client.start();
  console.log(`ready ${me}`);
})().catch((e) => {
  console.error(`echo.js: start failed: ${e.message || e}`);
  process.exit(1);
});

for (const sig of ["SIGTERM", "SIGINT"]) {
  process.on(sig, () => {
    client.stop();
    process.exit(0);
  });
}
