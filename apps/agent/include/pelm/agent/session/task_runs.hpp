// Task-run mode: the agent takes the tasks that the broker mints in Task Center for it
// (task leases), checks each lease, plans the task's title against the broker's catalogue
// alone, has the broker perform each chosen action and follows it to a terminal state,
// honours cancellation from Task Center before planning, before each action and while an
// action runs, and reports progress and outcome as task updates.
//
// One task at a time, on the session's thread. A lease is untrusted input: one that fails a
// check is refused with its text and nothing is performed. While the agent waits for the
// broker it keeps the room's replicas current (document changes are applied at once, except
// during a cancellation query, where they wait their turn) and loses no event: whatever it
// is not waiting for goes back on the connection's queue in arrival order.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelm/actions/context.hpp"
#include "pelm/agent/binding.hpp"
#include "pelm/agent/catalogue.hpp"
#include "pelm/agent/session/document_session.hpp"
#include "pelm/base/error.hpp"
#include "pelm/collab/messages.hpp"

namespace pelm::agent {

// The longest wait for the answer to a task cancellation query.
inline constexpr std::chrono::milliseconds kCancellationQueryWait{5000};

// Lease limits, in bytes of the texts as received.
inline constexpr std::size_t kMaxTaskIdBytes = 256;
inline constexpr std::size_t kMaxTaskTitleBytes = 4096;
inline constexpr std::size_t kMaxLeaseBytes = 128;

// The lease checks, in the order they are made; the first that fails refuses the lease.
inline constexpr std::string_view kBadEnvelope =
    "The task envelope has an unsupported version or empty run id";
inline constexpr std::string_view kBadIdTitleOrLease =
    "The task envelope has an invalid id, title, or lease";
inline constexpr std::string_view kBadActionContext = "The task has an invalid action context";
inline constexpr std::string_view kUnboundActionContext =
    "The task action context does not bind this task title and id";

// The lease's action context when the lease passes every check:
//   1. version 1 and a run id other than 0;
//   2. id and title non-empty after trimming white space, at most 256 and 4096 bytes; the
//      lease text 1 to 128 bytes; all three UTF-8;
//   3. the action context is UTF-8 and parses as an ActionContext;
//   4. it binds the task: its group is {"id": <id>, "label": <title>, "kind": "task"} and its
//      purpose is the title (id and title compared untrimmed).
// Otherwise the text of the first check that fails.
Expected<actions::ActionContext, std::string> check_lease(const collab::TaskLease& lease);

// What a task may be planned against: the broker-published entries of the admitted items
// whose contract asks for no confirmation, in catalogue order.
std::vector<CatalogueEntry> task_offers(std::span<const collab::CatalogueItem> broker);

// The steps of a task, or the message that fails it:
// - model allowed: the model's plan, each step checked in order with `check_task_step`
//   (the first message fails the task); when the model gives no plan, INFO "model
//   unavailable; using rules-only task planning" reason=<note text> and the keyword
//   vocabulary decides ("Model fallback could not choose an action: <refusal>");
// - model not allowed: the keyword vocabulary ("Rules-only planner could not choose an
//   action: <refusal>"), and no model is asked;
// - a keyword choice is one step (`make_task_step`); no steps at all: "No permitted live
//   action can complete this task".
// An empty `model` planner counts as no model configured.
Expected<std::vector<TaskStep>, std::string> plan_task(std::string_view title,
                                                       std::span<const CatalogueEntry> offers,
                                                       bool model_allowed,
                                                       const TaskModelPlanner& model);

// The element an action-status record names for a step's resource: the rest of a resource
// id that begins with "ui:", the resource id itself for the kinds "entry" and "file", none
// otherwise.
std::optional<std::string> action_target(std::string_view resource_id,
                                         std::string_view resource_kind);

// Asks Task Center whether the task was cancelled and waits up to 5 s for the answer (event
// 14 with the query's number). Catalogue updates meanwhile replace the catalogue; every
// other event waits its turn. No answer: the error "the broker did not answer task
// cancellation status"; an error answer: that error. Either ends task-run mode.
[[nodiscard]] Result<bool> check_cancelled(DocumentSession& session,
                                           const collab::TaskLease& lease);

// Takes one lease: refuses it (WARN "refused malformed task run" run_id, message; the update
// failed with the text, unless the lease text is not UTF-8) or carries the task out to its last update. Problems of the task
// end it with an update; only connection and document errors, and an unanswered
// cancellation query, are errors.
[[nodiscard]] Result<void> take_lease(DocumentSession& session, const collab::TaskLease& lease);

// One wait for work of up to `timeout`: a catalogue update replaces the catalogue, a lease
// is taken, every other event is dropped.
[[nodiscard]] Result<void> wait_for_work(DocumentSession& session, Clock::Duration timeout);

// Task-run mode: logs INFO "waiting for broker-addressed task runs" agent=<name>, then waits
// for work in 100 ms slices. Returns only with the error that ends it.
[[nodiscard]] Result<void> run_task_mode(DocumentSession& session);

}  // namespace pelm::agent
