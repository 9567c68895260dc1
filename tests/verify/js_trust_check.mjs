// How matrix-js-sdk (with its Rust crypto) sees one device of another user. Settings from
// the environment: SDK_DIR (the peer's install directory), HS_URL, USER_ID, ACCESS_TOKEN,
// DEVICE_ID (the SDK's own login), TARGET_USER, TARGET_DEVICE.
// Prints one line "@@ {"known":..,"signedByOwner":..,"crossSigningVerified":..}".
const sdkDir = process.env.SDK_DIR;
const sdk = await import(`${sdkDir}/node_modules/matrix-js-sdk/lib/index.js`);
const { logger } = await import(`${sdkDir}/node_modules/matrix-js-sdk/lib/logger.js`);
logger.setLevel("error");

const client = sdk.createClient({
  baseUrl: process.env.HS_URL,
  accessToken: process.env.ACCESS_TOKEN,
  userId: process.env.USER_ID,
  deviceId: process.env.DEVICE_ID,
});
await client.initRustCrypto({ useIndexedDB: false });
const crypto = client.getCrypto();
// The SDK tracks the devices of the users it shares encrypted rooms with. This check shares
// none, so it adds the target to the tracked users itself and lets the SDK send its own
// keys/query (internals of the pinned 37.5.0).
const wasm = await import(`${sdkDir}/node_modules/@matrix-org/matrix-sdk-crypto-wasm/node.mjs`);
if (!crypto.olmMachine || !crypto.outgoingRequestsManager) {
  throw new Error("this matrix-js-sdk has no olmMachine/outgoingRequestsManager");
}
await crypto.olmMachine.updateTrackedUsers([new wasm.UserId(process.env.TARGET_USER)]);
await crypto.outgoingRequestsManager.doProcessOutgoingRequests();
const status = await crypto.getDeviceVerificationStatus(process.env.TARGET_USER,
                                                        process.env.TARGET_DEVICE);
process.stdout.write(
  "@@ " +
    JSON.stringify({
      known: status !== null,
      signedByOwner: status?.signedByOwner ?? false,
      crossSigningVerified: status?.crossSigningVerified ?? false,
    }) +
    "\n",
);
client.stopClient();
process.exit(0);
