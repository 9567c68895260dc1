// The verify program end to end: the real binary against the in-process test homeserver,
// with a real crypto engine publishing the agent's device keys.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/subprocess.h"
#include "shell/crypto/cross_signing.h"
#include "shell/crypto/recovery_key.h"
#include "shell/crypto/seed_store.h"
#include "shell/crypto/trust.h"
#include "tests/common/temp_dir.h"
#include "shell/crypto/init.h"
#include "tests/shell/crypto/engine_peer.h"
#include "tests/support/homeserver.h"
#include "verify/store_device.h"

namespace {

using json = nlohmann::json;
using namespace shell::crypto;

constexpr const char* kPassword = "correct horse";

// Each test has its own homeserver with one "agent" account that has no cross-signing keys yet.
// Tests publish device keys with Device, start the verify binary with RunVerify, and then ask the
// server through TrustOf what the run has changed.
class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::HomeserverOptions opts;
    hs_ = std::make_unique<testsupport::Homeserver>(opts);
    ASSERT_TRUE(hs_->Start());
    testsupport::CreateUserOptions u;
    u.password = kPassword;
    auto user = hs_->CreateUser("agent", u);
    ASSERT_TRUE(user);
    user_ = *user;
  }

  // A device of the agent's user with an engine that has published its keys.
  shell::crypto::testing::Peer Device(const testsupport::UserInfo& info, const std::string& name) {
    shell::crypto::testing::Peer p;
    p.user = info;
    std::filesystem::create_directories(dir_.Join(name));
    // The file sits in a directory of its own because --store and ReadStoreDevice are given the
    // directory, not the file.
    p.storeFile = dir_.Join(name + "/crypto.db");
    p.storeKey = std::string(32, 'k');
    p.api = shell::crypto::HomeserverCaller(hs_->BaseURL(), info.access_token);
    // EXPECT and not ASSERT: the fatal checks return without a value, so they do not compile in a
    // function that returns one.
    EXPECT_TRUE(p.Open());
    return p;
  }

  // Runs the binary to its end, with the server and account already on the command line; callers
  // add the credential and device flags. If the process cannot be run, the check fails and an
  // empty result is returned, so the caller's own checks still have something to read.
  core::RunResult RunVerify(const std::vector<std::string>& args,
                            const std::vector<std::string>& env) {
    core::SubprocessOptions o;
    o.argv = {VERIFY_BIN, "--homeserver", hs_->BaseURL(), "--user", "agent"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // Never inherited from whoever runs the tests; later entries win.
    o.env_overrides = {"RECOVERY_KEY="};
    o.env_overrides.insert(o.env_overrides.end(), env.begin(), env.end());
    auto r = core::Run(core::Context::Background(), o);
    EXPECT_TRUE(r);
    return r ? *r : core::RunResult{};
  }

  // Works out trust from what the server publishes, not from a local store, so it shows whether
  // verify really uploaded its signatures. With the last argument false, a properly signed device
  // comes out here as CrossSignedTOFU rather than CrossSignedVerified.
  TrustState TrustOf(const std::string& deviceId) {
    auto api = shell::crypto::HomeserverCaller(hs_->BaseURL(), user_.access_token);
    auto keys = QueryUserKeys(core::Context::Background(), api, user_.user_id);
    EXPECT_TRUE(keys);
    // A failed query and a device without published keys both end up as UnknownDevice; the check
    // above tells them apart in the test log.
    if (!keys || !keys->devices.contains(deviceId)) return TrustState::UnknownDevice;
    return ResolveDeviceTrust(user_.user_id, keys->devices[deviceId], keys->crossSigning.master,
                              keys->crossSigning.selfSigning, false);
  }

  static std::string RecoveryKeyIn(const std::string& out) {
    std::smatch m;
    std::regex re("\\n    ((?:[1-9A-HJ-NP-Za-km-z]{4} ){11}[1-9A-HJ-NP-Za-km-z]{1,4})\\n");
    return std::regex_search(out, m, re) ? m[1].str() : "";
  }

  testutil::TempDir dir_;
  std::unique_ptr<testsupport::Homeserver> hs_;
  // The account together with its first device; the id and token of that device are used
  // throughout.
  testsupport::UserInfo user_;
};

