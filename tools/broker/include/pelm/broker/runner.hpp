// The scriptable action runner: how the broker answers action requests, open-application
// requests, task action requests, status queries and cancel requests.
//
// Each operation ("<resource id>#<action id>", or "*" for every operation without its own
// entry) has a Behaviour: stay running for N status queries (or forever), then reach its
// outcome. Without any behaviour an operation completes at once with a null value.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "pelm/base/error.hpp"
#include "pelm/base/json.hpp"
#include "pelm/collab/messages.hpp"

namespace pelm::broker {

struct Behaviour {
  enum class Outcome {
    Complete,     // state completed with `output`
    Fail,         // state failed with `message`
    Cancel,       // state cancelled, with `reason` when given
    Error,        // the request (or the status query that reaches the outcome) is refused
                  // with an error answer carrying `message`
    NeverAnswer,  // the request (or that status query) is never answered
  };
  Outcome outcome = Outcome::Complete;
  // Status queries answered "running" before the outcome; nullopt: running forever.
  std::optional<std::uint64_t> running_polls = 0;
  collab::ActionOutput output{{}, "null", std::nullopt};
  std::string message;
  std::optional<std::string> reason;
  friend bool operator==(const Behaviour&, const Behaviour&) = default;
};

// Reads the members "outcome", "running_polls", "output", "message", "reason" of a
// set_action command (docs/broker.md). Other members of `command` are not looked at.
[[nodiscard]] Result<Behaviour> behaviour_from_json(const Json& command);

// The runner's answer to one request: an error, an invocation, or nothing at all.
using RunnerAnswer = std::optional<std::variant<collab::AnswerError, collab::Invocation>>;

// Memory is bounded per owner: at most kMaxRunning invocations still running (a request
// past that is refused with an error), and only the latest kKeptEnded ended invocations,
// whose outcome later queries repeat; older ended ones are forgotten ("unknown invocation"),
// and so is every invocation of an owner that leaves.
class ActionRunner {
 public:
  using Owner = std::uint64_t;
  static constexpr std::size_t kMaxRunning = 1024;
  static constexpr std::size_t kKeptEnded = 64;

  void set_behaviour(const std::string& operation, Behaviour behaviour);
  const Behaviour& behaviour_for(const std::string& operation) const;

  // Starts `operation` for `owner`; the invocation, when there is one, belongs to `owner`
  // and only `owner` may query or cancel it.
  RunnerAnswer start(Owner owner, const std::string& operation);
  RunnerAnswer status(Owner owner, const std::string& invocation_id);
  RunnerAnswer cancel(Owner owner, const std::string& invocation_id);
  // Forgets every invocation of `owner`.
  void forget(Owner owner);

  std::size_t invocations() const { return invocations_.size(); }

 private:
  struct Running {
    Owner owner = 0;
    std::string operation;
    Behaviour behaviour;
    std::optional<std::uint64_t> polls_left;  // nullopt: forever
    RunnerAnswer settled;                      // set once the outcome is reached
    bool reached = false;
  };
  RunnerAnswer reach_outcome(const std::string& id, Running& run);
  // Files an invocation that has just reached its outcome among its owner's ended ones.
  void ended(const std::string& id, Owner owner);

  struct OwnerBook {
    std::size_t running = 0;
    std::deque<std::string> ended;  // oldest first
  };

  std::map<std::string, Behaviour> behaviours_;
  std::map<std::string, Running> invocations_;
  std::map<Owner, OwnerBook> owners_;
  std::uint64_t next_invocation_ = 1;
};

}  // namespace pelm::broker
