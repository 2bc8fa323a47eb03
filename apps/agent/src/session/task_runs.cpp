// Task-run mode (see task_runs.hpp): the lease checks, planning a task's title, and carrying
// a task out through the broker with its updates, cancellation checks and action status.
#include "pelm/agent/session/task_runs.hpp"

#include <fmt/format.h>

#include <utility>

#include "pelm/agent/keywords.hpp"
#include "pelm/base/log.hpp"
#include "pelm/base/text.hpp"

namespace pelm::agent {
namespace {

// Log target shared by every message this file writes.
constexpr std::string_view kTarget = "pelm_agent::session";

// Failure reasons sent when the broker gives no answer before the wait ends.
constexpr std::string_view kNoTaskActionAnswer =
    "the broker did not answer the task action request";
constexpr std::string_view kNoCancellationAnswer =
    "the broker did not answer task cancellation status";
constexpr std::string_view kTaskActionTimeout =
    "Task action did not reach a terminal state before its deadline";
// The first text goes on the action's published status and the second on the task update, when a
// running action is stopped.
constexpr std::string_view kCancelledFromTaskCenter = "Cancelled from Task Center";
constexpr std::string_view kCancelledWhileRunning = "Cancelled while an action was running";

// Whitespace-only text counts as blank, so a lease id or title made of spaces is refused.
bool blank(std::string_view text) { return text::trim(text).empty(); }

// The task being carried out: its lease, its context, and the messages about it.
class TaskRun {
 public:
  // The context is serialised once here and attached to every status this run publishes. lease_ is
  // a reference, so the lease must outlive the TaskRun; take_lease keeps it alive for the whole
  // carry_out call.
  TaskRun(DocumentSession& session, const collab::TaskLease& lease, actions::ActionContext context)
      : session_(session), lease_(lease), context_json_(context.to_json().dump()) {}

  Result<void> carry_out();

 private:
  // Every update carries the lease text and run id, which tie it to this run; a failed send is
  // returned with context and ends the run.
  Result<void> update(collab::TaskState state, std::optional<std::string> text = std::nullopt) {
    PELM_TRY_CTX(session_.connection().send(
                     collab::TaskUpdate{state, std::move(text), lease_.lease, lease_.run_id}),
                 "send a task update");
    return {};
  }
  Result<void> fail_task(std::string reason) {
    return update(collab::TaskState::Failed, std::move(reason));
  }
  Result<void> cancel_task(std::string_view reason) {
    return update(collab::TaskState::Cancelled, std::string(reason));
  }
  // Whether the task should go on with this step: false once it has ended (with its update).
  Result<bool> perform(const TaskStep& step, std::size_t index, std::size_t count,
                       std::optional<PreviousResult>& previous);
  Result<void> publish(const TaskStep& step, const collab::Invocation& invocation,
                       std::optional<std::string> code = std::nullopt,
                       std::optional<std::string> text = std::nullopt);

