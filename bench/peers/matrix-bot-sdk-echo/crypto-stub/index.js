// The bot SDK imports these names at load time; the echo bot never enables encryption, so
// none of them is ever constructed.
"use strict";
class Unavailable {
  constructor() {
    throw new Error("matrix-sdk-crypto-nodejs stub: encryption is not available");
  }
}
module.exports = new Proxy({}, {
  get(target, name) {
    if (name === "__esModule") return false;
    if (typeof name !== "string") return undefined;
    if (!(name in target)) target[name] = class extends Unavailable {};
    return target[name];
  },
});
