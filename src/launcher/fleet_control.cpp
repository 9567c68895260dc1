/*
 * Carries agent control between launchers as JSON over NATS request/reply, with an asking and a
 * serving side that meet on the subject ControlSubject builds. Serve subscribes with its Impl as
 * the callback closure; onRequest then decodes each request, runs the handler and publishes the
 * ControlReply. RequestControl sends a request, waits, and turns the answer back into a
 * ControlReply. The status travels inside the reply, so an action the handler refuses is still a
 * successful Result; an error means no usable answer arrived.
 */
#include "launcher/fleet_control.h"

#include <fmt/format.h>
#include <nats/nats.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "shell/bus/nats_bus.h"

namespace launcher {

namespace {

using json = nlohmann::json;

// The body travels as the text the API wrote, byte for byte.
std::string controlReplyText(const ControlReply& r) {
  // The body goes in as a string, not as nested JSON: status 400 with body {"error":"x"} becomes
  // {"body":"{\"error\":\"x\"}","status":400}. Invalid UTF-8 is replaced, where a strict dump
  // would throw.
  return json{{"status", r.status}, {"body", r.body}}.dump(-1, ' ', false,
                                                          json::error_handler_t::replace);
}

ControlReply controlBadRequest(const std::string& text) {
  return {400, json{{"error", text}}.dump() + "\n"};
}

}  // namespace

std::string ControlSubject(const std::string& fleet, const std::string& launcher) {
  return fleet + ".launcher." + launcher + ".control";
}

// Both NATS callbacks get this object's bare address as their closure. It lives on the heap, so
// moving the unique_ptr from Serve into the responder leaves that address valid.
struct ControlResponder::Impl {
  natsConnection* nc = nullptr;
  natsSubscription* sub = nullptr;
  Handler handler;
  core::Logger logger;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;

  // The NATS client calls this once the subscription's last message callback has returned. It
  // notifies with the mutex held, so the destructor cannot leave its wait and free cv while
  // notify_all still uses it.
  static void onComplete(void* closure) {
    auto* impl = static_cast<Impl*>(closure);
    std::lock_guard lock(impl->m);
    impl->done = true;
    impl->cv.notify_all();
  }

  static void onRequest(natsConnection* nc, natsSubscription*, natsMsg* m, void* closure) {
    auto* impl = static_cast<Impl*>(closure);
    ControlReply reply;
    // Parsing without exceptions turns broken JSON into a discarded value. That is no object, so
    // text() yields empty strings and the request ends as a 400.
    json req = json::parse(natsMsg_GetData(m), natsMsg_GetData(m) + natsMsg_GetDataLength(m),
                           nullptr, false);
    // A missing key and a value of another type look the same: {"action":5} counts as no action.
    auto text = [&](const char* key) {
      auto it = req.is_object() ? req.find(key) : req.end();
      return it != req.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string action = text("action"), id = text("id"), from = text("from");
    if (action.empty() || id.empty()) {
      reply = controlBadRequest("malformed control request");
    } else {
      impl->logger.Info("agent control from another launcher",
                        {{"id", id}, {"action", action}, {"from", from}});
      reply = impl->handler(action, id, from);
    }
    std::string out = controlReplyText(reply);
    // A message published without a reply subject still runs its action; there is just nowhere to
    // send the result.
    if (const char* to = natsMsg_GetReply(m); to != nullptr && *to != '\0') {
      natsConnection_Publish(nc, to, out.data(), static_cast<int>(out.size()));
    }
    // The message callback owns the message, so it is freed here whether or not a reply was sent.
    natsMsg_Destroy(m);
  }
};

ControlResponder::ControlResponder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

core::Result<std::unique_ptr<ControlResponder>> ControlResponder::Serve(
    shell::bus::NatsBus& bus, const std::string& launcher, Handler handler, core::Logger logger) {
  auto impl = std::make_unique<Impl>();
  impl->nc = bus.Connection();
  impl->handler = std::move(handler);
  impl->logger = std::move(logger);
  std::string subject = ControlSubject(bus.Fleet(), launcher);
  natsStatus s = natsConnection_Subscribe(&impl->sub, impl->nc, subject.c_str(),
                                          &Impl::onRequest, impl.get());
  // The destructor waits for this callback, so a responder may exist only if registering it
  // succeeded.
  if (s == NATS_OK) s = natsSubscription_SetOnCompleteCB(impl->sub, &Impl::onComplete, impl.get());
  if (s != NATS_OK) {
    if (impl->sub) {
      natsSubscription_Unsubscribe(impl->sub);
      natsSubscription_Destroy(impl->sub);
    }
    return core::Fail(fmt::format("subscribe {}: {}", subject, natsStatus_GetText(s)),
                      core::ErrorKind::Unavailable);
  }
  // In place at the broker before anyone is told this launcher takes control (a broker that
  // is away gets it when it is back).
  natsConnection_FlushTimeout(impl->nc, 2000);
  return std::unique_ptr<ControlResponder>(new ControlResponder(std::move(impl)));
}

ControlResponder::~ControlResponder() {
  // Unsubscribing stops new deliveries but does not wait for a running handler; the wait on done
  // does. Only then may the subscription and Impl go.
  natsSubscription_Unsubscribe(impl_->sub);
  {
    std::unique_lock lock(impl_->m);
    impl_->cv.wait(lock, [this] { return impl_->done; });
  }
  natsSubscription_Destroy(impl_->sub);
}

core::Result<ControlReply> RequestControl(shell::bus::NatsBus& bus, const std::string& launcher,
                                          const std::string& from, const std::string& action,
                                          const std::string& id, core::Duration timeout) {
  if (!bus.Connected()) return core::Fail("broker not connected", core::ErrorKind::Unavailable);
  std::string body = json{{"action", action}, {"id", id}, {"from", from}}.dump();
  std::string subject = ControlSubject(bus.Fleet(), launcher);
  // A timeout below one millisecond, say 400 microseconds, truncates to 0 and is raised to 1.
  int64_t ms = std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  natsMsg* resp = nullptr;
  natsStatus s = natsConnection_Request(&resp, bus.Connection(), subject.c_str(), body.data(),
                                        static_cast<int>(body.size()), ms);
  // The broker reports a subject without subscribers at once, so this case does not use up the
  // timeout.
  if (s == NATS_NO_RESPONDERS) {
    return core::Fail(fmt::format("launcher {} takes no control requests (gone, or its "
                                  "management API is off)",
                                  core::Quote(launcher)),
                      core::ErrorKind::NotFound);
  }
  if (s == NATS_TIMEOUT) {
    return core::Fail(fmt::format("launcher {} did not answer within {}", core::Quote(launcher),
                                  core::FormatDuration(timeout)),
                      core::ErrorKind::DeadlineExceeded);
  }
  if (s != NATS_OK) return core::Fail(natsStatus_GetText(s), core::ErrorKind::Unavailable);
  json j = json::parse(natsMsg_GetData(resp), natsMsg_GetData(resp) + natsMsg_GetDataLength(resp),
                       nullptr, false);
  natsMsg_Destroy(resp);
  // Both fields are checked before they are read, because get would throw on a wrong type. The
  // status may be any integer; judging it is left to the caller.
  if (!j.is_object() || !j.contains("status") || !j["status"].is_number_integer() ||
      !j.contains("body") || !j["body"].is_string()) {
    return core::Fail(fmt::format("launcher {} answered a malformed reply", core::Quote(launcher)),
                      core::ErrorKind::Unavailable);
  }
  ControlReply out;
  out.status = j["status"].get<int>();
  out.body = j["body"].get<std::string>();
  return out;
}

}  // namespace launcher