  DocumentSession& session_;
  const collab::TaskLease& lease_;
  std::string context_json_;
};

// Sends Accepted, then Running, before any waiting or planning. Cancellation is checked before
// planning, each step is performed in order with the previous step's result passed along, and
// Completed is sent only after every step has returned true.
Result<void> TaskRun::carry_out() {
  PELM_TRY(update(collab::TaskState::Accepted));
  PELM_TRY(update(collab::TaskState::Running,
                  std::string("Reviewing the permission-filtered action catalogue")));
  if (session_.broker_catalogue().empty()) {
    // With no catalogue yet, the run waits; the predicate accepts any update, so the first
    // catalogue update ends the wait.
    PELM_TRY(session_.await_catalogue_update([] { return true; }));
  }
  PELM_ASSIGN(const bool cancelled, check_cancelled(session_, lease_));
  if (cancelled) return cancel_task("Cancelled before planning");

  // Only actions that need no confirmation are offered to task planning.
  const std::vector<CatalogueEntry> offers = task_offers(session_.broker_catalogue());
  auto steps = plan_task(lease_.title, offers, lease_.model_allowed,
                         session_.planning().plan_task_with_model);
  // A planning failure ends the task as Failed, with the planner's message as the reason.
  if (!steps) return fail_task(std::move(steps).error());

  std::optional<PreviousResult> previous;
  for (std::size_t i = 0; i < steps->size(); ++i) {
    // index is one-based for the progress text: the second of three steps shows as "Running 2/3 ·
    // label".
    PELM_ASSIGN(const bool go_on, perform((*steps)[i], i + 1, steps->size(), previous));
    // false means perform has already sent the task's terminal update, so nothing more is sent
    // here.
    if (!go_on) return {};
  }
  // With two steps this reads "Completed 2 broker-approved action(s)".
  const std::string done = fmt::format("Completed {} broker-approved action(s)", steps->size());
  return update(collab::TaskState::Completed, done);
}

// Checks cancellation, binds the previous result into the arguments when the step consumes
// content, requests the action, then follows its invocation to an end. previous is replaced only
// when the action completes; every other end sends a terminal task update and returns false.
Result<bool> TaskRun::perform(const TaskStep& step, std::size_t index, std::size_t count,
                              std::optional<PreviousResult>& previous) {
  PELM_ASSIGN(const bool cancelled, check_cancelled(session_, lease_));
  if (cancelled) {
    PELM_TRY(cancel_task("Cancelled before the next action"));
    return false;
  }
  // For the first step no previous result exists and a null pointer is passed.
  auto arguments =
      bind_content(step.consumes_content, step.arguments, previous ? &*previous : nullptr);
  if (!arguments) {
    PELM_TRY(fail_task(std::move(arguments).error()));
    return false;
  }
  PELM_TRY(update(collab::TaskState::Running,
                  fmt::format("Running {}/{} · {}", index, count, step.action_label)));

  Clock& clock = session_.clock();
  // The request time is the base both for the answer deadline and for following the invocation.
  const auto requested = clock.now();
  // Each request gets a fresh number, and the predicate accepts only the answer carrying that
  // number.
  const std::uint64_t number = session_.next_request_number();
  PELM_TRY_CTX(session_.connection().send(collab::TaskActionRequest{
                   lease_.lease, number, lease_.run_id, step.broker_number, step.resource_id,
                   step.action_id, arguments->dump()}),
               "send a task action request");
  PELM_ASSIGN(auto event, session_.await_broker_answer(
                              [number](const collab::CollabEvent& e) {
                                const auto* a = e.get_if<collab::TaskActionAnswer>();
                                return a && a->number == number;
                              },
                              requested + kBrokerAnswerWait));
  // An empty event means the deadline passed with no matching answer.
  if (!event) {
    PELM_TRY(fail_task(std::string(kNoTaskActionAnswer)));
    return false;
  }
  const auto& answer = *event->get_if<collab::TaskActionAnswer>();
  if (const auto* error = std::get_if<collab::AnswerError>(&answer.result)) {
    PELM_TRY(fail_task(error->message));
    return false;
  }
  // Any result that is not an AnswerError is taken as the invocation.
  const auto& first = std::get<collab::Invocation>(answer.result);
  // The first known state is published before following, so a status appears as soon as the broker
  // accepts.
  PELM_TRY(publish(step, first));

  FollowHooks hooks;
  // While following, stop asks Task Center whether the task was cancelled, and learned publishes
  // each new invocation state.
  hooks.stop = [this]() { return check_cancelled(session_, lease_); };
  hooks.learned = [&](const collab::Invocation& invocation) { return publish(step, invocation); };
  PELM_ASSIGN(auto followed, session_.follow_invocation(first, requested, hooks));
  switch (followed.end) {
    case FollowedInvocation::End::Completed:
      // A completed invocation with no output is recorded as an empty ActionOutput.
      previous = previous_result_of(followed.invocation.output.value_or(collab::ActionOutput{}));
      return true;
    // Stopped means the task was cancelled while the action ran: a cancel request is sent for the
    // invocation, its answer awaited, a cancelled status published, and then the task is
    // cancelled.
    case FollowedInvocation::End::Stopped: {
      const std::uint64_t cancel = session_.next_request_number();
      PELM_TRY_CTX(session_.connection().send(
                       collab::ActionCancelRequest{cancel, followed.invocation.invocation_id}),
                   "send an action cancel request");
      // The answer itself is not inspected; if none arrives before the deadline, the run still
      // goes on to publish and cancel.
      PELM_TRY(session_.await_broker_answer(
          [cancel](const collab::CollabEvent& e) {
            const auto* a = e.get_if<collab::BrokerAnswer>();
            return a && a->number == cancel;
          },
          clock.now() + kBrokerAnswerWait));
      // The published state is set to cancelled here rather than read from the broker.
      collab::Invocation ended = followed.invocation;
      ended.state = collab::state::kCancelled;
      PELM_TRY(publish(step, ended, std::nullopt, std::string(kCancelledFromTaskCenter)));
      PELM_TRY(cancel_task(kCancelledWhileRunning));
      return false;
    }
    // Here the action ended cancelled on its own, so no cancel request is needed.
    case FollowedInvocation::End::Cancelled:
      PELM_TRY(cancel_task(kCancelledWhileRunning));
      return false;
    case FollowedInvocation::End::Failed:
      PELM_TRY(fail_task(
          followed.invocation.message.value_or("the broker action failed without a message")));
      return false;
    case FollowedInvocation::End::TimedOut:
      // The status gets the code "timeout" and the deadline text before the task is failed with
      // the same text.
      PELM_TRY(publish(step, followed.invocation, std::string("timeout"),
                       std::string(kTaskActionTimeout)));
      PELM_TRY(fail_task(std::string(kTaskActionTimeout)));
      return false;
    case FollowedInvocation::End::InvalidState:
      PELM_TRY(fail_task("the broker returned an invalid nonterminal result"));
      return false;
    case FollowedInvocation::End::NoAnswer:
      PELM_TRY(fail_task("the broker did not answer the action request"));
      return false;
    case FollowedInvocation::End::AnswerError:
      PELM_TRY(fail_task(followed.error));
      return false;
  }
  // Reached only if end holds a value outside the listed enumerators.
  return false;
}

// Copies the invocation's id and state into a status sent to the settings' room. Given text
// replaces the invocation's own message; with none, the message is kept. The target comes from
// action_target.
Result<void> TaskRun::publish(const TaskStep& step, const collab::Invocation& invocation,
                              std::optional<std::string> code, std::optional<std::string> text) {
  collab::ActionStatus status;
  status.invocation_id = invocation.invocation_id;
  status.state = invocation.state;
  status.code = std::move(code);
  status.text = text ? std::move(text) : invocation.message;
  status.resource_kind = step.resource_kind;
  status.resource_label = step.resource_label;
  status.action_context_json = context_json_;
  status.target = action_target(step.resource_id, step.resource_kind);
  const auto& room = session_.settings().room;
  PELM_TRY_CTX(session_.connection().send(collab::Presence{
                   collab::Presence::RoomTarget{room.to_string()}, std::move(status)}),
               "publish a task action's status");
  return {};
}

}  // namespace

// Checks run in order: envelope, then id, title and lease text, then the context's text, its
// parse, and its binding to this task. The first failure is returned as the refusal reason.
Expected<actions::ActionContext, std::string> check_lease(const collab::TaskLease& lease) {
  using Refusal = std::unexpected<std::string>;
  // Only version 1 is accepted, and a run id of zero is refused.
  if (lease.version != 1 || lease.run_id == 0) return Refusal(std::string(kBadEnvelope));
  if (blank(lease.id) || lease.id.size() > kMaxTaskIdBytes || blank(lease.title) ||
      lease.title.size() > kMaxTaskTitleBytes || lease.lease.empty() ||
      lease.lease.size() > kMaxLeaseBytes || !text::is_valid_utf8(lease.id) ||
      !text::is_valid_utf8(lease.title) || !text::is_valid_utf8(lease.lease)) {
    return Refusal(std::string(kBadIdTitleOrLease));
  }
  if (!text::is_valid_utf8(lease.action_context_json)) {
    return Refusal(std::string(kBadActionContext));
  }
  auto context = actions::ActionContext::from_json_text(lease.action_context_json);
  if (!context) return Refusal(std::string(kBadActionContext));
  const auto& group = context->group;
  // The context must name this task: for lease id "t1" titled "Tidy", the group needs id "t1",
  // label "Tidy" and kind "task", and the purpose must be "Tidy".
  if (!group || group->id != lease.id || group->label != lease.title || group->kind != "task" ||
      context->purpose != lease.title) {
    return Refusal(std::string(kUnboundActionContext));
  }
  return std::move(*context);
}

// Drops every entry whose contract requires any confirmation and keeps the others in broker order.
std::vector<CatalogueEntry> task_offers(std::span<const collab::CatalogueItem> broker) {
  std::vector<CatalogueEntry> offers;
  for (auto& entry : broker_entries(broker)) {
    if (entry.descriptor.contract.confirmation.required()) continue;
    offers.push_back(std::move(entry));
  }
  return offers;
}

// When the model is allowed, each planned step is checked against the offers; the first invalid
// step fails the whole plan, and an empty plan fails too. On a model error the reason is logged
// and keyword matching runs instead. The keyword path yields at most one step.
Expected<std::vector<TaskStep>, std::string> plan_task(std::string_view title,
                                                       std::span<const CatalogueEntry> offers,
                                                       bool model_allowed,
                                                       const TaskModelPlanner& model) {
  using Failure = std::unexpected<std::string>;
  std::string_view refusal_prefix = "Rules-only planner could not choose an action: ";
  if (model_allowed) {
    // An empty model function counts as a NoModel error, so it takes the keyword fallback.
    auto plan = model ? model(title, offers)
                      : Expected<Plan, ModelError>(
                            std::unexpected(ModelError{ModelError::Kind::NoModel, ""}));
    if (plan) {
      std::vector<TaskStep> steps;
      for (const PlanStep& planned : plan->steps) {
        auto step = check_task_step(planned.operation, planned.arguments, offers);
        if (!step) return Failure(std::move(step).error());
        steps.push_back(std::move(*step));
      }
      if (steps.empty()) return Failure("No permitted live action can complete this task");
      return steps;
    }
    log::info(kTarget, "model unavailable; using rules-only task planning",
              {{"reason", note_text(DecisionNote::from(plan.error()))}});
    // The prefix tells whether the keywords ran as a fallback or as the only planner.
    refusal_prefix = "Model fallback could not choose an action: ";
  }
  KeywordChoice choice = match_part(title, offers);
  const auto* chosen = choice.chosen();
  // The failure message is the prefix followed by the keyword matcher's own account.
  if (!chosen) return Failure(fmt::format("{}{}", refusal_prefix, display_text(choice)));
  auto step = make_task_step(chosen->entry, chosen->arguments);
  if (!step) return Failure(std::move(step).error());
  return std::vector<TaskStep>{std::move(*step)};
}

// "ui:panel" gives "panel", whatever the kind; an id of kind entry or file is used whole; anything
// else has no target.
std::optional<std::string> action_target(std::string_view resource_id,
                                         std::string_view resource_kind) {
  if (resource_id.starts_with("ui:")) return std::string(resource_id.substr(3));
  if (resource_kind == "entry" || resource_kind == "file") return std::string(resource_id);
  return std::nullopt;
}

// Sends a cancellation query and waits up to kCancellationQueryWait, deferring document changes
// meanwhile. No answer or an error answer becomes an error result, which ends the run without a
// task update. Only the Cancelled alternative gives true.
Result<bool> check_cancelled(DocumentSession& session, const collab::TaskLease& lease) {
  const std::uint64_t number = session.next_request_number();
  PELM_TRY_CTX(
      session.connection().send(collab::TaskCancellationQuery{lease.lease, number, lease.run_id}),
      "ask Task Center whether the task was cancelled");
  PELM_ASSIGN(auto event, session.await_broker_answer(
                              [number](const collab::CollabEvent& e) {
                                const auto* a = e.get_if<collab::TaskCancellationAnswer>();
                                return a && a->number == number;
                              },
                              session.clock().now() + kCancellationQueryWait,
                              WhileWaiting::DeferDocumentChanges));
  if (!event) return fail(std::string(kNoCancellationAnswer));
  const auto& answer = *event->get_if<collab::TaskCancellationAnswer>();
  if (const auto* error = std::get_if<collab::AnswerError>(&answer.result)) {
    return fail(error->message);
  }
  return std::holds_alternative<collab::TaskCancellationAnswer::Cancelled>(answer.result);
}

Result<void> take_lease(DocumentSession& session, const collab::TaskLease& lease) {
  auto context = check_lease(lease);
  if (!context) {
    log::warn(kTarget, "refused malformed task run",
              {{"run_id", lease.run_id}, {"message", context.error()}});
    // A lease text that is not UTF-8 cannot travel back in an update (the broker would refuse
    // the frame); such a lease is refused in the log alone.
    if (!text::is_valid_utf8(lease.lease)) return {};
    // A malformed lease is answered with a Failed update that carries the refusal reason.
    PELM_TRY_CTX(session.connection().send(collab::TaskUpdate{
                     collab::TaskState::Failed, context.error(), lease.lease, lease.run_id}),
                 "send a task update");
    return {};
  }
  return TaskRun(session, lease, std::move(*context)).carry_out();
}

// An empty event means the timeout passed. Leases are taken, catalogue events are handled, and
// every other event is dropped.
Result<void> wait_for_work(DocumentSession& session, Clock::Duration timeout) {
  PELM_ASSIGN(auto event, session.connection().next_event(timeout));
  if (!event) return {};
  if (const auto* lease = event->get_if<collab::TaskLease>()) return take_lease(session, *lease);
  if (event->get_if<collab::CatalogueEvent>()) {
    PELM_TRY(session.handle_event(*event));
  }
  return {};
}

// Loops until a call returns an error, which is the only way this returns.
Result<void> run_task_mode(DocumentSession& session) {
  log::info(kTarget, "waiting for broker-addressed task runs",
            {{"agent", session.settings().name}});
  for (;;) PELM_TRY(wait_for_work(session, kLoopSlice));
}

}  // namespace pelm::agent