TEST_F(VerifyTest, CreatesKeysOnceThenReusesThemWithTheRecoveryKey) {
  // Must come before verify runs: opening the engine publishes the device keys, and verify refuses
  // a device that has none.
  auto first = Device(user_, "store1");
  ASSERT_EQ(TrustOf(user_.device_id), TrustState::Unverified);

  auto dev = verify::ReadStoreDevice(dir_.Join("store1"));
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_EQ(dev->deviceId, user_.device_id);
  EXPECT_EQ(dev->userId, user_.user_id);

  // No --device-id is given, so the device to sign has to come from the store directory.
  auto r = RunVerify({"--password-env", "VERIFY_TEST_PASSWORD", "--store", dir_.Join("store1")},
                     {"VERIFY_TEST_PASSWORD=" + std::string(kPassword)});
  ASSERT_EQ(r.ExitCode(), 0) << r.stderr_text << r.stdout_text;
  std::string recovery = RecoveryKeyIn(r.stdout_text);
  ASSERT_FALSE(recovery.empty()) << r.stdout_text;
  // The program reports cross-signed-verified, while TrustOf below, which sees only the published
  // keys, gives CrossSignedTOFU for the same device.
  EXPECT_NE(r.stdout_text.find("Signed device " + user_.device_id + ": cross-signed-verified"),
            std::string::npos)
      << r.stdout_text;
  EXPECT_EQ(TrustOf(user_.device_id), TrustState::CrossSignedTOFU);
  // The password was asked for through the server's challenge, never on the command line.
  EXPECT_EQ(r.stderr_text, "");

  // A second device of the same account: the keys are reused with the recovery key.
  auto second = hs_->AddDevice("agent");
  ASSERT_TRUE(second);
  auto peer2 = Device(*second, "store2");
  EXPECT_EQ(TrustOf(second->device_id), TrustState::Unverified);
  // A token is enough this time. The password is needed for uploading new cross-signing keys, and
  // here the existing ones are opened with the recovery key. The entry in this list also overrides
  // the blank RECOVERY_KEY set by RunVerify.
  auto again = RunVerify({"--token-env", "VERIFY_TEST_TOKEN", "--device-id", second->device_id},
                         {"VERIFY_TEST_TOKEN=" + second->access_token, "RECOVERY_KEY=" + recovery});
  ASSERT_EQ(again.ExitCode(), 0) << again.stderr_text;
  EXPECT_NE(again.stdout_text.find("Reused the cross-signing keys"), std::string::npos);
  EXPECT_EQ(RecoveryKeyIn(again.stdout_text), "");  // printed only when made
  EXPECT_EQ(TrustOf(second->device_id), TrustState::CrossSignedTOFU);
  // The first device is still trusted, which would not hold if the second run had replaced the
  // account's keys.
  EXPECT_EQ(TrustOf(user_.device_id), TrustState::CrossSignedTOFU);
}

