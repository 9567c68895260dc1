// The cross-signing steps against a small in-memory account (account data, published
// keys, signature uploads), and the diagnostics' exact lines.
#include "shell/crypto/trust.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "shell/crypto/canonical_json.h"
#include "shell/crypto/recovery_key.h"
#include "shell/crypto/ssss.h"
#include "tests/common/temp_dir.h"

namespace shell::crypto {
namespace {

using json = nlohmann::json;

// In the account data path this id appears percent-encoded, "%40bot%3Aexample.org"; in the JSON
// bodies it is used as it stands.
const std::string kUser = "@bot:example.org";
const std::string kDevice = "BOTDEVICE";

// What the homeserver holds for the account, answering the calls the steps make.
struct FakeAccount {
  // Keyed by the type exactly as it stands at the end of the request path. A PUT replaces the
  // entry, and tests erase or swap entries directly to damage the account.
  std::map<std::string, json> accountData;
  std::map<std::string, json> devices;
  // Null means not published: the key query then leaves the section out instead of answering with
  // an empty key.
  json master, ssk, usk;
  // The switches are read on each query, so a test can set them after the CrossSigning object was
  // made.
  bool failQuery = false;
  bool omitUser = false;
  int signatureUploads = 0;

  // The returned function keeps a pointer to this account, so the account must outlive it and must
  // not be moved. In return, changes a test makes later are seen by the next call.
  JsonCall Api() {
    return [this](const core::Context&, const std::string& method, const std::string& path,
                  const json* body) -> core::Result<json> {
      const std::string adPrefix = "/_matrix/client/v3/user/%40bot%3Aexample.org/account_data/";
      if (path.rfind(adPrefix, 0) == 0) {
        std::string type = path.substr(adPrefix.size());
        if (method == "PUT") {
          accountData[type] = *body;
          return json::object();
        }
        auto it = accountData.find(type);
        if (it == accountData.end()) {
          // The NotFound kind lets the caller tell absent data from a failed request. The steps
          // are expected to turn it into wording of their own, such as "the account has no default
          // secret storage key".
          return core::Fail("GET account data: M_NOT_FOUND (HTTP 404)", core::ErrorKind::NotFound);
        }
        return it->second;
      }
      if (path == "/_matrix/client/v3/keys/query") {
        if (failQuery) return core::Fail("POST /_matrix/client/v3/keys/query: M_UNKNOWN (HTTP 500)");
        json r = {{"device_keys", json::object()}};
        // With no devices left the user is still listed, with an empty object. That keeps "device
        // missing" and "user missing" two different answers.
        if (!omitUser) r["device_keys"][kUser] = devices;
        if (!master.is_null()) r["master_keys"][kUser] = master;
        if (!ssk.is_null()) r["self_signing_keys"][kUser] = ssk;
        if (!usk.is_null()) r["user_signing_keys"][kUser] = usk;
        return r;
      }
      if (path == "/_matrix/client/v3/keys/signatures/upload") {
        // Counted before the body is looked at, so a count of zero means that no upload was tried,
        // not merely that none was accepted.
        ++signatureUploads;
        json failures = json::object();
        // The body is nested by user id and then device id, with the signed object inside. An
        // unknown device is reported under "failures" while the call itself succeeds, so the
        // caller has to look into the answer to notice it.
        for (const auto& [dev, obj] : (*body)[kUser].items()) {
          if (!devices.contains(dev)) {
            failures[kUser][dev] = {{"errcode", "M_NOT_FOUND"}};
            continue;
          }
          for (const auto& [k, sig] : obj["signatures"][kUser].items()) {
            // Signatures are added to those already published, so the device's signature by its
            // own key stays. Nothing else of the uploaded object is taken over.
            devices[dev]["signatures"][kUser][k] = sig;
          }
        }
        return json{{"failures", failures}};
      }
      // A request outside the three known kinds fails with its method and path, so a step that
      // starts calling something new is noticed at once.
      return core::Fail("unexpected " + method + " " + path);
    };
  }
};

// An account set up the way the verify program leaves it, with a device that published
// its own signed keys.
struct AccountSetup {
  FakeAccount account;
  // Has to stay above recoveryKey: members are initialised in the order of declaration, and the
  // recovery key is the encoded form of this one.
  std::string storageKey = std::string(32, '\x07');
  std::string recoveryKey = EncodeRecoveryKey(storageKey);
  SigningKey device = SigningKey::Generate();
  SigningKey masterKey = SigningKey::Generate();
  SigningKey sskKey = SigningKey::Generate();
  SigningKey uskKey = SigningKey::Generate();
  // Shared with the CrossSigning object from Make(), so a test can read what the steps saved, or
  // save other seeds behind their back.
  std::shared_ptr<MemorySeedStore> seeds = std::make_shared<MemorySeedStore>();

