// The records of orchestrated tasks: what the orchestrator sends an agent, what the agent
// answers, and what the orchestrator's model answers about routing and quality. They travel
// as JSON with the keys below, written in this order; reading ignores unknown keys, and a
// value of the wrong type fails.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace pkg::orchestration {

struct BotResponse {
  std::string BotID;  // bot_id
  std::string Text;   // text
  bool operator==(const BotResponse&) const = default;
};

struct ContextMessage {
  std::string SenderID;  // sender_id
  std::string Content;   // content
  bool operator==(const ContextMessage&) const = default;
};

struct TaskEvent {
  std::string TaskID;          // task_id: "orch-<room>-<agent>-<iteration>"
  std::string TargetBotID;     // target_bot_id
  std::string TargetRoomID;    // target_room_id
  std::string OriginalSender;  // original_sender
  std::string OriginalQuestion;  // original_question
  int Iteration = 0;             // iteration
  std::vector<BotResponse> PreviousResponses;  // previous_responses, left out when empty
  std::vector<ContextMessage> RoomContext;     // room_context, left out when empty
  bool operator==(const TaskEvent&) const = default;
};

struct TaskResult {
  std::string TaskID;  // task_id
  std::string BotID;   // bot_id
  std::string Text;    // text
  std::string Error;   // error, left out when empty
  bool operator==(const TaskResult&) const = default;
};

struct RoutingDecision {
  std::string TargetBotID;  // bot_id
  double Confidence = 0;    // confidence
  std::string Reason;       // reason
};

struct QualityScore {
  double Score = 0;       // score
  bool Continue = false;  // continue
  std::string Reason;     // reason
};

struct ParticipantInfo {
  std::string ID;                         // id
  std::string MatrixUserID;               // matrix_user_id
  std::string Description;                // description
  std::vector<std::string> Capabilities;  // capabilities, left out when empty
};

std::string MarshalTaskEvent(const TaskEvent& ev);
core::Result<TaskEvent> UnmarshalTaskEvent(const std::string& json);
std::string MarshalTaskResult(const TaskResult& r);
core::Result<TaskResult> UnmarshalTaskResult(const std::string& json);
// The model's answers, parsed after trimming surrounding white space only: a code fence or
// a sentence around the object fails.
core::Result<RoutingDecision> ParseRoutingDecision(const std::string& content);
core::Result<QualityScore> ParseQualityScore(const std::string& content);

}  // namespace pkg::orchestration