TEST_F(VerifyTest, RefusesWithClearErrors) {
  auto first = Device(user_, "store1");
  // Creates the account's keys first, because most cases below are about an account that already
  // has them.
  auto made = RunVerify({"--password-env", "VERIFY_TEST_PASSWORD", "--device-id", user_.device_id},
                        {"VERIFY_TEST_PASSWORD=" + std::string(kPassword)});
  ASSERT_EQ(made.ExitCode(), 0) << made.stderr_text;
  const std::string recovery = RecoveryKeyIn(made.stdout_text);
  ASSERT_FALSE(recovery.empty());
  // A well-formed recovery key for other bytes: it decodes without trouble and is turned down only
  // when checked against the secret storage key.
  const std::string otherKey = EncodeRecoveryKey(std::string(32, '\x01'));

  struct Case {
    const char* what;
    std::vector<std::string> args, env;
    int exit;
    std::string error;
  };
  const std::string token = "VERIFY_TEST_TOKEN=" + user_.access_token;
  // The unset case relies on RunVerify blanking RECOVERY_KEY, so an empty value counts as not set.
  // "0OIl" consists of the four characters base58 leaves out and fails at decoding, before any
  // comparison of keys. The case with the unset password variable names a device that does not
  // exist, and the complaint is still about the variable, so that is checked first.
  const std::vector<Case> cases = {
      {"recovery key unset", {"--token-env", "VERIFY_TEST_TOKEN", "--device-id", user_.device_id},
       {token}, 1,
       "verify: the account already has cross-signing keys: set RECOVERY_KEY to its recovery key\n"},
      {"recovery key of another storage key",
       {"--token-env", "VERIFY_TEST_TOKEN", "--device-id", user_.device_id},
       {token, "RECOVERY_KEY=" + otherKey}, 1,
       "verify: verify recovery key: recovery key does not match the secret storage key (MAC "
       "mismatch)\n"},
      {"not a recovery key", {"--token-env", "VERIFY_TEST_TOKEN", "--device-id", user_.device_id},
       {token, "RECOVERY_KEY=0OIl"}, 1,
       "verify: verify recovery key: recovery key is not valid base58\n"},
      {"recovery key in another variable",
       {"--token-env", "VERIFY_TEST_TOKEN", "--device-id", user_.device_id,
        "--recovery-key-env", "AGENT_RECOVERY"},
       {token}, 1,
       "verify: the account already has cross-signing keys: set AGENT_RECOVERY to its recovery "
       "key\n"},
      {"unknown device", {"--token-env", "VERIFY_TEST_TOKEN", "--device-id", "NOPE"},
       {token, "RECOVERY_KEY=" + recovery}, 1,
       "verify: device NOPE has published no keys (start the agent with encryption enabled "
       "first)\n"},
      {"password variable unset", {"--password-env", "VERIFY_UNSET_VAR", "--device-id", "X"}, {},
       1, "verify: the variable VERIFY_UNSET_VAR is not set\n"},
      {"no store there", {"--token-env", "VERIFY_TEST_TOKEN", "--store", dir_.Join("nothing")},
       {token}, 1,
       "verify: no crypto store at " + dir_.Join("nothing") +
           " (start the agent with encryption enabled first)\n"},
  };
  for (const auto& c : cases) {
    auto r = RunVerify(c.args, c.env);
    EXPECT_EQ(r.ExitCode(), c.exit) << c.what;
    // The whole of stderr is compared, so an extra line or a changed hint fails the case too.
    EXPECT_EQ(r.stderr_text, c.error) << c.what;
    // Nine characters are the first two groups of the key with the space between them, enough to
    // notice a partly printed key as well.
    EXPECT_EQ(r.stdout_text.find(recovery.substr(0, 9)), std::string::npos) << c.what;
  }
  // The right key still works after all that.
  auto ok = RunVerify({"--token-env", "VERIFY_TEST_TOKEN", "--device-id", user_.device_id},
                      {token, "RECOVERY_KEY=" + recovery});
  EXPECT_EQ(ok.ExitCode(), 0) << ok.stderr_text;

  // Homeservers that repeat the token or the password in their error text: neither reaches
  // the output.
  for (const std::string& secret : {user_.access_token, std::string(kPassword)}) {
    testsupport::Fault f;
    // Picks the request that each kind of credential meets: a password goes to login, a token to
    // whoami. The fault has to be on that path for the server's text to carry the secret back.
    f.path = secret == kPassword ? "/_matrix/client/v3/login" : "/_matrix/client/v3/account/whoami";
    f.status = 403;
    f.error = "refused for " + secret;
    hs_->InjectFault(f);
    auto echoed = secret == kPassword
                      ? RunVerify({"--password-env", "VERIFY_TEST_PASSWORD", "--device-id", "X"},
                                  {"VERIFY_TEST_PASSWORD=" + std::string(kPassword)})
                      : RunVerify({"--token-env", "VERIFY_TEST_TOKEN", "--device-id",
                                   user_.device_id},
                                  {token, "RECOVERY_KEY=" + recovery});
    EXPECT_EQ(echoed.ExitCode(), 1) << echoed.stderr_text;
    // The rest of the server's message must survive. Dropping the text altogether would hide the
    // secret too, but would also lose the reason for the failure.
    EXPECT_NE(echoed.stderr_text.find("refused for [REDACTED]"), std::string::npos)
        << echoed.stderr_text;
    EXPECT_EQ(echoed.stderr_text.find(secret), std::string::npos) << echoed.stderr_text;
    // Removes the login or whoami fault before the next round, so each round meets only its own.
    hs_->ClearFaults();
  }

  // Usage errors.
  auto usage = RunVerify({"--device-id", user_.device_id}, {});
  // Exit code 2 stands for a wrong command line, here one without a password or token flag.
  // Failures while running give 1.
  EXPECT_EQ(usage.ExitCode(), 2);
  auto unknown = RunVerify({"--password", "secret-on-the-command-line"}, {});
  EXPECT_EQ(unknown.ExitCode(), 2);
  EXPECT_NE(unknown.stderr_text.find("unknown flag --password"), std::string::npos);
}

