#include "session/document_session.hpp"

#include <fmt/format.h>

#include "pelm/base/log.hpp"

namespace pelm::agent {
namespace {

constexpr std::string_view kTarget = "pelm_agent::session";

}  // namespace

DocumentSession::DocumentSession(AgentSettings settings, Clock& clock,
                                 BrokerConnection connection)
    : settings_(std::move(settings)), clock_(clock), connection_(std::move(connection)) {}

Result<std::unique_ptr<DocumentSession>> DocumentSession::open(AgentSettings settings,
                                                               Clock& clock) {
  PELM_ASSIGN(auto connection,
              BrokerConnection::open(settings.app, settings.room, settings.record, settings.name,
                                     settings.endpoint, clock));
  std::unique_ptr<DocumentSession> session(
      new DocumentSession(std::move(settings), clock, std::move(connection)));
  auto& s = session->settings_;
  session->connection_.join();
  PELM_TRY(session->ask_for_document());
  PELM_TRY_CTX(session->connection_.send(collab::Presence{
                   collab::Presence::RoomTarget{s.room.to_string()}, collab::Presence::Joined{}}),
               "announce the agent's presence");
  log::info(kTarget, "joined the room; waiting for the document",
            {{"transport", session->connection_.transport_name()},
             {"app", s.app},
             {"room", s.room.to_string()},
             {"record", s.record},
             {"name", s.name}});
  session->last_ask_ = clock.now();
  return session;
}

Result<void> DocumentSession::ask_for_document() {
  PELM_TRY_CTX(connection_.send(collab::DocumentRequest{}), "ask the room for the document");
  return {};
}

Result<StepOutcome> DocumentSession::step(std::chrono::nanoseconds timeout) {
  if (!holds_document_ && clock_.now() - last_ask_ >= kDocumentRequestInterval) {
    PELM_TRY(ask_for_document());
    last_ask_ = clock_.now();
    log::debug(kTarget, "asked the room for the document again");
  }
  PELM_ASSIGN(auto event, connection_.next_event(timeout));
  if (!event) return StepOutcome{};
  PELM_TRY(handle_event(*event));
  return StepOutcome{};
}

Result<bool> DocumentSession::handle_event(const collab::CollabEvent& event) {
  if (const auto* failed = event.get_if<collab::FailedPoll>()) return fail(failed->message);
  // Document traffic, catalogues and requests are taken up as the replicas arrive; until
  // then the event is dropped.
  return false;
}

std::string no_document_message(const AgentSettings& s) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(s.await_document).count();
  const std::string record =
      s.record ? fmt::format("record \"{}\"", *s.record) : "no record (an untitled document)";
  return fmt::format(
      "no participant answered with a document in {}s. Announced app=\"{}\" room={} and {}. The "
      "broker matches all three and drops what does not match, so if the app has a file open its "
      "record is `file:<path>` and this agent must be given the same one with --record.",
      seconds, s.app, s.room.to_string(), record);
}

Result<void> run_document_mode(DocumentSession& session, Clock& clock) {
  const auto started = clock.now();
  const auto& s = session.settings();
  for (;;) {
    if (!session.holds_document() && s.await_document.count() != 0 &&
        clock.now() - started >= s.await_document) {
      return fail(no_document_message(s));
    }
    PELM_ASSIGN(auto outcome, session.step(kLoopSlice));
    if (outcome.instruction_carried_out && s.once) return {};
  }
}

}  // namespace pelm::agent