  AccountSetup() {
    json dk = {{"user_id", kUser},
               {"device_id", kDevice},
               {"algorithms", {"m.olm.v1.curve25519-aes-sha2", "m.megolm.v1.aes-sha2"}},
               {"keys", {{"ed25519:" + kDevice, device.publicKey}, {"curve25519:" + kDevice, "c"}}}};
    // Signed before it is copied into the account on the next line; a signature added afterwards
    // would be missing from the published device.
    EXPECT_TRUE(SignJSON(dk, device, kUser, kDevice));
    account.devices[kDevice] = dk;
    account.master = CrossSigningKeyJSON(kUser, "master", masterKey.publicKey);
    account.ssk = CrossSigningKeyJSON(kUser, "self_signing", sskKey.publicKey);
    account.usk = CrossSigningKeyJSON(kUser, "user_signing", uskKey.publicKey);
    // The master key signs the other two keys, and the self-signing key later signs the device;
    // that is the chain a verified device hangs on. The device's own signature is filed under its
    // device id, these under the signer's public key.
    EXPECT_TRUE(SignJSON(account.ssk, masterKey, kUser, masterKey.publicKey));
    EXPECT_TRUE(SignJSON(account.usk, masterKey, kUser, masterKey.publicKey));
    // The description is made from storageKey under the id KEY1, and the default key entry on the
    // next line points to that id. Fetching follows the same way: default key, description, check
    // of the recovery key, then the secrets.
    account.accountData[KeyDescriptionType("KEY1")] = *NewKeyDescription(storageKey);
    account.accountData[kDefaultKeyType] = {{"key", "KEY1"}};
    for (auto [name, k] : {std::pair{kMasterSecret, &masterKey}, std::pair{kSelfSigningSecret, &sskKey},
                           std::pair{kUserSigningSecret, &uskKey}}) {
      // The seed is stored as base64 text, encrypted under its own secret name, so the three
      // entries cannot stand in for each other.
      account.accountData[name] = *EncryptSecret(storageKey, "KEY1", name, EncodeBase64(k->seed));
    }
  }

  // The identity handed over equals the one the constructor published, with the same ed25519 key
  // and "c" as the curve key. A test that changes the published keys afterwards therefore creates
  // a mismatch. The setup must outlive the returned object, whose calls go to its account.
  CrossSigning Make() {
    std::string ed = device.publicKey;
    return CrossSigning(account.Api(), kUser, kDevice, seeds, [ed]() {
      return std::optional<DeviceIdentity>(DeviceIdentity{kUser, kDevice, ed, "c"});
    });
  }
};

TEST(CrossSigningSteps, FetchSignAndTrust) {
  AccountSetup s;
  auto cs = s.Make();
  DeviceIdentity me{kUser, kDevice, s.device.publicKey, "c"};
  auto before = cs.ResolveTrustContext(core::Context::Background(), me);
  ASSERT_TRUE(before);
  // So far the device carries only its own signature and the seed store is empty, so nothing ties
  // it to the self-signing key.
  EXPECT_EQ(*before, TrustState::Unverified);

  ASSERT_TRUE(FetchCrossSigningKeys(core::Context::Background(), &cs, s.recoveryKey));
  auto held = s.seeds->Load();
  ASSERT_TRUE(held);
  // The store holds the raw seeds, with the base64 from secret storage already decoded.
  EXPECT_EQ(held->master, s.masterKey.seed);
  EXPECT_EQ(held->selfSigning, s.sskKey.seed);
  EXPECT_EQ(held->userSigning, s.uskKey.seed);

  ASSERT_TRUE(SignOwnDevice(core::Context::Background(), &cs));
  // Looks at the device in the account, not at the answer to the upload, so the signature is known
  // to have been published.
  EXPECT_TRUE(HasValidSignature(s.account.devices[kDevice], kUser, s.sskKey.publicKey,
                                s.sskKey.publicKey));
  auto after = cs.ResolveTrustContext(core::Context::Background(), me);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, TrustState::CrossSignedVerified);
  EXPECT_EQ(cs.IsDeviceTrusted(core::Context::Background(), me).value_or(false), true);

