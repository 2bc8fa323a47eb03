/*
 * Builds descriptions of actions and of the resources that offer them. An ActionSpec comes from
 * one of two factories: fixed, which holds a ready EncodedAction, or encoded, which holds an
 * Encoder run on the arguments. Chained builders then set its parameters, input form, contract and
 * availability. encode turns arguments into an operation and checks that an encoder's output kind
 * matches the kind the spec declares. Resource collects child resources, action specs and fact
 * strings into a tree in the same chaining style, with an lvalue and an rvalue overload of each
 * builder.
 */
#include "pelm/actions/resource.hpp"

#include <fmt/format.h>

#include <utility>

namespace pelm::actions {

// True only when some text comes before the suffix: "x.operation" qualifies, ".operation" alone
// fails the size test, and "x.operations" fails ends_with.
bool is_presentation_kind(std::string_view kind) {
  constexpr std::string_view kSuffix = ".operation";
  return kind.size() > kSuffix.size() && kind.ends_with(kSuffix);
}

std::optional<std::string> ActionInput::content_kind() const {
  if (kind == Kind::Text) return std::string("text");
  return std::nullopt;
}

namespace resource {

// Without an encoder or without parameters, the input stays default-constructed and the hint is
// dropped. Only both together give a Structured input that carries the hint.
ActionInput derive_input(const std::vector<ActionParam>& params, bool has_encoder,
                         std::string input_hint) {
  ActionInput input;
  if (!has_encoder || params.empty()) return input;
  input.kind = ActionInput::Kind::Structured;
  input.hint = std::move(input_hint);
  return input;
}

Encoded enforce_operation_type(Encoded encoded, std::string_view declared_kind) {
  // Encoder errors pass through untouched, and so does an operation of the declared kind. Any
  // other kind is replaced by a kWrongOperationType error that names both kinds.
  if (!encoded || encoded->kind == declared_kind) return encoded;
  return std::unexpected(
      ActionError{std::string(kWrongOperationType),
                  fmt::format("the action encoded a {} operation where the action declares {}",
                              encoded->kind, declared_kind),
                  {}});
}

}  // namespace resource

ActionSpec::ActionSpec(std::string id, std::string label, std::string kind)
    : id_(std::move(id)), label_(std::move(label)), kind_(std::move(kind)) {
  // The default contract is chosen from the kind here. The destructive, execution, returns and
  // reversible builders adjust this default, while with_contract replaces it whole.
  contract_ = is_presentation_kind(kind_) ? ActionContract::for_presentation()
                                          : ActionContract::for_change();
}

ActionSpec ActionSpec::fixed(std::string id, std::string label, EncodedAction action) {
  // The declared kind is copied from the action itself, so a fixed spec always agrees with its own
  // operation.
  ActionSpec spec(std::move(id), std::move(label), action.kind);
  spec.fixed_ = std::move(action);
  return spec;
}

ActionSpec ActionSpec::encoded(std::string id, std::string label, std::string kind,
                               Encoder encoder) {
  ActionSpec spec(std::move(id), std::move(label), std::move(kind));
  // encoder_ is set here, before any of the caller's builders run. This matters to with_params,
  // which reads has_encoder() when it is called.
  spec.encoder_ = std::move(encoder);
  return spec;
}

// Each builder is written once for lvalues; the rvalue overload forwards to it.
#define PELM_SPEC_BUILDER(name, params, args)  \
  ActionSpec&& ActionSpec::name params&& {     \
    static_cast<ActionSpec&>(*this).name args; \
    return std::move(*this);                   \
  }                                            \
  ActionSpec& ActionSpec::name params&

PELM_SPEC_BUILDER(with_description, (std::string description), (std::move(description))) {
  description_ = std::move(description);
  return *this;
}

PELM_SPEC_BUILDER(with_params, (std::vector<ActionParam> params, std::string input_hint),
                  (std::move(params), std::move(input_hint))) {
  params_ = std::move(params);
  // The input is rebuilt on every call, so with_params called after with_text_input or
  // with_content_input discards their Text input.
  input_ = resource::derive_input(params_, has_encoder(), std::move(input_hint));
  return *this;
}

PELM_SPEC_BUILDER(with_text_input, (std::string label, std::string placeholder),
                  (std::move(label), std::move(placeholder))) {
  // label is copied into the parameter here, before the move below takes it, so these two lines
  // must keep this order.
  params_ = {ActionParam::text(std::string(kTextInputParam), label)};
  // Resetting to a default input first clears any hint or summary left by an earlier builder.
  input_ = ActionInput{};
  input_.kind = ActionInput::Kind::Text;
  input_.label = std::move(label);
  input_.placeholder = std::move(placeholder);
  return *this;
}

PELM_SPEC_BUILDER(with_content_input, (std::string description, std::string summary),
                  (std::move(description), std::move(summary))) {
  // Same ordering rule as with_text_input: description is copied before it is moved into the
  // label. This parameter is also marked required.
  params_ = {ActionParam::text(std::string(kTextInputParam), description).required()};
  input_ = ActionInput{};
  input_.kind = ActionInput::Kind::Text;
  input_.label = std::move(description);
  input_.summary = std::move(summary);
  input_.from_content = true;
  return *this;
}

PELM_SPEC_BUILDER(destructive, (), ()) {
  contract_.risk = Risk::Destructive;
  contract_.reversible = false;
  return *this;
}

PELM_SPEC_BUILDER(execution, (Execution execution), (std::move(execution))) {
  contract_.execution = std::move(execution);
  return *this;
}

PELM_SPEC_BUILDER(returns, (ContractResult result), (std::move(result))) {
  contract_.result = std::move(result);
  return *this;
}

PELM_SPEC_BUILDER(reversible, (bool reversible), (reversible)) {
  contract_.reversible = reversible;
  return *this;
}

PELM_SPEC_BUILDER(with_contract, (ActionContract contract), (std::move(contract))) {
  // Replaces the whole contract, so calling this after destructive, execution, returns or
  // reversible discards their changes.
  contract_ = std::move(contract);
  return *this;
}

PELM_SPEC_BUILDER(unavailable, (std::string reason, std::string message),
                  (std::move(reason), std::move(message))) {
  unavailable_ = Unavailability{std::move(reason), std::move(message)};
  return *this;
}

#undef PELM_SPEC_BUILDER

Encoded ActionSpec::encode(const ActionArgs& args) const {
  // A fixed action takes precedence over any encoder. It is returned as a copy on every call, and
  // the arguments are ignored.
  if (fixed_) return *fixed_;
  if (!encoder_) {
    return std::unexpected(ActionError{
        std::string(kInternalFailure), fmt::format("the action {} has no encoder", id_), {}});
  }
  // The encoder's result, success or error, passes through the kind check before it reaches the
  // caller.
  return resource::enforce_operation_type(encoder_(args), kind_);
}

Resource::Resource(std::string id, std::string kind, std::string label)
    : id_(std::move(id)), kind_(std::move(kind)), label_(std::move(label)) {}

Resource& Resource::with_child(Resource child) & {
  children_.push_back(std::move(child));
  return *this;
}
Resource&& Resource::with_child(Resource child) && {
  // *this is an lvalue here, so this call reaches the lvalue overload; the result is then moved
  // out so temporaries can keep chaining.
  return std::move(with_child(std::move(child)));
}

Resource& Resource::with_action(ActionSpec action) & {
  actions_.push_back(std::move(action));
  return *this;
}
Resource&& Resource::with_action(ActionSpec action) && {
  return std::move(with_action(std::move(action)));
}

Resource& Resource::with_fact(std::string fact) & {
  facts_.push_back(std::move(fact));
  return *this;
}
Resource&& Resource::with_fact(std::string fact) && {
  return std::move(with_fact(std::move(fact)));
}

}  // namespace pelm::actions
