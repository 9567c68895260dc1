/*
 * Competes for the lease on one background thread while other threads read the outcome under mu_.
 * Each tick renews the key with the last known revision or, when not holding, tries to create it,
 * then stores the result and reports it through setLeading. Readers compare the clock with
 * validUntil_ themselves, so leading ends on time even while a tick still waits for the broker.
 */
#include "shell/orchestration/leader_lease.h"

#include "shell/bus/nats_kv.h"

namespace shell::orchestration {

LeaderLease::LeaderLease(std::shared_ptr<bus::KVBucket> bucket, LeaseOptions opts,
                         core::Logger logger, ChangeFunc onChange)
    : bucket_(std::move(bucket)),
      opts_(std::move(opts)),
      logger_(std::move(logger)),
      onChange_(std::move(onChange)) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  stop_ = cancel;
  thread_.Go([this, ctx] { run(ctx); });
}

LeaderLease::~LeaderLease() {
  // The thread is joined before the revision is read: a renewal still under way could raise it,
  // and the delete below would then name an outdated one.
  stop_();
  thread_.Wait();
  bool holding;
  uint64_t revision;
  {
    std::lock_guard lock(mu_);
    holding = holding_;
    revision = revision_;
    holding_ = false;
  }
  if (!holding) return;
  // Tied to the revision because holding_ can outlast validUntil_: a key that another candidate
  // has created since then must stay.
  if (auto st = bucket_->DeleteIf(opts_.key, revision); !st) {
    logger_.Warn("orchestrator lease not given up, it lapses by itself", {{"err", st.error()}});
  }
}

bool LeaderLease::Leading() const {
  std::lock_guard lock(mu_);
  return holding_ && core::Clock::now() < validUntil_;
}

std::optional<core::Clock::time_point> LeaderLease::LeadingUntil() const {
  std::lock_guard lock(mu_);
  if (!holding_ || core::Clock::now() >= validUntil_) return std::nullopt;
  return validUntil_;
}

std::string LeaderLease::Holder() const {
  std::lock_guard lock(mu_);
  return lastHolder_;
}

void LeaderLease::run(const core::Context& ctx) {
  do {
    tick();
  } while (ctx.Sleep(opts_.renewEvery));
}

void LeaderLease::tick() {
  // Taken before any write, so time spent waiting for the answer shortens the validity instead of
  // stretching it. With the defaults, a tick started at 10.00 s leads until 10.00 + 3.00 - 0.75 =
  // 12.25 s.
  const auto started = core::Clock::now();
  const auto until = started + opts_.ttl - opts_.margin;
  bool holding;
  uint64_t revision;
  core::Clock::time_point validUntil;
  {
    std::lock_guard lock(mu_);
    holding = holding_;
    revision = revision_;
    validUntil = validUntil_;
  }

  auto lead = [&](uint64_t rev) {
    {
      std::lock_guard lock(mu_);
      holding_ = true;
      revision_ = rev;
      validUntil_ = until;
      lastHolder_ = opts_.holder;
    }
    // Called after mu_ is released and the state is stored, so a callback may call Leading without
    // a deadlock and sees the new value.
    setLeading(true, opts_.holder, "");
  };
  auto standBy = [&](const std::string& holder, const std::string& why) {
    {
      std::lock_guard lock(mu_);
      holding_ = false;
      lastHolder_ = holder;
    }
    setLeading(false, holder, why);
  };
  // The key names this candidate although a write said otherwise (its answer was lost):
  // take its revision and renew at once, which also restarts the time of validity.
  auto adoptOwn = [&]() -> bool {
    auto cur = bucket_->Get(opts_.key);
    if (!cur || !*cur || (*cur)->value != opts_.holder) return false;
    auto renewed = bucket_->Update(opts_.key, opts_.holder, (*cur)->revision);
    if (!renewed) return false;
    lead(*renewed);
    return true;
  };

  if (holding) {
    auto renewed = bucket_->Update(opts_.key, opts_.holder, revision);
    if (renewed) {
      lead(*renewed);
      return;
    }
    if (renewed.error().Is(core::ErrorKind::AlreadyExists)) {
      // An earlier renewal may have been stored without its answer arriving; revision_ is then
      // behind although the key still names this candidate.
      if (adoptOwn()) return;
      auto cur = bucket_->Get(opts_.key);
      std::string other = cur && *cur ? (*cur)->value : "";
      standBy(other, "another launcher holds the lease");
      return;
    }
    // The broker did not answer: still leading while the last renewal holds.
    if (core::Clock::now() >= validUntil) {
      logger_.Warn("orchestrator lease not renewed in time", {{"err", renewed.error()}});
      standBy("", "lease not renewed");
    } else {
      logger_.Debug("orchestrator lease renewal failed", {{"err", renewed.error()}});
    }
    return;
  }

  auto created = bucket_->Create(opts_.key, opts_.holder);
  if (created) {
    lead(*created);
    return;
  }
  if (created.error().Is(core::ErrorKind::AlreadyExists)) {
    if (adoptOwn()) return;
    auto cur = bucket_->Get(opts_.key);
    standBy(cur && *cur ? (*cur)->value : "", "");
    return;
  }
  logger_.Debug("orchestrator lease unreachable", {{"err", created.error()}});
  standBy("", "broker unreachable");
}

void LeaderLease::setLeading(bool leading, const std::string& holder, const std::string& why) {
  // A repeated state is silent, except that a standby seeing a different named holder logs it
  // again without calling onChange_. reported_ starts empty, so the first report goes through as a
  // change even when it is standing by.
  if (reported_ == leading && (leading || holder == reportedHolder_ || holder.empty())) return;
  const bool changed = reported_ != leading;
  reported_ = leading;
  if (!holder.empty()) reportedHolder_ = holder;
  if (leading) {
    logger_.Info("orchestrator leader", {{"holder", holder}});
  } else if (why.empty()) {
    logger_.Info("orchestrator standing by", {{"leader", holder}});
  } else {
    logger_.Info("orchestrator standing by", {{"leader", holder}, {"reason", why}});
  }
  if (changed && onChange_) onChange_(leading);
}

}  // namespace shell::orchestration
