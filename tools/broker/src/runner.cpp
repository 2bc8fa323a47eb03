/*
 * Scripted answers to action requests. behaviour_from_json turns a control command into a
 * Behaviour, and ActionRunner keeps one Behaviour per operation, with "*" as a fallback. start
 * hands out an invocation that reports running for a configured number of status polls, then
 * settles to the behaviour's outcome; cancel settles it early. Each owner has a count of running
 * invocations, capped at kMaxRunning, and a first-in-first-out history of ended ones: the oldest
 * ids beyond kKeptEnded are erased. forget drops everything an owner has.
 */
#include "pelm/broker/runner.hpp"

#include <fmt/format.h>

#include "json_read.hpp"

namespace pelm::broker {
namespace {

using collab::AnswerError;
using collab::Invocation;
namespace state = collab::state;

Result<Behaviour::Outcome> outcome_from(const std::string& name) {
  using O = Behaviour::Outcome;
  if (name == "complete") return O::Complete;
  if (name == "fail") return O::Fail;
  if (name == "cancel") return O::Cancel;
  if (name == "error") return O::Error;
  if (name == "never_answer") return O::NeverAnswer;
  return fail(fmt::format(
      "outcome: \"{}\" is not one of \"complete\", \"fail\", \"cancel\", \"error\", "
      "\"never_answer\"",
      name));
}

Invocation running_invocation(const std::string& id) {
  return Invocation{id, state::kRunning, std::nullopt, std::nullopt};
}

}  // namespace

Result<Behaviour> behaviour_from_json(const Json& command) {
  detail::JsonReader r(command, "");
  PELM_TRY(r.object());
  Behaviour b;
  // An absent or null outcome keeps the Behaviour's default outcome.
  if (const Json* outcome = r.find("outcome"); outcome && !outcome->is_null()) {
    if (!outcome->is_string()) return fail("outcome: expected a string");
    PELM_ASSIGN(b.outcome, outcome_from(outcome->get<std::string>()));
  }
  // The string "forever" means status never settles. A number counts the polls answered "running"
  // before the outcome. Any other value, null included, is refused.
  if (const Json* polls = r.find("running_polls")) {
    if (polls->is_string() && polls->get<std::string>() == "forever") {
      b.running_polls = std::nullopt;
    } else {
      // u64_of's message is replaced so that the error also mentions "forever".
      auto polls_number = detail::JsonReader::u64_of(*polls, "running_polls");
      if (!polls_number)
        return fail("running_polls: expected a whole number >= 0 or \"forever\"");
      b.running_polls = *polls_number;
    }
  }
  if (const Json* out = r.find("output"); out && !out->is_null()) {
    detail::JsonReader o(*out, "output");
    PELM_TRY(o.only({"resources", "value", "content_hash"}));
    PELM_ASSIGN(b.output.resources, o.strings("resources"));
    PELM_ASSIGN(auto value, o.json_text("value"));
    // An absent or null value is stored as the JSON text "null", so the output always holds valid
    // JSON text.
    b.output.value_json = value.value_or("null");
    PELM_ASSIGN(b.output.content_hash, o.optional_string("content_hash"));
  }
  PELM_ASSIGN(auto message, r.optional_string("message"));
  PELM_ASSIGN(b.reason, r.optional_string("reason"));
  // Only Fail and Error need a message; for other outcomes a missing message is stored as an empty
  // string.
  const bool needs_message =
      b.outcome == Behaviour::Outcome::Fail || b.outcome == Behaviour::Outcome::Error;
  if (needs_message && !message) return fail("message: this outcome needs a message");
  b.message = message.value_or("");
  return b;
}

void ActionRunner::set_behaviour(const std::string& operation, Behaviour behaviour) {
  behaviours_[operation] = std::move(behaviour);
}

// Lookup order: the exact operation, then "*", then a default-constructed Behaviour.
const Behaviour& ActionRunner::behaviour_for(const std::string& operation) const {
  static const Behaviour kDefault;
  if (auto it = behaviours_.find(operation); it != behaviours_.end()) return it->second;
  if (auto it = behaviours_.find("*"); it != behaviours_.end()) return it->second;
  return kDefault;
}

// Marks the run as reached and stores the answer, so every later status or cancel repeats it.
// NeverAnswer stores nullopt, which means no answer.
RunnerAnswer ActionRunner::reach_outcome(const std::string& id, Running& run) {
  using O = Behaviour::Outcome;
  const Behaviour& b = run.behaviour;
  run.reached = true;
  switch (b.outcome) {
    case O::Complete:
      run.settled = Invocation{id, state::kCompleted, std::nullopt, b.output};
      break;
    case O::Fail:
      run.settled = Invocation{id, state::kFailed, b.message, std::nullopt};
      break;
    case O::Cancel:
      run.settled = Invocation{id, state::kCancelled, b.reason, std::nullopt};
      break;
    case O::Error:
      run.settled = AnswerError{b.message};
      break;
    case O::NeverAnswer:
      run.settled = std::nullopt;
      break;
  }
  return run.settled;
}

RunnerAnswer ActionRunner::start(Owner owner, const std::string& operation) {
  OwnerBook& book = owners_[owner];
  // Only invocations still running count towards the cap. A refusal happens before an id is drawn,
  // so it uses none.
  if (book.running >= kMaxRunning)
    return AnswerError{
        fmt::format("{} invocations of this participant are running already", kMaxRunning)};
  const std::string id = fmt::format("inv-{}", next_invocation_++);
  Running run{owner, operation, behaviour_for(operation), std::nullopt, std::nullopt, false};
  run.polls_left = run.behaviour.running_polls;
  // Zero polls settle at once, without counting as running. The run is kept, and goes straight
  // into the ended history, only when the answer is an Invocation; for Error or NeverAnswer the
  // drawn id is never stored.
  if (run.polls_left && *run.polls_left == 0) {
    RunnerAnswer answer = reach_outcome(id, run);
    // An invocation id only exists for the requester when an invocation was answered.
    if (answer && std::holds_alternative<Invocation>(*answer)) {
      invocations_.emplace(id, std::move(run));
      ended(id, owner);
    }
    return answer;
  }
  // Counted as running until status settles it or cancel ends it.
  invocations_.emplace(id, std::move(run));
  ++book.running;
  return running_invocation(id);
}

void ActionRunner::ended(const std::string& id, Owner owner) {
  OwnerBook& book = owners_[owner];
  book.ended.push_back(id);
  while (book.ended.size() > kKeptEnded) {
    invocations_.erase(book.ended.front());
    book.ended.pop_front();
  }
}

// Erases the owner's invocations, running ones included, together with its book.
void ActionRunner::forget(Owner owner) {
  std::erase_if(invocations_, [&](const auto& entry) { return entry.second.owner == owner; });
  owners_.erase(owner);
}

RunnerAnswer ActionRunner::status(Owner owner, const std::string& invocation_id) {
  auto it = invocations_.find(invocation_id);
  // An unknown id and another owner's id give the same error.
  if (it == invocations_.end() || it->second.owner != owner)
    return AnswerError{fmt::format("unknown invocation {}", invocation_id)};
  Running& run = it->second;
  if (run.reached) return run.settled;
  if (!run.polls_left) return running_invocation(invocation_id);
  // Example with running_polls 2: start answers running, the first status leaves 1, the second
  // leaves 0, and the third status reaches the outcome.
  if (*run.polls_left > 0) {
    --*run.polls_left;
    return running_invocation(invocation_id);
  }
  // The answer is copied before ended runs, since ended can erase this run.
  RunnerAnswer answer = reach_outcome(invocation_id, run);
  --owners_[owner].running;
  ended(invocation_id, owner);  // may forget `run`
  return answer;
}

RunnerAnswer ActionRunner::cancel(Owner owner, const std::string& invocation_id) {
  auto it = invocations_.find(invocation_id);
  if (it == invocations_.end() || it->second.owner != owner)
    return AnswerError{fmt::format("unknown invocation {}", invocation_id)};
  Running& run = it->second;
  // A settled invocation whose state is terminal is returned unchanged. Error, NeverAnswer and
  // non-terminal results are overwritten with cancelled.
  if (run.reached && run.settled && std::holds_alternative<Invocation>(*run.settled) &&
      state::is_terminal(std::get<Invocation>(*run.settled).state))
    return run.settled;
  // Only a run still running lowers the running count and enters the history. One already reached
  // is in the history already.
  const bool was_running = !run.reached;
  run.reached = true;
  run.settled = Invocation{invocation_id, state::kCancelled, std::nullopt, std::nullopt};
  RunnerAnswer answer = run.settled;
  if (was_running) {
    --owners_[owner].running;
    ended(invocation_id, owner);
  }
  return answer;
}

}  // namespace pelm::broker
