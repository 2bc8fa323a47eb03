// One action step of a run: content binding, the performed-key check, the choice between
// the broker and local execution, and either path to its end. Every failure of the step is a
// message for the reply; only connection and document errors end document mode.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>

#include "pelm/base/log.hpp"
#include "pelm/base/text.hpp"
#include "pelm/agent/session/document_session.hpp"

namespace pelm::agent {
namespace {

// Resolves a planned action's operation string either to a broker catalogue listing or to an
// action surveyed on a replica held here, then runs it on that path. perform_action_step is the
// entry point. It binds arguments and skips a step already done with the same operation and
// arguments. It then calls find_broker_listing, waiting once for a catalogue update if nothing
// matches, and hands off to perform_brokered or perform_locally. perform_brokered sends one
// request and relies on follow_invocation to poll the invocation's status until it ends.
// hold_for_confirmation uses action_label and local_replica to word a reply when a run's actions
// lack the person's confirmation.
constexpr std::string_view kTarget = "pelm_agent::session";

std::string couldnt(std::string_view why) { return fmt::format("I couldn't do that - {}", why); }

// "<resource id>#<action id>" split at the last '#'.
std::optional<std::pair<std::string_view, std::string_view>> split_local_id(std::string_view id) {
  // rfind keeps any earlier '#' with the resource id, so "a#b#c" splits as ("a#b", "c").
  const auto hash = id.rfind('#');
  // Rejects a missing '#', an empty resource id ("#x") and an empty action id ("x#").
  if (hash == std::string_view::npos || hash == 0 || hash + 1 == id.size()) return std::nullopt;
  return std::pair{id.substr(0, hash), id.substr(hash + 1)};
}

}  // namespace

// Accepts "broker:<number>:<resource>#<action>", which pins the match to catalogue items with that
// number, or a bare "<resource>#<action>", which matches any item. Returns the first admitted
// match that has a broker entry and, when permissions is non-null, is permitted. A pinned
// operation whose only matches are unadmitted yields a local_only listing. An unpinned one with no
// admitted match yields nullopt.
std::optional<BrokerListing> find_broker_listing(
    const std::vector<collab::CatalogueItem>& catalogue, std::string_view operation,
    const permissions::PermissionContext* permissions) {
  std::optional<std::uint64_t> number;
  if (operation.starts_with("broker:")) {
    // 7 is the length of "broker:".
    operation.remove_prefix(7);
    const auto colon = operation.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(operation.data(), operation.data() + colon, n);
    // The number must fill everything up to the colon, so "broker:12x:a#b" and "broker::a#b" give
    // nullopt, as does a value beyond uint64.
    if (ec != std::errc{} || end != operation.data() + colon) return std::nullopt;
    number = n;
    operation.remove_prefix(colon + 1);
  }
  const auto ids = split_local_id(operation);
  if (!ids) return std::nullopt;
  std::optional<BrokerListing> local_only;
  for (const auto& item : catalogue) {
    if (number && item.number != *number) continue;
    for (const auto& action : item.actions) {
      if (action.resource_id != ids->first || action.action_id != ids->second) continue;
      auto entry = broker_entry(item, action);
      // Only the first unadmitted match of a pinned operation is remembered, with an empty entry
      // if broker_entry gives none. The loop goes on, so a later admitted item with the same
      // number still wins.
      if (!item.admitted) {
        if (number && !local_only) {
          local_only = BrokerListing{entry ? std::move(*entry) : CatalogueEntry{}, true};
        }
        continue;
      }
      if (!entry || (permissions && !permitted(*permissions, entry->descriptor))) continue;
      return BrokerListing{std::move(*entry), false};
    }
  }
  return local_only;
}

Result<StepResult> DocumentSession::perform_action_step(const PlannedStep::Action& step,
                                                        const PreviousResult* previous) {
  // A binding failure becomes a reply message, not an error that ends document mode.
  auto arguments = bind_content(step.consumes_content, step.arguments, previous);
  if (!arguments) return StepResult(std::unexpected(couldnt(arguments.error())));
  // The '\0' separator keeps the operation and the dumped arguments from running together into the
  // same key for different pairs.
  const std::string key = step.operation + '\0' + arguments->dump();
  if (performed_keys_.contains(key)) {
    // A repeat is not run again. The previous result is passed through unchanged, so the next step
    // binds the same content it would have after the first run.
    return StepResult(previous ? std::optional<PreviousResult>(*previous) : std::nullopt);
  }

  auto listing = find_broker_listing(catalogue_, step.operation, &settings_.permissions);
  if (!listing) {
    // await_catalogue_update yields true only if a catalogue update that makes the operation
    // resolvable arrives within its wait.
    PELM_ASSIGN(const bool listed, await_catalogue_update([&] {
                  return find_broker_listing(catalogue_, step.operation, &settings_.permissions)
                      .has_value();
                }));
    // The predicate reports only presence, so the listing is looked up again in the updated
    // catalogue.
    if (listed) listing = find_broker_listing(catalogue_, step.operation, &settings_.permissions);
  }
  StepResult result;
  // A pinned but unadmitted listing fails here and is not run locally.
  if (listing && listing->local_only) {
    result = std::unexpected(std::string("that operation is local-only and cannot be brokered"));
  } else if (listing) {
    PELM_ASSIGN(result, perform_brokered(listing->entry, step, *arguments));
  } else {
    PELM_ASSIGN(result, perform_locally(step, *arguments));
  }
  // Only successful steps are recorded, so a failed step can be tried again with the same
  // arguments.
  if (result) performed_keys_.insert(key);
  return result;
}

// Returns the replica to act on, plus the route when that replica is a peer's. The route is null
// for the agent's own document. If the own document matches but does not read as its app's
// document, the peers are not searched.
std::pair<Replica*, const collab::Route*> DocumentSession::local_replica(std::string_view app) {
  // Only a replica that reads as its application's document is acted on.
  if (document_ && document_->app->short_name == app) {
    if (!document_reads_) return {nullptr, nullptr};
    return {&*document_, nullptr};
  }
  for (auto& [package, peer] : peers_) {
    if (peer.replica.app->short_name == app && peer.reads) return {&peer.replica, &peer.route};
  }
  return {nullptr, nullptr};
}

// Looks in the broker catalogue first, then in the local replica's surveyed actions. It falls back
// to the raw operation string when neither yields a label.
std::string DocumentSession::action_label(const std::string& operation) {
  if (auto listing = find_broker_listing(catalogue_, operation, &settings_.permissions)) {
    return listing->entry.descriptor.action_label;
  }
  // A "broker:" operation missing from the catalogue is not looked up locally.
  const auto ids = operation.starts_with("broker:") ? std::nullopt : split_local_id(operation);
  if (!ids) return operation;
  // The app short name is the resource id up to its first '.', e.g. "notes.body#append" looks for
  // app "notes". An id without '.' is used whole.
  const auto [replica, route] = local_replica(ids->first.substr(0, ids->first.find('.')));
  if (!replica) return operation;
  for (const auto& d :
       actions::door::survey(replica->app->resources(catalogue_context_, replica->doc))) {
    if (d.resource_id == ids->first && d.action_id == ids->second) return d.action_label;
  }
  return operation;
}

// Returns true when it has written a reply holding back the whole run, and false when every action
// step is confirmed by the person's words.
Result<bool> DocumentSession::hold_for_confirmation(const std::string& block,
                                                    const std::vector<PlannedStep>& steps) {
  PELM_ASSIGN(const auto blocks, this->blocks());
  std::string_view words;
  // If no block has the id, words stays empty. If several share it, the last one's text is used.
  for (const auto& b : *blocks) {
    if (b.id != block) continue;
    // The paragraph after the "<name>:" that addressed it.
    words = text::trim(b.text);
    // Only the text after the first colon counts, e.g. "Agent: delete it, confirm" leaves " delete
    // it, confirm".
    if (const auto colon = words.find(':'); colon != std::string_view::npos) {
      words.remove_prefix(colon + 1);
    }
  }
  std::vector<const PlannedStep::Action*> unconfirmed;
  for (const auto& step : steps) {
    const auto* action = step.action();
    if (action && !person_confirms(words, action->confirmation)) unconfirmed.push_back(action);
  }
  if (unconfirmed.empty()) return false;

  auto lowered_label = [&](const std::string& operation) {
    return text::to_lower(action_label(operation));
  };
  // Lists every action step, confirmed or not, so the reply describes the whole run that was held.
  std::vector<std::string> would;
  for (const auto& step : steps) {
    if (const auto* action = step.action()) would.push_back(lowered_label(action->operation));
  }
  std::vector<std::string> asking;
  std::vector<std::string> how;
  std::vector<std::string> operations;
  for (const auto* action : unconfirmed) {
    asking.push_back(lowered_label(action->operation));
    operations.push_back(action->operation);
    std::string way = how_to_confirm(action->confirmation);
    // Each distinct way of confirming is named once, even when several actions need it.
    if (std::find(how.begin(), how.end(), way) == how.end()) how.push_back(std::move(way));
  }
  log::warn(
      kTarget, "held a run for the person's confirmation; nothing was touched",
      {{"unconfirmed", fmt::format("{}", fmt::join(operations, " "))}, {"steps", steps.size()}});
  PELM_TRY(write_reply(
      block, fmt::format("I would {}, but {} {} your confirmation, so I haven't done any of it. "
                         "To go ahead, delete this reply and write the instruction again with {} "
                         "in it.",
                         fmt::join(would, ", then "), fmt::join(asking, " and "),
                         asking.size() == 1 ? "asks for" : "ask for", fmt::join(how, " and "))));
  return true;
}

// Failures come back as reply messages. Only a failed send of the resulting change is an error
// that ends document mode.
Result<StepResult> DocumentSession::perform_locally(const PlannedStep::Action& step,
                                                    const Json& arguments) {
  const auto gone = [] {
    return StepResult(std::unexpected(std::string("that no longer names anything I can find")));
  };
  // A pinned broker operation that was not found in the catalogue cannot name a local action.
  if (step.operation.starts_with("broker:")) return gone();
  const auto ids = split_local_id(step.operation);
  if (!ids) return gone();
  const auto app = ids->first.substr(0, ids->first.find('.'));

  const auto [replica, peer_route] = local_replica(app);
  if (!replica) {
    return StepResult(std::unexpected(std::string("that isn't open here, so I can't act on it")));
  }
  // The run context is set on the replica before its resources are read and surveyed.
  set_context(*replica, run_context());
  const auto resources = replica->app->resources(catalogue_context_, replica->doc);
  const auto surveyed = actions::door::survey(resources);
  const actions::ActionDescriptor* descriptor = nullptr;
  for (const auto& d : surveyed) {
    if (d.resource_id == ids->first && d.action_id == ids->second) {
      descriptor = &d;
      break;
    }
  }
  // An action that is missing and one that is not permitted get the same message.
  if (!descriptor || !permitted(settings_.permissions, *descriptor)) return gone();
  if (!confirmation_matches(step.confirmation, descriptor->contract.confirmation)) {
    return StepResult(std::unexpected(std::string("that action requires explicit confirmation")));
  }

  // The latest history entry is taken before the edit so that append_run_step can place the run
  // step after it. This is done only when the agent holds its own document.
  const auto entry_before =
      document_ ? latest_entry_id(document_->doc) : std::optional<history::EntryId>{};
  const std::string label = descriptor->action_label;
  // When the step asks for confirmation, the confirmed invoke path is used.
  auto invoked =
      step.confirmation.required()
          ? invoke_confirmed_surveyed(*replica, registry_, resources, step.operation, arguments)
          : invoke_surveyed(*replica, registry_, resources, step.operation, arguments);
  if (!invoked) {
    log::warn(kTarget, "refused: " + invoked.error().display_text(), {{"id", step.operation}});
    return StepResult(std::unexpected(couldnt(invoked.error().display_text())));
  }
  // An empty success means the action produced no change bytes.
  if (!*invoked) {
    log::warn(kTarget, "the operation changed nothing", {{"id", step.operation}});
    return StepResult(std::unexpected(std::string("that didn't change anything")));
  }
  collab::DocumentBytes change{collab::MutationKind::Incremental, std::move(**invoked)};
  // Edits to a peer replica go to that peer's route, and edits to the agent's own document go out
  // on the default send.
  if (peer_route) {
    PELM_TRY_CTX(connection_.send_to_route(*peer_route, change),
                 "send the agent's edit to the room");
  } else {
    PELM_TRY_CTX(connection_.send(change), "send the agent's edit to the room");
  }
  log::info(kTarget, "performed a discovered operation", {{"id", step.operation}});
  // Only edits to the agent's own document are recorded as run steps.
  if (!peer_route) append_run_step(entry_before, label);
  clock_.sleep_for(settings_.pace);
  return StepResult(std::nullopt);
}

// Checks the step's confirmation against the listing's policy, binds the arguments to the listed
// parameters and sends one request. It then waits for the broker's answer and follows the
// invocation to its end. Each end maps to a reply message, except a completed one, whose output
// becomes the next step's previous result.
Result<StepResult> DocumentSession::perform_brokered(const CatalogueEntry& listed,
                                                     const PlannedStep::Action& step,
                                                     const Json& arguments) {
  using Failure = std::unexpected<std::string>;
  const auto& descriptor = listed.descriptor;
  const auto& policy = descriptor.contract.confirmation;
  if (!confirmation_matches(step.confirmation, policy)) {
    return StepResult(Failure("that action requires explicit confirmation"));
  }
  auto args = actions::ActionArgs::bind_json(descriptor.params, arguments);
  if (!args) return StepResult(Failure(couldnt(args.error().display_text())));
  Json bound = args->as_json();
  // Confirmation fields are added after binding, so they are not checked against the action's
  // parameters.
  if (policy.kind == actions::Confirmation::Kind::Confirm) bound["confirm"] = true;
  if (policy.kind == actions::Confirmation::Kind::Phrase)
    bound["confirmation_phrase"] = policy.phrase;

  // A listing with no broker number is addressed with 0.
  const collab::EntryRef entry{listed.app, listed.broker_number.value_or(0),
                               descriptor.resource_id, descriptor.action_id};
  // Taken before sending, so both the answer wait and the follow limit count from the request.
  const auto requested = clock_.now();
  const auto number = next_request_number();
  collab::Message request;
  // Opening an application uses its own request type. Every other action goes as a
  // BrokerActionRequest.
  if (descriptor.resource_kind == kApplicationKind && descriptor.action_id == "open") {
    request = collab::OpenApplicationRequest{number, entry, bound.dump()};
  } else {
    request = collab::BrokerActionRequest{number, entry, bound.dump()};
  }
  PELM_TRY_CTX(connection_.send(request), "send a request to the broker");
  PELM_ASSIGN(auto event, await_broker_answer(
                              [number](const collab::CollabEvent& e) {
                                const auto* a = e.get_if<collab::BrokerAnswer>();
                                return a && a->number == number;
                              },
                              requested + kBrokerAnswerWait));
  if (!event) return StepResult(Failure("the broker did not answer the action request"));
  const auto& answer = *event->get_if<collab::BrokerAnswer>();
  if (const auto* error = std::get_if<collab::AnswerError>(&answer.result)) {
    return StepResult(Failure(couldnt(error->message)));
  }
  // An answer that is not an AnswerError is read as an Invocation.
  PELM_ASSIGN(auto followed,
              follow_invocation(std::get<collab::Invocation>(answer.result), requested));
  const auto& invocation = followed.invocation;
  switch (followed.end) {
    case FollowedInvocation::End::Completed: {
      // A completed invocation with no output is treated as an empty output.
      const auto output = invocation.output.value_or(collab::ActionOutput{});
      log::info(kTarget, "broker action completed",
                {{"id", step.operation},
                 {"invocation_id", invocation.invocation_id},
                 {"output", output.value_json}});
      clock_.sleep_for(settings_.pace);
      return StepResult(previous_result_of(output));
    }
    case FollowedInvocation::End::Failed:
      return StepResult(Failure(couldnt(invocation.message.value_or(""))));
    case FollowedInvocation::End::Cancelled:
      return StepResult(Failure(invocation.message.value_or("that action was cancelled")));
    case FollowedInvocation::End::TimedOut:
      return StepResult(Failure(fmt::format(
          "action {} was admitted but did not reach a terminal state in time", step.operation)));
    case FollowedInvocation::End::NoAnswer:
      return StepResult(Failure("the broker did not answer the action request"));
    case FollowedInvocation::End::AnswerError:
      return StepResult(
          Failure(fmt::format("I couldn't observe that action - {}", followed.error)));
    case FollowedInvocation::End::InvalidState:
    // An invalid state and a stop request both fall through to the invalid-result message below.
    case FollowedInvocation::End::Stopped:
      break;
  }
  return StepResult(Failure("the broker returned an invalid nonterminal result"));
}

// Parses without exceptions. Invalid JSON leaves the value null rather than failing.
PreviousResult previous_result_of(const collab::ActionOutput& output) {
  PreviousResult result;
  result.output.resources = output.resources;
  result.output.value = Json::parse(output.value_json, nullptr, false);
  if (result.output.value.is_discarded()) result.output.value = nullptr;
  result.content_hash = output.content_hash;
  return result;
}

// Loops over the invocation's state. A terminal state returns at once, with kNoChange counted as
// completed. A pending state checks the overall limit and the optional stop hook, pauses, and
// sends a status query. It waits for the matching answer and then reports the new invocation to
// the learned hook.
Result<FollowedInvocation> DocumentSession::follow_invocation(collab::Invocation first,
                                                              Clock::Instant requested,
                                                              const FollowHooks& hooks) {
  using End = FollowedInvocation::End;
  FollowedInvocation followed{End::Completed, std::move(first), {}};
  for (;;) {
    switch (followed.invocation.state) {
      case collab::state::kCompleted:
      case collab::state::kNoChange:
        followed.end = End::Completed;
        return followed;
      case collab::state::kFailed:
        followed.end = End::Failed;
        return followed;
      case collab::state::kCancelled:
        followed.end = End::Cancelled;
        return followed;
      case collab::state::kRequested:
      case collab::state::kAdmitted:
      case collab::state::kRunning:
      case collab::state::kCancelling:
        break;
      default:
        followed.end = End::InvalidState;
        return followed;
    }
    // Measured from the original request, so the first answer wait and every earlier poll count
    // against kBrokeredActionLimit.
    if (clock_.now() - requested >= kBrokeredActionLimit) {
      followed.end = End::TimedOut;
      return followed;
    }
    if (hooks.stop) {
      PELM_ASSIGN(const bool stop, hooks.stop());
      if (stop) {
        followed.end = End::Stopped;
        return followed;
      }
    }
    // The pause comes before every query, including the first.
    clock_.sleep_for(kStatusQueryPause);
    const auto query = next_request_number();
    PELM_TRY_CTX(
        connection_.send(collab::ActionStatusQuery{query, followed.invocation.invocation_id}),
        "send a request to the broker");
    PELM_ASSIGN(auto event, await_broker_answer(
                                [query](const collab::CollabEvent& e) {
                                  const auto* a = e.get_if<collab::BrokerAnswer>();
                                  return a && a->number == query;
                                },
                                clock_.now() + kBrokerAnswerWait));
    if (!event) {
      followed.end = End::NoAnswer;
      return followed;
    }
    const auto& answer = *event->get_if<collab::BrokerAnswer>();
    if (const auto* error = std::get_if<collab::AnswerError>(&answer.result)) {
      followed.end = End::AnswerError;
      followed.error = error->message;
      return followed;
    }
    followed.invocation = std::get<collab::Invocation>(answer.result);
    // An error from the learned hook ends the follow as an error.
    if (hooks.learned) PELM_TRY(hooks.learned(followed.invocation));
  }
}

}  // namespace pelm::agent
