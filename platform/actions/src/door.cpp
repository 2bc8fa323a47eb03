/*
 * Finds a published action by its "<resource id>#<action id>" operation id and carries it out
 * through a transport. invoke walks the resource tree, then checks availability, confirmation and
 * arguments. It encodes the action and hands the result to ActionTransport::perform. Each failure
 * comes back as a DoorError whose kind names the failing step. survey walks the same tree in the
 * same order to describe every action. LocalTransport runs an encoded action with the applier
 * ActionRegistry holds for its kind, rolling back the document's edits when a refused action had
 * no transaction open before it.
 */
#include "pelm/actions/door.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "pelm/base/log.hpp"

namespace pelm::actions {
namespace {

constexpr std::string_view kLogTarget = "pelm::actions";

// Visits every (resource, action) pair in survey order, iteratively (a deep tree cannot
// exhaust the stack). `visit` returns true to stop.
template <typename Visit>
void walk(std::span<const Resource> roots, Visit&& visit) {
  // Roots and children are pushed in reverse so the first is popped first, giving pre-order: a
  // resource's actions, then its first child's whole subtree, then the next child. E.g. roots A
  // (children B, C) and D visit A, B, C, D.
  std::vector<const Resource*> stack;
  for (auto it = roots.rbegin(); it != roots.rend(); ++it) stack.push_back(&*it);
  while (!stack.empty()) {
    const Resource* resource = stack.back();
    stack.pop_back();
    for (const ActionSpec& action : resource->actions()) {
      // Returning here ends the whole walk, not just this resource's actions.
      if (visit(*resource, action)) return;
    }
    const auto& children = resource->children();
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(&*it);
  }
}

DoorError door_error(DoorError::Kind kind, std::string_view operation_id, std::string message) {
  // Errors start with no attached argument or action error; callers set arg_error or action_error
  // afterwards when they have one.
  return DoorError{kind, std::string(operation_id), std::move(message), std::nullopt, std::nullopt};
}

Expected<ActionOutcome, DoorError> invoke(crdt::Document& document,
                                          std::span<const Resource> resources,
                                          std::string_view operation_id, std::string_view actor,
                                          const Json& arguments, ActionTransport& transport,
                                          bool confirmed) {
  const Resource* found_resource = nullptr;
  const ActionSpec* found = nullptr;
  walk(resources, [&](const Resource& resource, const ActionSpec& action) {
    const std::string& rid = resource.id();
    const std::string& aid = action.id();
    // Matches without building the joined string: the length must equal both ids plus the '#', the
    // resource id must be a prefix and the action id a suffix. E.g. "doc#rename" matches resource
    // "doc" with action "rename". The first match in walk order wins, so an id that two pairs
    // could produce reaches only the earlier one.
    if (operation_id.size() == rid.size() + 1 + aid.size() && operation_id.starts_with(rid) &&
        operation_id[rid.size()] == '#' && operation_id.ends_with(aid)) {
      found_resource = &resource;
      found = &action;
      return true;
    }
    return false;
  });
  if (found == nullptr) {
    return std::unexpected(door_error(
        DoorError::Kind::UnknownOperation, operation_id,
        fmt::format("nothing here publishes the operation {}", escape_quoted(operation_id))));
  }
  const ActionSpec& spec = *found;
  // Checks run in a fixed order (unavailability, confirmation, arguments, encoding), so an
  // unavailable action reports that even when unconfirmed and given bad arguments.
  if (spec.unavailability()) {
    return std::unexpected(door_error(DoorError::Kind::Unavailable, operation_id,
                                      fmt::format("{} is unavailable right now: {}", spec.label(),
                                                  spec.unavailability()->message)));
  }
  // This step looks only at the confirmed flag; no confirmation phrase is compared here.
  if (!confirmed && spec.contract().confirmation.required()) {
    return std::unexpected(
        door_error(DoorError::Kind::ConfirmationRequired, operation_id,
                   fmt::format("{} needs explicit confirmation before it runs", spec.label())));
  }
  // Arguments are bound against the spec's params even for a fixed action, so an action with no
  // params refuses any member in the argument object.
  auto args = ActionArgs::bind_json(spec.params(), arguments);
  if (!args) {
    DoorError error =
        door_error(DoorError::Kind::InvalidArguments, operation_id, args.error().display_text());
    error.arg_error = std::move(args).error();
    return std::unexpected(std::move(error));
  }

  // An exception escaping the encoder becomes a kInternalFailure ActionError, so it takes the same
  // EncodeFailed path as a refusal.
  Encoded encoded = [&]() -> Encoded {
    try {
      return spec.encode(*args);
    } catch (const std::exception& e) {
      return std::unexpected(
          ActionError{std::string(kInternalFailure),
                      fmt::format("encoding {} failed: {}", spec.label(), e.what()),
                      {}});
    }
  }();
  if (!encoded) {
    DoorError error =
        door_error(DoorError::Kind::EncodeFailed, operation_id, encoded.error().display_text());
    error.action_error = std::move(encoded).error();
    return std::unexpected(std::move(error));
  }

  // A new random invocation id is made per call, only after every check has passed.
  Invocation invocation{InvocationId::create(), std::string(actor), found_resource->id(), spec.id(),
                        spec.label()};
  log::event(log::Level::Debug, kLogTarget, "performing an action",
             {{"id", operation_id},
              {"kind", encoded->kind},
              {"invocation_id", invocation.id.to_string()}});
  // Transport errors keep their own kind and details; only the operation id is filled in, since
  // LocalTransport builds its errors without one.
  auto output = transport.perform(document, *encoded, invocation);
  if (!output) {
    DoorError error = std::move(output).error();
    error.operation_id = std::string(operation_id);
    return std::unexpected(std::move(error));
  }
  // The reported kind is the encoded one, which encode has already held to the spec's declared
  // kind.
  return ActionOutcome{invocation.id, std::string(operation_id), encoded->kind, std::move(*output)};
}

}  // namespace

std::string ActionDescriptor::operation_id() const {
  // The inverse of invoke's matching: resource "doc" and action "rename" give "doc#rename".
  return fmt::format("{}#{}", resource_id, action_id);
}

InvocationId InvocationId::create() { return InvocationId(Uuid::random()); }

std::optional<InvocationId> InvocationId::parse(std::string_view text) {
  // Any text Uuid::parse rejects gives none.
  auto uuid = Uuid::parse(text);
  if (!uuid) return std::nullopt;
  return InvocationId(*uuid);
}

namespace outcome {
std::optional<std::string> content_hash(std::string_view resource_identifier) {
  // E.g. "pelm.content:ab12" gives "ab12"; a missing prefix, an empty hash, or any space, control
  // or non-ASCII byte gives none.
  constexpr std::string_view kPrefix = "pelm.content:";
  if (!resource_identifier.starts_with(kPrefix)) return std::nullopt;
  std::string_view hash = resource_identifier.substr(kPrefix.size());
  if (hash.empty()) return std::nullopt;
  for (unsigned char c : hash) {
    // Hashes are printable ASCII; anything else is not a hash this framework produced.
    if (c <= 0x20 || c >= 0x7F) return std::nullopt;
  }
  return std::string(hash);
}
}  // namespace outcome

Result<void> ActionRegistry::add(std::string kind, Applier applier) {
  // Kinds must be non-empty and unique; a second applier for a kind is refused rather than
  // replacing the first.
  if (kind.empty()) return fail("an applier needs an operation kind");
  if (!applier) return fail(fmt::format("the applier for {} is empty", kind));
  if (find(kind) != nullptr) {
    return fail(fmt::format("the operation kind {} already has an applier", kind));
  }
  appliers_.emplace_back(std::move(kind), std::move(applier));
  return {};
}

const Applier* ActionRegistry::find(std::string_view kind) const {
  // Exact, case-sensitive match on the kind; the pointer refers into the registry's own storage.
  for (const auto& [k, applier] : appliers_) {
    if (k == kind) return &applier;
  }
  return nullptr;
}

std::vector<std::string> ActionRegistry::kinds() const {
  std::vector<std::string> out;
  out.reserve(appliers_.size());
  for (const auto& entry : appliers_) out.push_back(entry.first);
  return out;
}

Expected<ActionOutput, DoorError> LocalTransport::perform(crdt::Document& document,
                                                          const EncodedAction& action,
                                                          const Invocation& invocation) {
  // With no applier the result is NotPerformedHere, and presentation kinds get a message saying
  // only the application's window carries them out. The operation id stays empty for invoke to
  // fill in.
  const Applier* applier = registry_.find(action.kind);
  if (applier == nullptr) {
    std::string message =
        is_presentation_kind(action.kind)
            ? fmt::format(
                  "{} is a request to the application's own window ({}), and there is "
                  "no window here to carry it out",
                  invocation.action_label, action.kind)
            : fmt::format("nothing here applies {} actions", action.kind);
    return std::unexpected(door_error(DoorError::Kind::NotPerformedHere, {}, std::move(message)));
  }
  // The pending count taken before applying decides cleanup. With nothing pending, every edit is
  // the failed applier's own and is rolled back. With a transaction already open its edits can't
  // be told apart from the caller's, so they are kept and a warning is logged when the count
  // changed.
  const std::size_t pending_before = document.pending_ops();
  Expected<ActionOutput, ActionError> output = [&]() -> Expected<ActionOutput, ActionError> {
    try {
      return (*applier)(document, action, invocation);
    } catch (const std::exception& e) {
      return std::unexpected(
          ActionError{std::string(kInternalFailure),
                      fmt::format("applying {} failed: {}", action.kind, e.what()),
                      {}});
    }
  }();
  if (!output) {
    if (pending_before == 0) {
      document.rollback();
    } else if (document.pending_ops() != pending_before) {
      log::event(log::Level::Warn, kLogTarget,
                 "a refused action left edits in a transaction that was already open",
                 {{"kind", action.kind}, {"pending", document.pending_ops()}});
    }
    DoorError error = door_error(DoorError::Kind::ApplyFailed, {}, output.error().display_text());
    error.action_error = std::move(output).error();
    return std::unexpected(std::move(error));
  }
  // Only successful applications are recorded, in the order performed.
  applied_.push_back(Applied{invocation.id, action.kind});
  return std::move(*output);
}

namespace door {

std::vector<ActionDescriptor> survey(std::span<const Resource> resources) {
  // Lists every action, available or not, in the order invoke searches. input_kind is set only for
  // Text inputs, as ActionInput::content_kind gives it.
  std::vector<ActionDescriptor> out;
  walk(resources, [&](const Resource& resource, const ActionSpec& action) {
    ActionDescriptor d;
    d.resource_id = resource.id();
    d.action_id = action.id();
    d.resource_kind = resource.kind();
    d.resource_label = resource.label();
    d.action_label = action.label();
    d.unavailable = action.unavailability();
    d.contract = action.contract();
    d.params = action.params();
    d.description = action.description();
    d.input_kind = action.input().content_kind();
    d.input_from_content = action.input().from_content;
    out.push_back(std::move(d));
    return false;
  });
  return out;
}

Expected<ActionOutcome, DoorError> invoke_json(crdt::Document& document,
                                               std::span<const Resource> resources,
                                               std::string_view operation_id,
                                               std::string_view actor, const Json& arguments,
                                               ActionTransport& transport) {
  // The unconfirmed entry point: an action whose contract requires confirmation is refused with
  // ConfirmationRequired.
  return invoke(document, resources, operation_id, actor, arguments, transport, false);
}

Expected<ActionOutcome, DoorError> invoke_json_confirmed(
    crdt::Document& document, std::span<const Resource> resources, std::string_view operation_id,
    std::string_view actor, const Json& arguments, ActionTransport& transport) {
  // Skips only the confirmation check; unavailability, arguments and encoding are still enforced.
  return invoke(document, resources, operation_id, actor, arguments, transport, true);
}

}  // namespace door
}  // namespace pelm::actions