  // Without the master seed the same device is trusted on first use only.
  CrossSigningSeeds partial = *held;
  // Only the master seed is removed; the published keys and signatures stay as they were, so the
  // lower state comes from the missing seed alone.
  partial.master.clear();
  ASSERT_TRUE(s.seeds->Save(partial));
  EXPECT_EQ(cs.ResolveTrustContext(core::Context::Background(), me).value(),
            TrustState::CrossSignedTOFU);
}

TEST(CrossSigningSteps, FetchFailuresNameTheStepAndNeverTheKey) {
  struct Case {
    const char* what;
    // Damages the account before the fetch; recovery then builds the text to enter from the same
    // setup.
    std::function<void(AccountSetup&)> change;
    std::function<std::string(AccountSetup&)> recovery;
    // The part before the colon names the step that failed: finding the default key, checking the
    // recovery key, or fetching the secrets.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no default key", [](AccountSetup& s) { s.account.accountData.erase(kDefaultKeyType); },
       [](AccountSetup& s) { return s.recoveryKey; },
       "get SSSS default key: the account has no default secret storage key"},
      {"default key without description",
       [](AccountSetup& s) { s.account.accountData.erase(KeyDescriptionType("KEY1")); },
       [](AccountSetup& s) { return s.recoveryKey; },
       "get SSSS default key: secret storage key KEY1 has no description"},
      {"wrong recovery key", [](AccountSetup&) {},
       [](AccountSetup&) { return EncodeRecoveryKey(std::string(32, '\x08')); },
       "verify recovery key: recovery key does not match the secret storage key (MAC mismatch)"},
      {"not a recovery key", [](AccountSetup&) {}, [](AccountSetup&) { return std::string("not-a-key 0OIl"); },
       "verify recovery key: recovery key is not valid base58"},
      {"secret missing", [](AccountSetup& s) { s.account.accountData.erase(kUserSigningSecret); },
       [](AccountSetup& s) { return s.recoveryKey; },
       "fetch cross-signing keys from SSSS: m.cross_signing.user_signing is not in secret storage"},
      {"secret swapped",
       [](AccountSetup& s) { s.account.accountData[kMasterSecret] = s.account.accountData[kSelfSigningSecret]; },
       [](AccountSetup& s) { return s.recoveryKey; },
       "fetch cross-signing keys from SSSS: decrypt m.cross_signing.master: bad MAC"},
  };
  for (const auto& c : cases) {
    // A new setup for each case, so one case's damage does not reach the next.
    AccountSetup s;
    c.change(s);
    auto cs = s.Make();
    std::string rk = c.recovery(s);
    auto st = FetchCrossSigningKeys(core::Context::Background(), &cs, rk);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Message(), c.error) << c.what;
    // Nine characters are two groups of four with the space between them, or the whole of
    // "not-a-key". An error that quoted the entered text from its start would contain them.
    EXPECT_EQ(st.error().Message().find(rk.substr(0, 9)), std::string::npos) << c.what;
    // A failed fetch saves nothing, not even part of the seeds. With the user-signing secret
    // missing the other two could still be read, yet the store must stay empty.
    EXPECT_TRUE(s.seeds->Load()->Empty()) << c.what;
  }
}

