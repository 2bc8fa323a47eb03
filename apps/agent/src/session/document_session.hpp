// The agent's standing state in the room: the broker connection, the document it was started
// for (once the room answers), and the bookkeeping of the run loops. One per process, touched
// only by the main thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pelm/base/clock.hpp"
#include "pelm/base/error.hpp"
#include "pelm/collab/event.hpp"
#include "settings.hpp"
#include "wire/broker_connection.hpp"

namespace pelm::agent {

inline constexpr std::chrono::milliseconds kDocumentRequestInterval{750};
inline constexpr std::chrono::milliseconds kLoopSlice{100};

struct StepOutcome {
  bool instruction_carried_out = false;
};

class DocumentSession {
 public:
  // Connects, joins the room, asks for the document and announces the agent's presence.
  [[nodiscard]] static Result<std::unique_ptr<DocumentSession>> open(AgentSettings settings,
                                                                     Clock& clock);

  DocumentSession(const DocumentSession&) = delete;
  DocumentSession& operator=(const DocumentSession&) = delete;

  // Asks again for the document when none is held and the last request is 750 ms old, then
  // waits up to `timeout` for one room event and handles it.
  [[nodiscard]] Result<StepOutcome> step(std::chrono::nanoseconds timeout);

  // The event dispatch shared by both run modes: true when the agent's document changed.
  [[nodiscard]] Result<bool> handle_event(const collab::CollabEvent& event);

  // Sends the document request for the agent's route.
  [[nodiscard]] Result<void> ask_for_document();

  bool holds_document() const { return holds_document_; }
  const AgentSettings& settings() const { return settings_; }
  BrokerConnection& connection() { return connection_; }

 private:
  DocumentSession(AgentSettings settings, Clock& clock, BrokerConnection connection);

  AgentSettings settings_;
  Clock& clock_;
  BrokerConnection connection_;
  bool holds_document_ = false;
  Clock::Instant last_ask_;
};

// The error text when nobody answered with the document within the await time.
std::string no_document_message(const AgentSettings& settings);

// Document mode: steps the session every 100 ms until it fails, or until no document arrived
// within the await time (unless that is 0), or after the first instruction with --once.
[[nodiscard]] Result<void> run_document_mode(DocumentSession& session, Clock& clock);

}  // namespace pelm::agent
