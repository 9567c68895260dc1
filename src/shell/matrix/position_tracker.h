// Which sync position may be stored. A position is stored only once every event of its
// batch and of all earlier batches has been handled (answered or deliberately left alone),
// so a restart - even after kill -9 - receives again whatever was still being worked on.
// Writes happen off the sync thread, as a chore on the process's shared background threads:
// a durable store fsyncs, and the sync loop must not wait for the disk. A busy agent writes at most once per kMinWriteInterval (the newest
// position then); the record of handled events keeps the events of that window from being
// answered twice when they come again after a kill. A second is short against that record
// (the newest 10,000 ids) and long enough that a fleet of busy agents does not spend its
// CPU on one write and fsync per agent every few messages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/chores.h"
#include "core/log.h"
#include "shell/matrix/sync_store.h"

namespace shell::matrix {

class PositionTracker;

// Keeps one batch's position from being stored until released. Move-only; a hold dropped
// without Handled() counts as abandoned: the position then never passes its batch in this
// run, and the event comes again with the next run's first sync.
class PositionHold {
 public:
  PositionHold() = default;
  PositionHold(std::shared_ptr<PositionTracker> tracker, uint64_t batch)
      : tracker_(std::move(tracker)), batch_(batch) {}
  PositionHold(PositionHold&& o) noexcept { *this = std::move(o); }
  PositionHold& operator=(PositionHold&& o) noexcept;
  PositionHold(const PositionHold&) = delete;
  PositionHold& operator=(const PositionHold&) = delete;
  ~PositionHold() { release(false); }

  // The event was handled: its batch may be stored once nothing earlier holds it.
  void Handled() { release(true); }
  // A further hold on the same batch (empty when this one is): an event handed on after
  // its batch was dispatched still keeps the position of the batch it came with.
  PositionHold Another() const;

 private:
  void release(bool handled);
  std::shared_ptr<PositionTracker> tracker_;
  uint64_t batch_ = 0;
};

class PositionTracker : public std::enable_shared_from_this<PositionTracker> {
 public:
  static constexpr std::chrono::milliseconds kMinWriteInterval{1000};

  // store may be null (nothing is written).
  PositionTracker(std::shared_ptr<SyncStore> store, core::Logger log);
  // Writes the last committed position, if not written yet, once the writer is stopped.
  ~PositionTracker();
  PositionTracker(const PositionTracker&) = delete;
  PositionTracker& operator=(const PositionTracker&) = delete;

  // Sync thread: a batch is about to be dispatched; returns its number. A batch that brought
  // nothing (an idle long-poll's answer) is not worth a write of its own: its position is
  // committed like any other but stored only with the next batch that brought something, by
  // Flush, or at the tracker's end. Coming back to an older position after a kill costs
  // nothing then, as the homeserver has nothing in between to give again.
  uint64_t Begin(std::string nextBatch, bool worthStoring = true);
  // Sync thread: every event of the batch has been dispatched.
  void End(uint64_t batch);
  // A hold on the batch being dispatched; empty outside Begin..End.
  PositionHold Hold();

  // The newest position that may be stored.
  std::string Committed() const;
  // Blocks until the newest committed position has reached the store.
  void Flush();

 private:
  friend class PositionHold;
  struct Batch {
    std::string next;
    int holds = 0;
    bool dispatching = true;
    bool worthStoring = true;
  };
  void release(uint64_t batch, bool handled);
  PositionHold holdOn(uint64_t batch);
  // With mu_ held: moves the committed position over every finished batch in order and
  // schedules the writer when it is neither scheduled nor writing.
  void advanceLocked();
  // The writer: stores the newest committed position, then schedules itself again when
  // a newer one came meanwhile.
  void writeCommitted();
  // With mu_ held: the writer runs now or, within kMinWriteInterval of the last write,
  // once that has passed.
  void scheduleWriteLocked();

  std::shared_ptr<SyncStore> store_;
  core::Logger log_;
  mutable std::mutex mu_;
  std::condition_variable writtenCv_;  // Flush waits here for a write to finish
  std::map<uint64_t, Batch> batches_;  // not yet committed, oldest first
  uint64_t nextBatch_ = 1;
  uint64_t current_ = 0;  // the batch being dispatched, 0 when none
  std::optional<uint64_t> abandonedAt_;  // oldest batch with an abandoned event
  std::string committed_;
  std::string written_;      // the last position handed to the store
  bool writing_ = false;
  bool writeScheduled_ = false;  // the writer is scheduled and has not started yet
  bool closing_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastWrite_;
  core::Chore writer_{[this] { writeCommitted(); }};  // last member: cancelled first
};

}  // namespace shell::matrix