TEST_F(VerifyTest, WrongPasswordCreatesNothing) {
  auto first = Device(user_, "store1");
  // The device has published its keys and would be accepted, so the wrong password is the only
  // thing that can stop this run.
  auto r = RunVerify({"--password-env", "VERIFY_TEST_PASSWORD", "--device-id", user_.device_id},
                     {"VERIFY_TEST_PASSWORD=wrong"});
  EXPECT_EQ(r.ExitCode(), 1);
  EXPECT_NE(r.stderr_text.find("login: "), std::string::npos) << r.stderr_text;
  EXPECT_NE(r.stderr_text.find("M_FORBIDDEN"), std::string::npos) << r.stderr_text;
  // The value of the password must not show up in the error, not even when the server has rejected
  // it.
  EXPECT_EQ(r.stderr_text.find("wrong"), std::string::npos);

  // With a token but no password, new keys cannot pass the server's password challenge.
  auto t = RunVerify({"--token-env", "VERIFY_TEST_TOKEN", "--device-id", user_.device_id},
                     {"VERIFY_TEST_TOKEN=" + user_.access_token});
  EXPECT_EQ(t.ExitCode(), 1);
  EXPECT_EQ(t.stderr_text,
            "verify: create cross-signing keys: upload cross-signing keys: the server asks for "
            "the account password; give it with --password-env\n");
  // Asks the server itself whether either run left something behind. A null master key means that
  // no cross-signing identity was published.
  auto api = shell::crypto::HomeserverCaller(hs_->BaseURL(), user_.access_token);
  auto keys = QueryUserKeys(core::Context::Background(), api, user_.user_id);
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->crossSigning.master.is_null());
}

// The agent's side: with the printed recovery key, a device of the account fetches the
// keys from secret storage into its own store and signs itself.
TEST_F(VerifyTest, AgentSignsItselfWithTheRecoveryKey) {
  auto first = Device(user_, "store1");
  auto made = RunVerify({"--password-env", "VERIFY_TEST_PASSWORD", "--store", dir_.Join("store1")},
                        {"VERIFY_TEST_PASSWORD=" + std::string(kPassword)});
  ASSERT_EQ(made.ExitCode(), 0) << made.stderr_text;
  const std::string recovery = RecoveryKeyIn(made.stdout_text);

  auto second = hs_->AddDevice("agent");
  ASSERT_TRUE(second);
  auto peer = Device(*second, "store2");
  // Opens the same database file as the engine of this device, with the same key, so the fetched
  // keys end up in the device's own store.
  auto seeds = SqliteSeedStore::Open(peer.storeFile, peer.storeKey);
  ASSERT_TRUE(seeds);
  std::shared_ptr<SeedStore> store = std::move(*seeds);
  auto ids = peer.engine->Identity();
  // The callback holds references to second and ids. Both are declared before cs and therefore
  // outlive it; moving them below would leave the references dangling.
  CrossSigning cs(peer.api, second->user_id, second->device_id, store, [&]() {
    return std::optional<DeviceIdentity>(
        DeviceIdentity{second->user_id, second->device_id, ids.ed25519, ids.curve25519});
  });
  auto ctx = core::Context::Background();
  // Order matters: this device did not create the keys, so it has to fetch them with the recovery
  // key before it can sign anything with them.
  ASSERT_TRUE(FetchCrossSigningKeys(ctx, &cs, recovery));
  ASSERT_TRUE(SignOwnDevice(ctx, &cs));
  DeviceIdentity me{second->user_id, second->device_id, ids.ed25519, ids.curve25519};
  // The device that holds the keys sees itself as verified, while the public view in the next line
  // reaches CrossSignedTOFU. The second check shows that the signature was uploaded and not just
  // stored locally.
  EXPECT_EQ(cs.ResolveTrustContext(ctx, me).value(), TrustState::CrossSignedVerified);
  EXPECT_EQ(TrustOf(second->device_id), TrustState::CrossSignedTOFU);
}

}  // namespace

