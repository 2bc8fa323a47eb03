// One room event as the collaboration runtime hands it to its user.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "pelm/base/error.hpp"
#include "pelm/collab/messages.hpp"

namespace pelm::collab {

// What a document event (kind 6) carries when it carries something usable.
using DocumentMutation = std::variant<Snapshot, IncrementalChanges, PeerState>;

class CollabEvent {
 public:
  explicit CollabEvent(BrokerEvent event) : event_(std::move(event)) {}

  static CollabEvent failed_poll(std::string message) {
    return CollabEvent(FailedPoll{std::move(message)});
  }

  // The event kind code (kind::kDocumentRequest, ..., kind::kFailedPoll, or another code
  // for an event this runtime does not interpret).
  std::uint16_t kind() const { return kind_of(event_); }
  bool is_failed_poll() const { return std::holds_alternative<FailedPoll>(event_); }

  // The mutation of a document event. Errors: "document event lost its mutation" when the
  // event carries none (any event that is not a document event included); the runtime's
  // own message when it reports that the mutation could not be delivered.
  [[nodiscard]] Result<DocumentMutation> document_mutation() const;

  // The payload, for the kinds that are not document mutations.
  const BrokerEvent& payload() const { return event_; }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&event_);
  }

  friend bool operator==(const CollabEvent&, const CollabEvent&) = default;

 private:
  BrokerEvent event_;
};

}  // namespace pelm::collab
