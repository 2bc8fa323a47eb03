// Performing published actions: the flat listing of what a resource tree offers
// (`door::survey`), the registry of appliers, and the door that binds, encodes and applies
// one action to a document (`door::invoke_json`).
//
// An operation id names one action of one resource: "<resource id>#<action id>". The door
// compares whole operation ids, so resource ids may themselves contain "#".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelm/actions/contract.hpp"
#include "pelm/actions/params.hpp"
#include "pelm/actions/resource.hpp"
#include "pelm/base/error.hpp"
#include "pelm/base/json.hpp"
#include "pelm/base/uuid.hpp"
#include "pelm/crdt/document.hpp"

namespace pelm::actions {

// One row of the flat listing: an action with the resource it acts on.
struct ActionDescriptor {
  std::string resource_id;
  std::string action_id;
  std::string resource_kind;
  std::string resource_label;
  std::string action_label;
  std::optional<Unavailability> unavailable;
  ActionContract contract;
  std::vector<ActionParam> params;
  std::optional<std::string> description;
  // The content kind the action's input takes (a text input: "text"), and whether that
  // input is bound from the preceding action's content result instead of words.
  std::optional<std::string> input_kind;
  bool input_from_content = false;

  // "<resource id>#<action id>".
  std::string operation_id() const;
  // True when the input names a content kind and is bound from content.
  bool consumes_content() const { return input_kind.has_value() && input_from_content; }
};

// The id of one invocation: a random UUID.
class InvocationId {
 public:
  // A fresh id (`InvocationId::new` of the interface; `new` is a C++ keyword).
  static InvocationId create();
  static std::optional<InvocationId> parse(std::string_view text);
  std::string to_string() const { return uuid_.to_string(); }
  friend auto operator<=>(const InvocationId&, const InvocationId&) = default;

 private:
  explicit InvocationId(Uuid uuid) : uuid_(uuid) {}
  Uuid uuid_;
};

// Who performs which action, handed to the applier.
struct Invocation {
  InvocationId id;
  std::string actor;  // the actor id bytes of the performer
  std::string resource_id;
  std::string action_id;
  std::string action_label;
};

// What an applied action gives back: ids of the resources it produced (a produced content
// blob is "pelm.content:<hash>") and a JSON value (null when it returns nothing).
struct ActionOutput {
  std::vector<std::string> resources;
  Json value;
};

struct ActionOutcome {
  InvocationId invocation;
  std::string operation_id;
  std::string kind;  // the applied operation kind
  ActionOutput output;
};

namespace outcome {
// The content hash a resource identifier names: the text after "pelm.content:" when the
// identifier is of that kind and the hash is non-empty and holds no white space or control
// character; none for any other identifier.
std::optional<std::string> content_hash(std::string_view resource_identifier);
}  // namespace outcome

// Applies one encoded action to a document, inside the document's open transaction. It
// reads its payload back into the application's own action type; a payload that does not
// read, or an action the document refuses, is an ActionError. It should not throw (the
// door turns an escaped exception into a kInternalFailure error).
using Applier = std::function<Expected<ActionOutput, ActionError>(
    crdt::Document&, const EncodedAction&, const Invocation&)>;

// Operation kind -> applier. Built by the caller (each application adds its kind) and
// passed to the transport; there is no global registry.
class ActionRegistry {
 public:
  ActionRegistry() = default;  // empty

  // Refuses an empty kind, an empty applier and a kind that already has one.
  [[nodiscard]] Result<void> add(std::string kind, Applier applier);
  // nullptr when the kind has no applier.
  const Applier* find(std::string_view kind) const;
  // The registered kinds, in the order they were added.
  std::vector<std::string> kinds() const;

 private:
  std::vector<std::pair<std::string, Applier>> appliers_;
};

// Why the door did not perform an action. `display_text` is a sentence for people; the
// other fields say what failed for code that reacts to it.
struct DoorError {
  enum class Kind : std::uint8_t {
    UnknownOperation,      // no published action has the operation id
    Unavailable,           // published but cannot run now
    ConfirmationRequired,  // `invoke_json` of an action whose contract asks confirmation
    InvalidArguments,      // the arguments do not bind (see `arg_error`)
    EncodeFailed,          // the encoder refused (see `action_error`)
    NotPerformedHere,      // no applier for the kind (a presentation request, or unknown kind)
    ApplyFailed,           // the applier refused (see `action_error`)
  };
  Kind kind;
  std::string operation_id;
  std::string message;
  std::optional<ArgError> arg_error;
  std::optional<ActionError> action_error;

  const std::string& display_text() const { return message; }
};

// Carries an encoded action to where it is applied.
class ActionTransport {
 public:
  virtual ~ActionTransport() = default;
  virtual Expected<ActionOutput, DoorError> perform(crdt::Document& document,
                                                    const EncodedAction& action,
                                                    const Invocation& invocation) = 0;
};

// Applies actions in this process, to the document the door is given, with the appliers of
// a registry (borrowed: it must outlive the transport), and keeps a record of what it
// applied. The applier's edits stay in the document's open transaction for the caller to
// commit. When an applier refuses after editing part-way, its edits are rolled back, so a
// refused action never leaves half an edit behind to be committed with the next one; this
// is exact when the transaction was empty before the action (the caller's usual state).
// Operations that were already pending are kept, and the applier's partial edits with them.
class LocalTransport final : public ActionTransport {
 public:
  struct Applied {
    InvocationId invocation;
    std::string kind;
  };

  explicit LocalTransport(const ActionRegistry& registry) : registry_(registry) {}

  Expected<ActionOutput, DoorError> perform(crdt::Document& document, const EncodedAction& action,
                                            const Invocation& invocation) override;
  // The actions applied through this transport, in order.
  const std::vector<Applied>& applied() const { return applied_; }

 private:
  const ActionRegistry& registry_;
  std::vector<Applied> applied_;
};

namespace door {

// The flat listing of a resource tree: for each resource in pre-order (a resource, then
// its children's subtrees in order), one descriptor per action in insertion order.
std::vector<ActionDescriptor> survey(std::span<const Resource> resources);

// Finds the action by operation id (first in survey order), refuses it when it is
// unavailable or (for `invoke_json`) when its contract asks for confirmation, binds the
// arguments to its parameters, encodes it and performs it through the transport.
// `invoke_json_confirmed` is for a caller that has already checked the confirmation the
// contract asks for; it skips only that refusal.
Expected<ActionOutcome, DoorError> invoke_json(crdt::Document& document,
                                               std::span<const Resource> resources,
                                               std::string_view operation_id,
                                               std::string_view actor, const Json& arguments,
                                               ActionTransport& transport);
Expected<ActionOutcome, DoorError> invoke_json_confirmed(
    crdt::Document& document, std::span<const Resource> resources, std::string_view operation_id,
    std::string_view actor, const Json& arguments, ActionTransport& transport);

}  // namespace door
}  // namespace pelm::actions