TEST(CrossSigningSteps, SignFailures) {
  struct Case {
    const char* what;
    std::function<void(AccountSetup&)> change;
    // Whether the seeds are fetched first; without them signing fails before the published keys
    // matter.
    bool fetch;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no seeds", [](AccountSetup&) {}, false, "no self-signing key in the crypto store"},
      {"query fails", [](AccountSetup& s) { s.account.failQuery = true; }, true,
       "fetch own device keys: POST /_matrix/client/v3/keys/query: M_UNKNOWN (HTTP 500)"},
      {"user missing", [](AccountSetup& s) { s.account.omitUser = true; }, true,
       "own user not found in fetched keys"},
      {"device missing", [](AccountSetup& s) { s.account.devices.clear(); }, true,
       "own device BOTDEVICE not found in fetched keys"},
      {"published ssk differs",
       [](AccountSetup& s) {
         // The published key no longer belongs to the seed in the store, so a signature made with
         // that seed could not be checked against it.
         s.account.ssk = CrossSigningKeyJSON(kUser, "self_signing", SigningKey::Generate().publicKey);
       },
       true, "the self-signing key in the crypto store is not the account's published one"},
      {"device published with other keys",
       [](AccountSetup& s) {
         auto other = SigningKey::Generate();
         // The device id is still right but the ed25519 key is another one. Signing this entry
         // would vouch for a key the bot does not hold.
         s.account.devices[kDevice]["keys"]["ed25519:" + kDevice] = other.publicKey;
       },
       true, "own device BOTDEVICE is published with other keys"},
  };
  for (const auto& c : cases) {
    AccountSetup s;
    auto cs = s.Make();
    // The fetch runs while the account is intact and the damage follows, so signing is the step
    // that meets it. In the other order a case could already stop in the fetch.
    if (c.fetch) ASSERT_TRUE(FetchCrossSigningKeys(core::Context::Background(), &cs, s.recoveryKey));
    c.change(s);
    auto st = SignOwnDevice(core::Context::Background(), &cs);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Message(), c.error) << c.what;
    // The refusal has to come before anything is sent, not as an answer to an upload.
    EXPECT_EQ(s.account.signatureUploads, 0) << c.what;
  }
  auto none = SignOwnDevice(core::Context::Background(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "crypto not initialized");
  // "x" is no valid recovery key either, so the expected error also shows that the missing object
  // is noticed before the key is looked at.
  auto noneFetch = FetchCrossSigningKeys(core::Context::Background(), nullptr, "x");
  ASSERT_FALSE(noneFetch);
  EXPECT_EQ(noneFetch.error().Message(), "crypto not initialized");
}

TEST(SqliteSeedStore, KeepsSeedsSealedWithTheStoreKey) {
  testutil::TempDir dir;
  const std::string file = dir.Join("crypto.db");
  CrossSigningSeeds seeds;
  // Long runs of one letter are easy to search for in the raw file at the end. The user-signing
  // seed is left out on purpose, to see that an absent seed comes back empty and not as an error.
  seeds.master = std::string(32, 'M');
  seeds.selfSigning = std::string(32, 'S');
  {
    auto store = SqliteSeedStore::Open(file, std::string(32, 'k'));
    ASSERT_TRUE(store);
    // A new store answers with empty seeds, not with a failure.
    EXPECT_TRUE((*store)->Load()->Empty());
    ASSERT_TRUE((*store)->Save(seeds));
  }
  {
    // Opened anew after the first store is gone, so the seeds must come from the file and not from
    // memory.
    auto store = SqliteSeedStore::Open(file, std::string(32, 'k'));
    ASSERT_TRUE(store);
    auto got = (*store)->Load();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->master, seeds.master);
    EXPECT_EQ(got->selfSigning, seeds.selfSigning);
    EXPECT_TRUE(got->userSigning.empty());
  }
  {
    auto store = SqliteSeedStore::Open(file, std::string(32, 'x'));
    // Unlike CryptoStore, this store opens with a wrong key and then reads as empty. A caller sees
    // the same as with a store that never held seeds.
    ASSERT_TRUE(store);
    EXPECT_TRUE((*store)->Load()->Empty());  // another store key opens nothing
  }
  std::ifstream in(file, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Had the master seed been written as it is, its 32 letters in a row would stand in the file.
  EXPECT_EQ(raw.find(std::string(32, 'M')), std::string::npos);
}

