#include "shell/matrix/position_tracker.h"

namespace shell::matrix {

PositionHold& PositionHold::operator=(PositionHold&& o) noexcept {
  if (this != &o) {
    release(false);
    tracker_ = std::move(o.tracker_);
    batch_ = o.batch_;
    o.tracker_.reset();
  }
  return *this;
}

void PositionHold::release(bool handled) {
  if (!tracker_) return;
  auto t = std::move(tracker_);
  tracker_.reset();
  t->release(batch_, handled);
}

PositionHold PositionHold::Another() const {
  return tracker_ ? tracker_->holdOn(batch_) : PositionHold();
}

PositionTracker::PositionTracker(std::shared_ptr<SyncStore> store, core::Logger log)
    : store_(std::move(store)), log_(std::move(log)) {}

PositionTracker::~PositionTracker() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  writtenCv_.notify_all();
  writer_.Cancel();
  // Stopping does not wait out the interval: the last committed position is stored now.
  if (store_ && !committed_.empty() && committed_ != written_) {
    if (auto saved = store_->SavePosition(committed_); !saved) {
      log_.Warn("could not store sync position", {{"err", saved.error()}});
    }
  }
}

uint64_t PositionTracker::Begin(std::string nextBatch, bool worthStoring) {
  std::lock_guard lock(mu_);
  uint64_t b = nextBatch_++;
  batches_.emplace(b, Batch{std::move(nextBatch), 0, true, worthStoring});
  current_ = b;
  return b;
}

void PositionTracker::End(uint64_t batch) {
  std::lock_guard lock(mu_);
  if (current_ == batch) current_ = 0;
  auto it = batches_.find(batch);
  if (it == batches_.end()) return;
  it->second.dispatching = false;
  advanceLocked();
}

PositionHold PositionTracker::Hold() {
  std::lock_guard lock(mu_);
  if (current_ == 0) return {};
  ++batches_[current_].holds;
  return PositionHold(shared_from_this(), current_);
}

PositionHold PositionTracker::holdOn(uint64_t batch) {
  std::lock_guard lock(mu_);
  // Held batches are never committed, so one held by the caller is still here.
  auto it = batches_.find(batch);
  if (it == batches_.end()) return {};
  ++it->second.holds;
  return PositionHold(shared_from_this(), batch);
}

void PositionTracker::release(uint64_t batch, bool handled) {
  std::lock_guard lock(mu_);
  auto it = batches_.find(batch);
  if (it == batches_.end()) return;
  --it->second.holds;
  if (!handled && (!abandonedAt_ || batch < *abandonedAt_)) abandonedAt_ = batch;
  advanceLocked();
}

void PositionTracker::advanceLocked() {
  bool worthStoring = false;
  while (!batches_.empty()) {
    auto it = batches_.begin();
    if (it->second.dispatching || it->second.holds > 0) break;
    if (abandonedAt_ && it->first >= *abandonedAt_) break;
    committed_ = std::move(it->second.next);
    worthStoring = worthStoring || it->second.worthStoring;
    batches_.erase(it);
  }
  // A writer that is scheduled or writing picks the newest position up by itself.
  if (worthStoring && !writeScheduled_ && !writing_) scheduleWriteLocked();
}

void PositionTracker::scheduleWriteLocked() {
  if (!store_ || closing_) return;
  writeScheduled_ = true;
  // Two fsyncs per message (its batch and the batch with the own answer) cost more CPU
  // than the rest of a command's round trip: positions committed soon after a write wait
  // and collapse into the newest one.
  auto now = std::chrono::steady_clock::now();
  if (lastWrite_ && *lastWrite_ + kMinWriteInterval > now) {
    writer_.ScheduleAt(*lastWrite_ + kMinWriteInterval);
  } else {
    writer_.Schedule();
  }
}

std::string PositionTracker::Committed() const {
  std::lock_guard lock(mu_);
  return committed_;
}

void PositionTracker::Flush() {
  if (!store_) return;
  std::unique_lock lock(mu_);
  if (written_ == committed_ && !writing_) return;
  // Flush does not wait out the interval.
  writeScheduled_ = true;
  writer_.Schedule();
  writtenCv_.wait(lock, [&] { return closing_ || (!writing_ && written_ == committed_); });
}

void PositionTracker::writeCommitted() {
  std::unique_lock lock(mu_);
  writeScheduled_ = false;
  if (closing_ || written_ == committed_) return;
  // Positions committed while a write runs collapse into the newest one.
  std::string pos = committed_;
  writing_ = true;
  lock.unlock();
  if (auto saved = store_->SavePosition(pos); !saved) {
    log_.Warn("could not store sync position", {{"err", saved.error()}});
  }
  lock.lock();
  writing_ = false;
  written_ = pos;
  lastWrite_ = std::chrono::steady_clock::now();
  writtenCv_.notify_all();
  if (written_ != committed_) scheduleWriteLocked();
}

}  // namespace shell::matrix
