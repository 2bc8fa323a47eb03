/*
 * Turns a model-chosen operation id and its JSON arguments into a planned step against the current
 * catalogue. It checks the entry's confirmation policy and, unless the entry consumes content, its
 * parameters. bind_step leaves consumes_content false: mark_consumption sets it from the catalogue
 * afterwards, and bind_content later fills the content argument from the previous step's result.
 * check_task_step reuses bind_step for unattended tasks, and make_task_step then demands a
 * brokered entry with no confirmation. person_confirms and how_to_confirm read and describe a
 * person's reply against the same policies.
 */
#include "pelm/agent/binding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "pelm/actions/params.hpp"
#include "pelm/agent/lowered_text.hpp"

namespace pelm::agent {

using actions::Confirmation;

// Renders as Kind(text), so a missing operation shows as NotExported( followed by the escaped id
// and a closing parenthesis.
std::string BindError::display_text() const {
  return fmt::format("{}({})", kind == Kind::NotExported ? "NotExported" : "Unusable",
                     actions::escape_quoted(text));
}

namespace {

// Returns null both when object is not a JSON object and when it lacks the member, so callers need
// no separate type check.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The arguments checked against the entry's parameters; the bound value is not kept.
std::optional<actions::ArgError> argument_error(const CatalogueEntry& entry,
                                                const Json& arguments) {
  auto bound = actions::ActionArgs::bind_json(entry.descriptor.params, arguments);
  if (bound) return std::nullopt;
  return std::move(bound).error();
}

}  // namespace

Expected<PlannedStep, BindError> bind_step(std::string_view operation, std::string_view text,
                                           Json arguments,
                                           std::span<const CatalogueEntry> catalogue) {
  // The reserved none operation becomes a refusal carrying text as its message, and no catalogue
  // lookup happens.
  if (operation == kNoneOperation) return PlannedStep::refusal(std::string(text));
  const CatalogueEntry* entry = find_entry(catalogue, operation);
  if (entry == nullptr) {
    // Unknown ids are reported exactly as the model wrote them.
    return std::unexpected(BindError{BindError::Kind::NotExported, std::string(operation)});
  }
  const auto& d = entry->descriptor;
  const Confirmation& policy = d.contract.confirmation;
  // Left default-constructed under Kind::None, so the step carries only what was actually
  // satisfied.
  Confirmation confirmation;
  switch (policy.kind) {
    case Confirmation::Kind::None:
      break;
    case Confirmation::Kind::Confirm: {
      const Json* confirm = member(arguments, "confirm");
      // A missing member, a non-boolean such as the string "true", or false all fail.
      if (confirm == nullptr || !confirm->is_boolean() || !confirm->get<bool>()) {
        return std::unexpected(BindError{
            BindError::Kind::Unusable, fmt::format("{} requires `confirm: true`", d.action_label)});
      }
      confirmation = Confirmation::confirm();
      break;
    }
    case Confirmation::Kind::Phrase: {
      const Json* phrase = member(arguments, "confirmation_phrase");
      // An exact, case-sensitive comparison with the policy's phrase.
      if (phrase == nullptr || !phrase->is_string() ||
          phrase->get_ref<const std::string&>() != policy.phrase) {
        return std::unexpected(
            BindError{BindError::Kind::Unusable,
                      fmt::format("{} requires the exact confirmation phrase", d.action_label)});
      }
      confirmation = Confirmation::with_phrase(policy.phrase);
      break;
    }
  }
  // The keys are removed whatever the policy, so they never reach parameter binding. Arguments
  // that are not an object are left as they are.
  if (arguments.is_object()) {
    arguments.erase("confirm");
    arguments.erase("confirmation_phrase");
  }
  // Content-consuming entries skip validation because their content argument is only filled in
  // later, by bind_content.
  if (!entry->consumes_content()) {
    if (auto error = argument_error(*entry, arguments)) {
      return std::unexpected(BindError{BindError::Kind::Unusable, error->display_text()});
    }
  }
  // The stored operation is the entry's canonical operation_id, not the text the model sent.
  // consumes_content stays false until mark_consumption.
  return PlannedStep{PlannedStep::Action{operation_id(*entry), std::move(arguments),
                                         std::move(confirmation), false}};
}

// Refusal steps pass through unchanged. An operation no longer in the catalogue is marked as not
// consuming content.
PlannedStep mark_consumption(PlannedStep step, std::span<const CatalogueEntry> catalogue) {
  if (auto* action = std::get_if<PlannedStep::Action>(&step.step)) {
    const CatalogueEntry* entry = find_entry(catalogue, action->operation);
    action->consumes_content = entry != nullptr && entry->consumes_content();
  }
  return step;
}

Expected<TaskStep, std::string> check_task_step(std::string_view operation, Json arguments,
                                                std::span<const CatalogueEntry> catalogue) {
  // The text is empty because a refusal's message is never used here: refusals are rejected just
  // below.
  auto bound = bind_step(operation, "", std::move(arguments), catalogue);
  if (!bound) {
    return std::unexpected("Model selected an unavailable action: " + bound.error().display_text());
  }
  const PlannedStep::Action* action = bound->action();
  if (action == nullptr)
    return std::unexpected("Model task plans must name broker-published actions");
  // bind_step only checked flags written by the model, and no person answers an unattended task.
  if (action->confirmation.required()) {
    return std::unexpected("An unattended task cannot satisfy an interactive confirmation");
  }
  // Looked up again by the canonical id that bind_step produced, since the action holds no entry
  // pointer.
  const CatalogueEntry* entry = find_entry(catalogue, action->operation);
  if (entry == nullptr) return std::unexpected("The planned action is no longer published");
  return make_task_step(*entry, action->arguments);
}

Expected<TaskStep, std::string> make_task_step(const CatalogueEntry& entry, Json arguments) {
  // Checked first, so a local-only entry is refused before its confirmation or arguments are
  // examined.
  if (!entry.brokered()) return std::unexpected("Tasks cannot invoke a local-only action");
  const auto& d = entry.descriptor;
  if (d.contract.confirmation.required()) {
    return std::unexpected("Tasks cannot invoke an action requiring human confirmation");
  }
  if (!entry.consumes_content()) {
    if (auto error = argument_error(entry, arguments)) {
      return std::unexpected("The planned action arguments are invalid: " + error->display_text());
    }
  }
  return TaskStep{entry.app,        d.resource_id,        d.resource_kind,
                  d.resource_label, d.action_id,          std::move(arguments),
                  d.action_label,   *entry.broker_number, entry.consumes_content()};
}

// When consumes_content is false, the arguments come back untouched even if previous is null.
Expected<Json, std::string> bind_content(bool consumes_content, Json arguments,
                                         const PreviousResult* previous) {
  if (!consumes_content) return arguments;
  if (previous == nullptr) {
    return std::unexpected("a content-consuming action has no preceding action result");
  }
  const auto& resources = previous->output.resources;
  std::string hash;
  // A single resource must itself name content. No resources falls back to the previous result's
  // own content_hash. Two or more resources are ambiguous and fail.
  if (resources.size() == 1) {
    auto named = actions::outcome::content_hash(resources.front());
    if (!named) {
      return std::unexpected("the previous action produced a resource that is not pelm.content");
    }
    hash = std::move(*named);
  } else if (resources.empty()) {
    if (!previous->content_hash) {
      return std::unexpected("the previous action produced no content resource");
    }
    hash = *previous->content_hash;
  } else {
    return std::unexpected("the previous action must produce exactly one content resource");
  }
  // Null or non-object arguments are replaced by an empty object, so null becomes an object
  // holding only the hash. Any existing value under the text-input parameter is overwritten.
  if (!arguments.is_object()) arguments = Json::object();
  arguments[std::string(actions::kTextInputParam)] = std::move(hash);
  return arguments;
}

// The kinds must agree, and only Phrase also compares the phrase text.
bool confirmation_matches(const Confirmation& step, const Confirmation& policy) {
  if (step.kind != policy.kind) return false;
  return step.kind != Confirmation::Kind::Phrase || step.phrase == policy.phrase;
}

namespace {

// Words that turn a following "confirm" into its opposite. "t" is what is left of "don't",
// "can't", "won't" once the apostrophe splits them.
bool negates(std::string_view word) {
  static constexpr std::array<std::string_view, 9> kNegations = {
      "not", "no", "never", "without", "dont", "cannot", "t", "nor", "neither"};
  return std::find(kNegations.begin(), kNegations.end(), word) != kNegations.end();
}

}  // namespace

// Decides whether a person's free text satisfies the policy. Kind::None needs nothing.
bool person_confirms(std::string_view words, const Confirmation& policy) {
  switch (policy.kind) {
    case Confirmation::Kind::None:
      return true;
    case Confirmation::Kind::Phrase:
      // A non-empty phrase must appear verbatim and case-sensitively anywhere in the text.
      if (!policy.phrase.empty()) return words.find(policy.phrase) != std::string_view::npos;
      [[fallthrough]];  // an empty phrase asks no less than Confirm
    case Confirmation::Kind::Confirm: {
      const auto lowered = lowered_words(words);
      for (std::size_t i = 0; i < lowered.size(); ++i) {
        if (lowered[i] != "confirm" && lowered[i] != "confirmed") continue;
        if (i == 0 || !negates(lowered[i - 1])) return true;
      }
      return false;
    }
  }
  return false;
}

// Shows the quoted phrase only for a non-empty Phrase policy. Every other case, including an empty
// phrase, asks for "confirm".
std::string how_to_confirm(const Confirmation& policy) {
  if (policy.kind == Confirmation::Kind::Phrase && !policy.phrase.empty()) {
    return fmt::format("the words \"{}\"", policy.phrase);
  }
  return "\"confirm\"";
}

}  // namespace pelm::agent
