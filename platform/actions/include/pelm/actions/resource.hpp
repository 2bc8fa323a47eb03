// What an application publishes: a tree of resources, each with the actions that may be
// taken on it. Builders append, so children, actions and facts keep insertion order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelm/actions/contract.hpp"
#include "pelm/actions/params.hpp"
#include "pelm/base/error.hpp"
#include "pelm/base/json.hpp"

namespace pelm::actions {

// The kind of refusals of arguments by application models.
inline constexpr std::string_view kInvalidArguments = "pelm.invalid_arguments";
// The kind of an encoder result whose operation kind is not the one its ActionSpec declares.
inline constexpr std::string_view kWrongOperationType = "pelm.wrong_operation_type";
// The kind of a failure inside an encoder or applier that was not reported as a value.
inline constexpr std::string_view kInternalFailure = "pelm.internal";
// The resource kind of produced content (an immutable blob named by its content hash).
inline constexpr std::string_view kContentKind = "pelm.content";

// A refusal by an application: a machine-readable kind, the message, and the text shown to
// people (the message unless a separate display text is given).
struct ActionError {
  std::string kind;
  std::string message;
  std::string display;

  static ActionError invalid_arguments(std::string message) {
    return {std::string(kInvalidArguments), std::move(message), {}};
  }
  const std::string& display_text() const { return display.empty() ? message : display; }
  friend bool operator==(const ActionError&, const ActionError&) = default;
};

// An action ready to be applied: its operation kind ("<app>.action" for changes to the
// document, "<app>.operation" for presentation requests) and its JSON payload.
struct EncodedAction {
  std::string kind;
  Json payload;
  friend bool operator==(const EncodedAction&, const EncodedAction&) = default;
};

using Encoded = Expected<EncodedAction, ActionError>;
// Builds the action from bound arguments. May refuse with an ActionError; should not
// throw (the door turns an escaped exception into a kInternalFailure error).
using Encoder = std::function<Encoded(const ActionArgs&)>;

// True for the kind of a presentation request: an "<app>.operation" kind, which asks the
// application's window to act and has no applier outside it.
bool is_presentation_kind(std::string_view kind);

// Why a published action cannot run now: a reason code and a message.
struct Unavailability {
  std::string reason;
  std::string message;
  friend bool operator==(const Unavailability&, const Unavailability&) = default;
};

// What the action takes from its caller.
// - None: nothing (a fixed action, or no parameters).
// - Structured: a JSON object of the action's parameters; `hint` says in a few words what
//   to give ("Photograph ids and desired favorite state").
// - Text: one text value, the parameter "value", shown as `label` with `placeholder`;
//   `summary` names what the text is ("content hash"). `from_content` marks an input that
//   is bound from the single content result of the preceding action, not from words.
struct ActionInput {
  enum class Kind : std::uint8_t { None, Structured, Text };
  Kind kind = Kind::None;
  std::string hint;
  std::string label;
  std::string placeholder;
  std::string summary;
  bool from_content = false;

  // The content kind a Text input takes ("text"); none for other inputs.
  std::optional<std::string> content_kind() const;
  friend bool operator==(const ActionInput&, const ActionInput&) = default;
};

// The name of the single parameter of a Text input.
inline constexpr std::string_view kTextInputParam = "value";

namespace resource {
// The input the door binds for an action with these parameters: None for a fixed action
// (`has_encoder` false) or an empty parameter list, else Structured with the hint.
ActionInput derive_input(const std::vector<ActionParam>& params, bool has_encoder,
                         std::string input_hint);
// `encoded` unchanged when it failed or has the declared kind; otherwise an ActionError of
// kind kWrongOperationType. The door passes every encoder's result through it.
Encoded enforce_operation_type(Encoded encoded, std::string_view declared_kind);
}  // namespace resource

class ActionSpec {
 public:
  // An action that always encodes `action`; its operation kind is the action's.
  static ActionSpec fixed(std::string id, std::string label, EncodedAction action);
  // An action built from its bound arguments; the encoder must produce `kind`.
  static ActionSpec encoded(std::string id, std::string label, std::string kind, Encoder encoder);