// ---- diagnostics

struct FakeMachine : DiagMachine {
  // The defaults describe a bot with nothing set up, and a test changes only what its case needs.
  // The public key lookup succeeds and finds nothing by default, which is not the same as a lookup
  // that fails.
  core::Result<CrossSigningSeeds> seeds = core::Fail("no cross-signing private keys loaded");
  core::Result<std::optional<CrossSigningPublicKeys>> pub = std::optional<CrossSigningPublicKeys>();
  std::optional<DeviceIdentity> identity;
  core::Result<TrustState> trust = TrustState::Unverified;

  core::Result<CrossSigningSeeds> ExportCrossSigningKeys() override { return seeds; }
  core::Result<std::optional<CrossSigningPublicKeys>> GetOwnCrossSigningPublicKeys(
      const core::Context&) override {
    return pub;
  }
  core::Result<bool> IsDeviceTrusted(const core::Context&, const DeviceIdentity&) override {
    // Relies on the order of the enum values, with Unverified below CrossSignedTOFU. A failed
    // lookup gives false here, not an error; the error itself is passed on by ResolveTrustContext.
    return trust && *trust >= TrustState::CrossSignedTOFU;
  }
  std::optional<DeviceIdentity> OwnIdentity() override { return identity; }
  core::Result<TrustState> ResolveTrustContext(const core::Context&,
                                               const DeviceIdentity&) override {
    return trust;
  }
};

// Collects the log of one run as parsed objects, in the order written. The time is dropped because
// it differs from run to run; the remaining fields can then be compared as a whole.
std::vector<json> runDiagnostics(FakeMachine& m) {
  auto sink = std::make_shared<core::MemoryLogSink>();
  LogDiagnostics(core::Context::Background(), m, core::Logger::JSON(sink, core::LogLevel::Debug));
  std::vector<json> out;
  for (const auto& l : sink->Lines()) {
    json j = json::parse(l);
    j.erase("time");
    out.push_back(j);
  }
  return out;
}

TEST(Diagnostics, AllWell) {
  FakeMachine m;
  CrossSigningPublicKeys pub;
  // The lengths lie around the cut at 8 characters: 12 and 14 are shortened to 8 and dots, while
  // "SELFSIGN" has exactly 8 and is shown whole.
  pub.master = CrossSigningKeyJSON(kUser, "master", "MASTERKEY123");
  pub.selfSigning = CrossSigningKeyJSON(kUser, "self_signing", "SELFSIGN");
  pub.userSigning = CrossSigningKeyJSON(kUser, "user_signing", "USERSIGNINGKEY");
  m.pub = std::optional<CrossSigningPublicKeys>(pub);
  m.identity = DeviceIdentity{kUser, kDevice, "ed", "curve"};
  m.trust = TrustState::CrossSignedVerified;
  CrossSigningSeeds s;
  // One letter is enough, as the log reports only whether a seed is there. Comparing whole objects
  // below would also catch a seed value that slipped into a line.
  s.master = "m";
  s.selfSigning = "s";
  s.userSigning = "u";
  m.seeds = s;
  auto lines = runDiagnostics(m);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], json::parse(R"({"level":"INFO","msg":"e2ee diagnostics: cross-signing public keys found",
      "master_key":"MASTERKE...","self_signing_key":"SELFSIGN","user_signing_key":"USERSIGN..."})"));
  EXPECT_EQ(lines[1], json::parse(R"({"level":"INFO","msg":"e2ee diagnostics: own device trust state",
      "device_id":"BOTDEVICE","trust_state":"cross-signed-verified","is_trusted":true})"));
  EXPECT_EQ(lines[2], json::parse(R"({"level":"INFO","msg":"e2ee diagnostics: cross-signing private keys in store",
      "master_seed":true,"self_signing_seed":true,"user_signing_seed":true})"));
}

