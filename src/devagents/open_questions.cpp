/*
 * Routes chat replies to whoever waits for them. Open registers an entry with its own channel,
 * Take feeds matching messages into it, and NextReply reads from it. The mutex guards the map and
 * the id counter.
 */
#include "devagents/open_questions.h"

namespace devagents {

OpenQuestions::Question::~Question() { owner_.close(id_); }

std::optional<std::string> OpenQuestions::Question::NextReply(const core::Context& ctx) {
  std::shared_ptr<core::Channel<std::string>> replies;
  {
    std::lock_guard lock(owner_.mu_);
    auto it = owner_.open_.find(id_);
    if (it == owner_.open_.end()) return std::nullopt;
    replies = it->second.replies;
  }
  // Waits with the lock released, or Take and close would block meanwhile; the shared pointer
  // keeps the channel alive.
  return replies->Recv(ctx);
}

std::unique_ptr<OpenQuestions::Question> OpenQuestions::Open(const std::string& room,
                                                             const std::string& thread,
                                                             const std::string& sender) {
  std::lock_guard lock(mu_);
  const uint64_t id = ++next_;
  open_.emplace(id, Entry{room, thread, sender, std::make_shared<core::Channel<std::string>>(kQueuedReplies)});
  return std::unique_ptr<Question>(new Question(*this, id));
}

bool OpenQuestions::Take(const pkg::decision::MessageContext& msg, bool isCommand) {
  if (isCommand) return false;
  std::lock_guard lock(mu_);
  // Ids only grow and the map iterates in ascending order, so the oldest question comes first.
  for (auto& [id, q] : open_) {
    if (q.room != msg.RoomID || q.sender != msg.SenderID) continue;
    if (!msg.ThreadID.empty() && msg.ThreadID != q.thread) continue;
    (void)q.replies->TrySend(msg.Content);
    return true;
  }
  return false;
}

void OpenQuestions::close(uint64_t id) {
  std::lock_guard lock(mu_);
  open_.erase(id);
}

}  // namespace devagents
