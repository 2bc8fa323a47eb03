// The model planner: one short, bounded conversation with a language model through the model
// gateway per instruction or task. The model discovers operations with the discovery tools and
// answers with the plan tool (tools.hpp); one deadline, the model timeout counted from the start
// of planning, bounds every turn, every tool the agent runs for it and every retry the gateway
// makes. At most 12 turns, 16 tool calls a turn, 64 KiB a tool result and 1 MiB a request
// (the whole conversation as sent): an answer past a bound fails the plan.
//
// Whatever goes wrong is a ModelError, never an abort: the caller falls back to the keyword
// vocabulary. The conversation lives for one call; only the decision note outlives it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelm/agent/binding.hpp"
#include "pelm/agent/catalogue.hpp"
#include "pelm/agent/model/model_config.hpp"
#include "pelm/agent/tools.hpp"
#include "pelm/base/clock.hpp"
#include "pelm/base/error.hpp"
#include "pelm/base/json.hpp"
#include "pelm/gateway/gateway.hpp"

namespace pelm::agent {

inline constexpr std::size_t kModelTurnLimit = 12;
inline constexpr int kModelMaxTokens = 4096;
// Discovery calls one answer may make; a turn that asks for more fails before any tool runs.
inline constexpr std::size_t kMaxToolCallsPerTurn = 16;
// Bytes of one tool's text (a describe of an operation with a huge description, say).
inline constexpr std::size_t kMaxToolResultBytes = 64 * 1024;
// Bytes of a request as sent: the tools and the whole conversation so far.
inline constexpr std::size_t kMaxRequestBytes = 1 << 20;

// Why the model planner produced no plan.
struct ModelError {
  enum class Kind {
    NoModel,      // no ModelConfig, or the gateway is not available
    SwitchedOff,  // use_model is false
    Failed,       // anything else; `message` says what
  };
  Kind kind;
  std::string message;  // for Failed
  // For Failed because the model service failed: the gateway's summary of the failure
  // ("timeout", "HTTP 401"), the only part of it written where others read it (the run
  // record). Empty for every other failure.
  std::string service_failure = {};

  friend bool operator==(const ModelError&, const ModelError&) = default;
};

// How an instruction was decided; the session keeps the last one for the run record.
struct DecisionNote {
  enum class Kind {
    Decided,             // the model's plan: `model` is the configured model id, `text` its why
    NoModel,             // "no api key"
    SwitchedOff,         // "switched off"
    CallFailed,          // `text`: the Failed message
    ServiceFailed,       // `text`: the model service's failure, summarised (ModelError)
    AnsweredUnexported,  // `text`: the binding error's text form
  };
  Kind kind;
  std::string text;
  std::string model;  // for Decided

  static DecisionNote from(const ModelError& error);
  friend bool operator==(const DecisionNote&, const DecisionNote&) = default;
};

// "<model id>: <why>", "no api key", "switched off", "the call failed: <message>",
// "the model service failed: <summary>",
// "answered <detail, quoted and escaped>, which the app does not export".
std::string note_text(const DecisionNote& note);

// One tool call of the model's answer.
struct ToolCall {
  std::string id;
  std::string name;
  Json input;  // the call's "input" when an object, else {}
};

// One answer of the model, read: its content array as received, the plan call (when it is the
// only tool call) and the discovery calls in order.
struct ModelTurn {
  Json content;
  std::optional<ToolCall> plan;
  std::vector<ToolCall> discovery;
};

// Reads one Messages-style answer; the error is the Failed message ("unreadable action
// response: ...", "the model declined the action request", "action response had no content
// blocks", "tool call had no id", "tool call had no name", "plan must be the only tool call
// in its turn"). An answer without tool calls reads as a turn with neither.
Expected<ModelTurn, std::string> read_model_turn(std::string_view response);

// Plans an instruction (or a task's title) with the model. `blocks` are the agent's
// word-processor document's blocks (none in task-run mode); `catalogue` and `open_apps` are what
// the discovery tools read. Calls the gateway at most 12 times, never past the model timeout.
Expected<Plan, ModelError> plan_with_model(const ModelSettings& settings,
                                           gateway::ModelGateway& gateway, Clock& clock,
                                           std::string_view instruction,
                                           std::span<const DocumentBlock> blocks,
                                           std::span<const CatalogueEntry> catalogue,
                                           std::span<const std::string> open_apps,
                                           std::size_t step_limit);

// What document mode does with an instruction, and why.
struct Decision {
  std::vector<PlannedStep> steps;  // refusals included
  DecisionNote note;
  bool by_model = false;  // the model's plan was used ("model"), else the keywords ("keywords")

  std::string_view decided_by() const { return by_model ? "model" : "keywords"; }
};

// The model's plan, bound step by step (a "then" text adds a last refusal step), or the keyword
// vocabulary's steps when the model gives no plan or a plan with a step that does not bind.
// `instruction` is the lower-cased instruction that keywords match and steps quote;
// `as_written` is the same instruction in the case it was written in: the model reads it, and
// the keywords take their quoted passages from it.
Decision decide_instruction(const ModelSettings& settings, gateway::ModelGateway& gateway,
                            Clock& clock, std::string_view instruction,
                            std::string_view as_written, std::span<const DocumentBlock> blocks,
                            std::span<const CatalogueEntry> catalogue,
                            std::span<const std::string> open_apps);

}  // namespace pelm::agent