  // Builders; each returns the ActionSpec for chaining.
  ActionSpec& with_description(std::string description) &;
  ActionSpec&& with_description(std::string description) &&;
  // Structured parameters; the input is `resource::derive_input` of them.
  ActionSpec& with_params(std::vector<ActionParam> params, std::string input_hint) &;
  ActionSpec&& with_params(std::vector<ActionParam> params, std::string input_hint) &&;
  // One optional text value (parameter "value", described by the label).
  ActionSpec& with_text_input(std::string label, std::string placeholder) &;
  ActionSpec&& with_text_input(std::string label, std::string placeholder) &&;
  // One required text value (parameter "value") bound from the preceding action's single
  // content result.
  ActionSpec& with_content_input(std::string description, std::string summary) &;
  ActionSpec&& with_content_input(std::string description, std::string summary) &&;
  // Marks the action destructive: risk Destructive, not reversible. Confirmation is left
  // as it is; an action that must be confirmed says so with `with_contract`.
  ActionSpec& destructive() &;
  ActionSpec&& destructive() &&;
  ActionSpec& execution(Execution execution) &;
  ActionSpec&& execution(Execution execution) &&;
  // What the action gives back, e.g. ContractResult::resource("pelm.content").
  ActionSpec& returns(ContractResult result) &;
  ActionSpec&& returns(ContractResult result) &&;
  ActionSpec& reversible(bool reversible) &;
  ActionSpec&& reversible(bool reversible) &&;
  // Replaces the whole contract.
  ActionSpec& with_contract(ActionContract contract) &;
  ActionSpec&& with_contract(ActionContract contract) &&;
  ActionSpec& unavailable(std::string reason, std::string message) &;
  ActionSpec&& unavailable(std::string reason, std::string message) &&;

  const std::string& id() const { return id_; }
  const std::string& label() const { return label_; }
  const std::optional<std::string>& description() const { return description_; }
  // The operation kind the action encodes.
  const std::string& kind() const { return kind_; }
  const std::vector<ActionParam>& params() const { return params_; }
  const ActionInput& input() const { return input_; }
  const ActionContract& contract() const { return contract_; }
  const std::optional<Unavailability>& unavailability() const { return unavailable_; }
  bool has_encoder() const { return static_cast<bool>(encoder_); }

  // The encoded action for bound arguments: the fixed action, or the encoder's result
  // passed through `resource::enforce_operation_type`.
  Encoded encode(const ActionArgs& args) const;

 private:
  ActionSpec(std::string id, std::string label, std::string kind);

  std::string id_;
  std::string label_;
  std::optional<std::string> description_;
  std::string kind_;
  std::optional<EncodedAction> fixed_;
  Encoder encoder_;
  std::vector<ActionParam> params_;
  ActionInput input_;
  ActionContract contract_;
  std::optional<Unavailability> unavailable_;
};

class Resource {
 public:
  Resource(std::string id, std::string kind, std::string label);

  Resource& with_child(Resource child) &;
  Resource&& with_child(Resource child) &&;
  Resource& with_action(ActionSpec action) &;
  Resource&& with_action(ActionSpec action) &&;
  // A fact the resource states about itself, shown to planners beside its actions.
  Resource& with_fact(std::string fact) &;
  Resource&& with_fact(std::string fact) &&;

  const std::string& id() const { return id_; }
  const std::string& kind() const { return kind_; }
  const std::string& label() const { return label_; }
  const std::vector<Resource>& children() const { return children_; }
  const std::vector<ActionSpec>& actions() const { return actions_; }
  const std::vector<std::string>& facts() const { return facts_; }

 private:
  std::string id_;
  std::string kind_;
  std::string label_;
  std::vector<Resource> children_;
  std::vector<ActionSpec> actions_;
  std::vector<std::string> facts_;
};

}  // namespace pelm::actions
