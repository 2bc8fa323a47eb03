// Binding planned steps to the catalogue before anything is performed: resolving the
// operation id, enforcing the operation's confirmation policy, taking the invocation metadata
// ("confirm", "confirmation_phrase") out of the arguments and checking the rest against the
// declared parameters. Task runs add their own rules (broker-published operations without
// confirmation only), and at execution a step that consumes produced content takes it from
// the previous step's result. Nothing here performs anything.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "pelm/actions/contract.hpp"
#include "pelm/actions/door.hpp"
#include "pelm/agent/catalogue.hpp"
#include "pelm/base/error.hpp"
#include "pelm/base/json.hpp"

namespace pelm::agent {

// One step of a plan: an operation to perform, or a refusal that document mode answers with
// a reply instead of acting.
struct PlannedStep {
  struct Action {
    std::string operation;  // the entry's operation id
    Json arguments;         // without "confirm" and "confirmation_phrase"
    actions::Confirmation confirmation;
    bool consumes_content = false;
    friend bool operator==(const Action&, const Action&) = default;
  };
  struct Refusal {
    std::string text;
    friend bool operator==(const Refusal&, const Refusal&) = default;
  };
  std::variant<Action, Refusal> step;

  static PlannedStep refusal(std::string text) { return {Refusal{std::move(text)}}; }
  const Action* action() const { return std::get_if<Action>(&step); }
  const Refusal* refused() const { return std::get_if<Refusal>(&step); }
  // Only action steps consume content.
  bool consumes_content() const { return action() != nullptr && action()->consumes_content; }
  friend bool operator==(const PlannedStep&, const PlannedStep&) = default;
};

// Why a step could not be bound.
struct BindError {
  enum class Kind : std::uint8_t {
    NotExported,  // no catalogue entry has the operation id (`text`)
    Unusable,     // the entry exists but the step cannot be used as given (`text` says why)
  };
  Kind kind;
  std::string text;

  // `NotExported("<id>")` / `Unusable("<message>")`, the text escaped as by
  // `actions::escape_quoted`.
  std::string display_text() const;
  friend bool operator==(const BindError&, const BindError&) = default;
};

// Binds one step. The operation "none" gives a refusal carrying `text`. An entry that
// consumes produced content has its arguments checked only at execution (`bind_content`).
// The returned action step's `consumes_content` is not set yet (see `mark_consumption`).
Expected<PlannedStep, BindError> bind_step(std::string_view operation, std::string_view text,
                                           Json arguments,
                                           std::span<const CatalogueEntry> catalogue);

// The step with `consumes_content` set: true exactly for an action step whose operation's
// first entry consumes produced content.
PlannedStep mark_consumption(PlannedStep step, std::span<const CatalogueEntry> catalogue);

// One step of a task run: a broker-published operation that needs no confirmation.
struct TaskStep {
  std::string app;
  std::string resource_id;
  std::string resource_kind;
  std::string resource_label;
  std::string action_id;
  Json arguments;
  std::string action_label;
  std::uint64_t broker_number = 0;
  bool consumes_content = false;
  friend bool operator==(const TaskStep&, const TaskStep&) = default;
};

// A model plan's step under the task rules; the message fails the task.
Expected<TaskStep, std::string> check_task_step(std::string_view operation, Json arguments,
                                                std::span<const CatalogueEntry> catalogue);
// The task step for an entry (also the keyword planner's choice in a task run).
Expected<TaskStep, std::string> make_task_step(const CatalogueEntry& entry, Json arguments);

// What the last step that succeeded in a run returned.
struct PreviousResult {
  actions::ActionOutput output;
  std::optional<std::string> content_hash;  // named by the result besides its resources
};

// The arguments to perform a step with: unchanged when it consumes no content, else with
// "value" set to the hash of the single content the previous result produced.
Expected<Json, std::string> bind_content(bool consumes_content, Json arguments,
                                         const PreviousResult* previous);

// Whether a step's confirmation still fits the operation's current policy: both none, both
// Confirm, or both Phrase with identical phrases.
bool confirmation_matches(const actions::Confirmation& step, const actions::Confirmation& policy);

// Whether the person's own words confirm an operation of this policy. `words` is what the
// person wrote (the instruction paragraph, as written, not lower-cased). None needs nothing;
// Confirm needs the word "confirm" or "confirmed" (any letter case) not preceded by a negation
// ("not", "don't", "never", "without", ...); Phrase needs the exact phrase, byte for byte.
// The model's "confirm" and "confirmation_phrase" arguments never count: only the person can
// confirm.
bool person_confirms(std::string_view words, const actions::Confirmation& policy);

// What the person writes to confirm: `"confirm"`, or `the words "<phrase>"`.
std::string how_to_confirm(const actions::Confirmation& policy);

}  // namespace pelm::agent