namespace {

// What the real client says about the agent's device, before and after verify.
TEST_F(VerifyTest, RealClientSeesTheDeviceSignedByItsOwner) {
  // The peer is an optional install, so the test is skipped without it rather than failed.
  if (!std::filesystem::exists(std::filesystem::path(JS_SDK_DIR) / "node_modules" / "matrix-js-sdk")) {
    GTEST_SKIP() << "matrix-js-sdk peer not installed (run tests/peers/install.sh)";
  }
  auto agent = Device(user_, "store1");
  auto alice = hs_->CreateUser("alice");
  ASSERT_TRUE(alice);
  // Runs the Node script as a user other than the agent and returns its JSON answer. On a failed
  // run or a missing answer it records the failure and returns a null value.
  auto ask = [&]() {
    core::SubprocessOptions o;
    o.argv = {"node", JS_TRUST_CHECK};
    o.dir = dir_.Path();
    // A fresh SDK device per question, so it downloads the keys anew.
    auto dev = hs_->AddDevice("alice");
    EXPECT_TRUE(dev);
    o.env_overrides = {"SDK_DIR=" + std::string(JS_SDK_DIR), "HS_URL=" + hs_->BaseURL(),
                       "USER_ID=" + dev->user_id, "ACCESS_TOKEN=" + dev->access_token,
                       "DEVICE_ID=" + dev->device_id, "TARGET_USER=" + user_.user_id,
                       "TARGET_DEVICE=" + user_.device_id};
    // Limits the script to two minutes, so a client that hangs fails the test instead of blocking
    // it.
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(120));
    auto r = core::Run(ctx, o);
    cancel();
    EXPECT_TRUE(r);
    if (!r) return json();
    // The answer follows the last "@@ " in stdout, so other output before it does no harm; adding
    // 3 skips the marker. The final false in parse makes bad JSON yield a discarded value instead
    // of an exception.
    auto at = r->stdout_text.rfind("@@ ");
    EXPECT_NE(at, std::string::npos) << r->stdout_text << r->stderr_text;
    if (at == std::string::npos) return json();
    return json::parse(r->stdout_text.substr(at + 3), nullptr, false);
  };

  json before = ask();
  // The fallback given to value() is the opposite of what is expected, here and in the checks
  // below, so a missing field fails the test instead of passing by default. At this point the
  // client knows the device but finds no signature by its owner.
  EXPECT_EQ(before.value("known", false), true) << before.dump();
  EXPECT_EQ(before.value("signedByOwner", true), false) << before.dump();

  auto r = RunVerify({"--password-env", "VERIFY_TEST_PASSWORD", "--store", dir_.Join("store1")},
                     {"VERIFY_TEST_PASSWORD=" + std::string(kPassword)});
  ASSERT_EQ(r.ExitCode(), 0) << r.stderr_text;

  json after = ask();
  EXPECT_EQ(after.value("known", false), true) << after.dump();
  EXPECT_EQ(after.value("signedByOwner", false), true) << after.dump();
}

}  // namespace