TEST(Diagnostics, WhatIsMissingIsWarned) {
  struct Case {
    const char* what;
    std::function<void(FakeMachine&)> set;
    // The complete list in order, so a line too many fails the case just as a missing one does. A
    // missing part does not end the run: the line about private keys comes even after the trust
    // lookup failed.
    std::vector<std::string> msgs;
  };
  const std::vector<Case> cases = {
      {"nothing at all", [](FakeMachine&) {},
       {"e2ee diagnostics: NO cross-signing public keys found — this is likely why messages show 'not verified by its owner'",
        "e2ee diagnostics: own device identity is nil — cannot check trust state",
        "e2ee diagnostics: cross-signing private keys not available (not loaded in crypto store)"}},
      {"unsigned device without self-signing seed",
       [](FakeMachine& m) {
         m.identity = DeviceIdentity{kUser, kDevice, "ed", "c"};
         m.trust = TrustState::Unverified;
         CrossSigningSeeds s;
         // Just the master seed is present. The self-signing seed is the one that signs devices,
         // so its absence gets a warning, while the equally absent user-signing seed gets none.
         s.master = "m";
         m.seeds = s;
       },
       {"e2ee diagnostics: NO cross-signing public keys found — this is likely why messages show 'not verified by its owner'",
        "e2ee diagnostics: own device trust state",
        "e2ee diagnostics: device is NOT cross-signed — recipients will see 'not verified by its owner'",
        "e2ee diagnostics: cross-signing private keys in store",
        "e2ee diagnostics: self-signing private key NOT in store — the bot cannot sign its own device"}},
      {"trust lookup fails",
       [](FakeMachine& m) {
         m.identity = DeviceIdentity{kUser, kDevice, "ed", "c"};
         m.trust = core::Fail("keys/query refused");
       },
       {"e2ee diagnostics: NO cross-signing public keys found — this is likely why messages show 'not verified by its owner'",
        "e2ee diagnostics: failed to resolve device trust",
        "e2ee diagnostics: cross-signing private keys not available (not loaded in crypto store)"}},
      {"tofu is enough",
       [](FakeMachine& m) {
         m.identity = DeviceIdentity{kUser, kDevice, "ed", "c"};
         // The lowest state that passes: the trust line is written without the "NOT cross-signed"
         // warning after it.
         m.trust = TrustState::CrossSignedTOFU;
       },
       {"e2ee diagnostics: NO cross-signing public keys found — this is likely why messages show 'not verified by its owner'",
        "e2ee diagnostics: own device trust state",
        "e2ee diagnostics: cross-signing private keys not available (not loaded in crypto store)"}},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    c.set(m);
    auto lines = runDiagnostics(m);
    std::vector<std::string> msgs;
    for (const auto& l : lines) msgs.push_back(l["msg"]);
    EXPECT_EQ(msgs, c.msgs) << c.what;
    // Checks the fields of the warnings where they occur. That they do occur in the right cases is
    // already settled by the comparison of the messages above.
    for (const auto& l : lines) {
      if (l["msg"] == "e2ee diagnostics: device is NOT cross-signed — recipients will see 'not verified by its owner'") {
        EXPECT_EQ(l["trust_state"], "unverified");
        EXPECT_EQ(l["required_minimum"], "CrossSignedTOFU");
        EXPECT_EQ(l["level"], "WARN");
      }
      if (l["msg"] == "e2ee diagnostics: self-signing private key NOT in store — the bot cannot sign its own device") {
        EXPECT_EQ(l["hint"], "run cmd/verify with the SAME crypto store path the agent uses");
      }
      if (l["msg"] == "e2ee diagnostics: failed to resolve device trust") {
        EXPECT_EQ(l["err"], "keys/query refused");
        EXPECT_EQ(l["device_id"], kDevice);
      }
    }
  }
}

}  // namespace
}  // namespace shell::crypto
