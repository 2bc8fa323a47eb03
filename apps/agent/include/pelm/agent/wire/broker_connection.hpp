// The agent's connection to the room's broker: one route, one collaboration runtime, and a
// first-in-first-out queue of room events not yet handed to the session.
//
// Everything above this class (the document session, task runs, action steps) reaches the
// room only through `next_event`, `send`, `send_to_route` and `ask_for_document`.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelm/base/clock.hpp"
#include "pelm/base/error.hpp"
#include "pelm/base/uuid.hpp"
#include "pelm/collab/event.hpp"
#include "pelm/collab/manager.hpp"
#include "pelm/collab/messages.hpp"

namespace pelm::agent {

class BrokerConnection {
 public:
  // The longest sleep between two polls while waiting for an event.
  static constexpr Clock::Duration kPollSleep = std::chrono::milliseconds(5);

  inline static constexpr std::string_view kInheritedTransport = collab::kInheritedFdVariable;
  inline static constexpr std::string_view kTypedTransport = "typed-endpoint";

  // Connects the agent `name` to the route (app, room, record): through the Unix socket at
  // `endpoint` when one is given, else through the connection inherited in
  // PELM_SVC_COLLAB_FD. Error contexts: "connect to typed endpoint at <path>" (with the
  // operating system's cause), "start typed collaboration client", "connect through
  // PELM_SVC_COLLAB_FD". `clock` must outlive the connection.
  [[nodiscard]] static Result<BrokerConnection> open(
      std::string app, Uuid room, std::optional<std::string> record, std::string name,
      const std::optional<std::filesystem::path>& endpoint, Clock& clock,
      collab::RuntimeOptions options = {});

  // Over a runtime made elsewhere (tests, tools).
  BrokerConnection(std::unique_ptr<collab::CollaborationManager> manager,
                   std::string transport_name, Clock& clock);

  BrokerConnection(BrokerConnection&&) noexcept = default;
  BrokerConnection& operator=(BrokerConnection&&) noexcept = default;

  // Subscribes the route to the room (a join request carrying the room only). Only the
  // first call does anything; the outcome is not inspected, as a refusal arrives as a
  // failed poll.
  void join();

  // The oldest event not yet handed out, waiting up to `timeout`: polls once, then (while
  // nothing is queued and the deadline has not passed) sleeps min(deadline - now, 5 ms)
  // and polls again. nullopt when the time is up; a failed poll is returned as an Error.
  [[nodiscard]] Result<std::optional<collab::CollabEvent>> next_event(Clock::Duration timeout);

  // Hands the message to the runtime for this route / for another route; never waits for
  // the broker.
  [[nodiscard]] Result<void> send(const collab::Message& message);
  [[nodiscard]] Result<void> send_to_route(const collab::Route& route,
                                           const collab::Message& message);
  // Asks the room for this route's document.
  [[nodiscard]] Result<void> ask_for_document();

  // Appends events set aside while waiting for something else, in their order, after
  // everything already queued.
  void put_back(std::vector<collab::CollabEvent> events);

  // "PELM_SVC_COLLAB_FD" or "typed-endpoint".
  std::string_view transport_name() const { return transport_name_; }
  const collab::Route& route() const { return manager_->route(); }
  // Events received and not yet handed out.
  std::size_t queued() const { return queue_.size(); }

 private:
  void poll_into_queue();

  std::unique_ptr<collab::CollaborationManager> manager_;
  std::string transport_name_;
  Clock* clock_;
  std::deque<collab::CollabEvent> queue_;
  bool joined_ = false;
};

}  // namespace pelm::agent
