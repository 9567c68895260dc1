// verify: gives an agent's Matrix account cross-signing keys kept in secret storage and
// signs the agent's device with them, so other users see it as verified by its owner.
//
//   verify --homeserver URL --user NAME (--password-env VAR | --token-env VAR)
//          (--store DIR | --device-id ID) [--recovery-key-env VAR]
//
// Secrets are read only from the environment variables named on the command line.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "core/context.h"
#include "shell/crypto/cross_signing.h"
#include "verify/bootstrap.h"
#include "verify/session.h"
#include "verify/store_device.h"

namespace {

// Goes to stdout with exit code 0 when help is asked for, and to stderr with exit code 2 when the
// command line is wrong.
constexpr const char* kUsage =
    "usage: verify --homeserver URL --user NAME (--password-env VAR | --token-env VAR)\n"
    "              (--store DIR | --device-id ID) [--recovery-key-env VAR]\n"
    "\n"
    "  --homeserver URL        the homeserver's client-server API base URL\n"
    "  --user NAME             the agent's user (local part or @user:server)\n"
    "  --password-env VAR      variable holding the account password (needed to create keys)\n"
    "  --token-env VAR         variable holding an access token of the account\n"
    "  --store DIR             the agent's matrix.encryption.store_path (names its device)\n"
    "  --device-id ID          the agent's device id, instead of --store\n"
    "  --recovery-key-env VAR  variable holding the recovery key of existing keys\n"
    "                          (default RECOVERY_KEY)\n";

// An empty name, an unset variable and an empty variable all give "", so callers treat the three
// alike as no value.
std::string env(const std::string& name) {
  if (name.empty()) return "";
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// Exit code 1 marks failures after the command line was accepted; misuse of the flags returns 2
// from main directly.
int fail(const std::string& msg) {
  std::fprintf(stderr, "verify: %s\n", msg.c_str());
  return 1;
}

}  // namespace

// Runs in a fixed order: flags, secrets from the environment, the device id, login, Bootstrap,
// logout, report. What can be checked locally comes before the first request, so a missing
// variable or store fails without a login.
int main(int argc, char** argv) {
  // The default is preset here, so a --recovery-key-env on the command line simply overwrites it.
  std::map<std::string, std::string> flags = {{"--recovery-key-env", "RECOVERY_KEY"}};
  const std::set<std::string> known = {"--homeserver", "--user",     "--password-env",
                                       "--token-env",  "--store",    "--device-id",
                                       "--recovery-key-env"};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::string value;
    if (auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      std::fprintf(stderr, "verify: %s needs a value\n%s", a.c_str(), kUsage);
      return 2;
    }
    // Checked after the value was taken, so an unknown flag at the very end is reported as needing
    // a value. Rejecting unknown names keeps a misspelled flag from being silently ignored.
    if (!known.contains(a)) {
      std::fprintf(stderr, "verify: unknown flag %s\n%s", a.c_str(), kUsage);
      return 2;
    }
    // A repeated flag overwrites the earlier one, so the last wins.
    flags[a] = value;
  }
  auto flag = [&](const char* name) {
    auto it = flags.find(name);
    return it == flags.end() ? std::string() : it->second;
  };
  // At least one credential and one way to name the device are required. Giving both credentials
  // is allowed and useful: the token opens the session and the password answers the challenge when
  // keys are uploaded.
  if (flag("--homeserver").empty() || flag("--user").empty() ||
      (flag("--password-env").empty() && flag("--token-env").empty()) ||
      (flag("--store").empty() && flag("--device-id").empty())) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string password = env(flag("--password-env"));
  const std::string token = env(flag("--token-env"));
  // A variable that was named but holds nothing is an error, even if the other credential would
  // do, so a typing mistake does not change how the program logs in.
  if (!flag("--password-env").empty() && password.empty()) {
    return fail("the variable " + flag("--password-env") + " is not set");
  }
  if (!flag("--token-env").empty() && token.empty()) {
    return fail("the variable " + flag("--token-env") + " is not set");
  }

  std::string deviceId = flag("--device-id");
  std::string storeUser;
  // An explicit --device-id wins and the store is not opened. storeUser then stays empty, which
  // skips the ownership check after login.
  if (deviceId.empty()) {
    auto dev = verify::ReadStoreDevice(flag("--store"));
    if (!dev) return fail(dev.error().Message());
    deviceId = dev->deviceId;
    storeUser = dev->userId;
  }

  core::Context ctx = core::Context::Background();
  verify::Session session(flag("--homeserver"));
  // The token takes precedence; the password login creates a device of its own, which Logout
  // removes again.
  auto st = token.empty() ? session.Login(ctx, flag("--user"), password)
                          : session.UseToken(ctx, token);
  if (!st) return fail(st.error().Message());
  // The store's owner can be compared only now, because the full user id is known from the
  // server's answer. Without the check the device would be looked up under the wrong account.
  if (!storeUser.empty() && storeUser != session.UserID()) {
    (void)session.Logout(ctx);
    return fail("the crypto store belongs to " + storeUser + ", not to " + session.UserID());
  }

  verify::BootstrapOptions opts;
  opts.deviceId = deviceId;
  opts.recoveryKeyEnv = flag("--recovery-key-env");
  opts.recoveryKey = env(opts.recoveryKeyEnv);
  opts.password = password;
  opts.user = flag("--user");
  // The result is held until after the logout, so the temporary login ends on failure as well as
  // on success.
  auto r = verify::Bootstrap(ctx, session, opts);
  (void)session.Logout(ctx);
  if (!r) return fail(r.error().Message());

  // The recovery key is filled only for new keys, and printing it here is the one time it is
  // shown, as nothing in this program saves it.
  if (r->created) {
    std::printf(
        "Created cross-signing keys for %s (master key %s).\n"
        "\n"
        "Recovery key (shown only this once; keep it secret and safe):\n"
        "\n"
        "    %s\n"
        "\n"
        "Give it to the agent through the variable its matrix.encryption.recovery_key_env\n"
        "names, and to later runs of verify through %s.\n\n",
        session.UserID().c_str(), r->masterKey.c_str(), r->recoveryKey.c_str(),
        opts.recoveryKeyEnv.c_str());
  } else {
    std::printf("Reused the cross-signing keys of %s (master key %s).\n",
                session.UserID().c_str(), r->masterKey.c_str());
  }
  // The state printed is the one Bootstrap worked out from the keys it read back after signing.
  std::printf("Signed device %s: %s\n", deviceId.c_str(),
              shell::crypto::TrustStateName(r->deviceTrust).c_str());
  return 0;
}
