// Control requests between launchers over a real broker: the answer crosses byte for byte,
// and a launcher that is not there, or is in another fleet, is told apart from a slow one.
#include "launcher/fleet_control.h"

#include <nats/nats.h>

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "shell/bus/nats_bus.h"
#include "tests/common/wait.h"
#include "tests/support/nats_server.h"
#include "tests/support/nats_test_bus.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;

// Two launchers share one fleet and a third sits in a fleet of its own. Only `there` serves
// requests, as there-1, and its handler notes each one it runs in asked.
class FleetControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* shared = testsupport::SharedNatsServer::ForTest();
    // A null server leaves the connections unset, and the test bodies use them unchecked; gtest
    // runs no body after a skip or a fatal failure in SetUp.
    if (!shared) return;
    auto& broker = *shared;
    fleet = broker.NewFleet();
    here = connect(fleet);
    there = connect(fleet);
    elsewhere = connect(broker.NewFleet());
    ASSERT_TRUE(here && there && elsewhere);
    auto served = ControlResponder::Serve(
        *there, "there-1",
        [this](const std::string& action, const std::string& id, const std::string& from) {
          std::lock_guard lock(mu);
          // Noted before the sleep, so a slow request is in asked although its sender has given
          // up. The lock is held through the sleep, so a reader of asked waits for the handler to
          // end.
          asked.push_back(from + " " + action + " " + id);
          if (action == "slow") std::this_thread::sleep_for(1s);
          return ControlReply{id == "refused" ? 409 : 200,
                              "{\"id\":\"" + id + "\",\"text\":\"\\u003cé\\u003e\"}\n"};
        },
        core::Logger::Discard());
    ASSERT_TRUE(served.has_value()) << served.error().Message();
    responder = std::move(*served);
  }

  std::unique_ptr<shell::bus::NatsBus> connect(const std::string& name) {
    return testsupport::ConnectTestBus(testsupport::SharedNatsServer::Get().URL(), name);
  }

  std::string fleet;
  std::unique_ptr<shell::bus::NatsBus> here, there, elsewhere;
  std::unique_ptr<ControlResponder> responder;
  std::mutex mu;
  std::vector<std::string> asked;
};

TEST_F(FleetControlTest, AnswersCrossUnchangedAndMissingLaunchersAreTold) {
  // The slow case must stay last: its handler holds mu for 1 s, and a later request to there-1
  // would wait on that lock past its own 300 ms.
  struct Case {
    const char* name;
    shell::bus::NatsBus* from;
    std::string launcher, action, id;
    int status;                 // 0: an error of kind
    core::ErrorKind kind = {};
  } cases[] = {
      {"done", here.get(), "there-1", "restart", "sabio", 200},
      {"refused", here.get(), "there-1", "stop", "refused", 409},
      {"no such launcher", here.get(), "gone-2", "stop", "sabio", 0, core::ErrorKind::NotFound},
      {"another fleet", elsewhere.get(), "there-1", "stop", "sabio", 0, core::ErrorKind::NotFound},
      {"too slow", here.get(), "there-1", "slow", "sabio", 0, core::ErrorKind::DeadlineExceeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RequestControl(*c.from, c.launcher, "here-1", c.action, c.id, 300ms);
    if (c.status == 0) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Kind(), c.kind) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, "{\"id\":\"" + c.id + "\",\"text\":\"\\u003cé\\u003e\"}\n");
  }
  // Five cases leave three entries, as the two NotFound ones reach no handler.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    std::lock_guard lock(mu);
    return asked.size() >= 3;
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(asked, (std::vector<std::string>{"here-1 restart sabio", "here-1 stop refused",
                                             "here-1 slow sabio"}));
}

TEST_F(FleetControlTest, AMalformedRequestIsRefusedAndNotRun) {
  std::string subject = ControlSubject(fleet, "there-1");
  // Sent with the raw client because the payloads are broken on purpose: empty, not an object,
  // without an id, and with a number as action.
  for (std::string body : {"", "[]", R"({"action":"stop"})", R"({"id":"x","action":5})"}) {
    natsMsg* reply = nullptr;
    ASSERT_EQ(natsConnection_Request(&reply, here->Connection(), subject.c_str(), body.data(),
                                     static_cast<int>(body.size()), 5000),
              NATS_OK)
        << body;
    std::string text(natsMsg_GetData(reply), natsMsg_GetDataLength(reply));
    natsMsg_Destroy(reply);
    // NATS_OK only says that a reply came; the refusal is in its text, an object whose body is
    // itself JSON in a string, hence the escaped quotes.
    EXPECT_EQ(text, R"({"body":"{\"error\":\"malformed control request\"}\n","status":400})") << body;
  }
  std::lock_guard lock(mu);
  EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace launcher
