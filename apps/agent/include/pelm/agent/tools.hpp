// What the language model is told and how its answers are read: the system prompt, the first
// user message, the four tool definitions (three for discovery, one for the answer), the text
// each discovery tool returns, and the reading of a submitted plan.
//
// A plan may name only ids that a listing returned in the same conversation (the listed ids,
// see catalogue.hpp); the tool definitions carry them as the `enum` of a step's operation, so
// they are rebuilt for every turn.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelm/agent/catalogue.hpp"
#include "pelm/base/error.hpp"
#include "pelm/base/json.hpp"

namespace pelm::agent {

// The request member "system".
inline constexpr std::string_view kSystemPrompt =
    "Drive Pelm exclusively through the resource/action tools. Discover before planning. "
    "Preserve every argument's declared JSON type. Never invent an operation id or parameter.";

// The most steps one instruction may be read as asking for.
inline constexpr std::size_t kPlanStepLimit = 8;
// The most one plan step's argument object may hold, in bytes of its JSON text: what a model
// may hand on into a document or a broker request in one step.
inline constexpr std::size_t kMaxStepArgumentBytes = 64 * 1024;
// The first user message shows at most this many blocks, each cut to this many characters.
inline constexpr std::size_t kShownBlocks = 60;
inline constexpr std::size_t kShownBlockChars = 200;

// One block of the agent's word-processor document as the model is shown it.
struct DocumentBlock {
  std::string kind;
  std::string text;
};

// {"role": "user", "content": "The shared document as it stands:\n\n1. <kind>: <text>\n...
// \nThe instruction asks for:\n\n<instruction>\n"}: the first 60 blocks, each text trimmed and
// cut to 200 characters followed by "…" when longer; the instruction trimmed.
Json first_user_message(std::span<const DocumentBlock> blocks, std::string_view instruction);

// The four tool definitions, in order: list_applications, list_operations,
// describe_operation, plan. `listed` is the enum of a plan step's operation; `step_limit` is
// written into the plan tool's description.
Json tool_definitions(const ListedIds& listed, std::size_t step_limit);

// The text of a discovery tool call. Listings add the ids they write to `listed`;
// `open_apps` are the applications held with resources (for list_applications). An unknown
// tool name answers "There is no tool called <name>.".
std::string run_tool(std::string_view name, const Json& input,
                     std::span<const CatalogueEntry> catalogue,
                     std::span<const std::string> open_apps, ListedIds& listed);

// One operation in full: labels, application, description, availability, contract,
// arguments and the facts of its resource. Input: {"operation": "<id>"}.
std::string describe_operation(const Json& input, std::span<const CatalogueEntry> catalogue);

struct PlanStep {
  std::string operation;
  Json arguments;  // always an object
};

// A plan as read from the plan tool's input.
struct Plan {
  std::vector<PlanStep> steps;
  std::string why;                  // at most 200 characters; "" when not given
  std::optional<std::string> then;  // trimmed, non-empty, at most 240 characters
};

// Reads the plan tool's input. Every step must name a listed id and carry an argument object
// of at most kMaxStepArgumentBytes; there must be at least one step and at most `step_limit`. The error is a text for the
// decision note ("the plan named no steps", ...). Text members that are not valid UTF-8 read
// as absent.
Expected<Plan, std::string> read_plan(const Json& input, const ListedIds& listed,
                                      std::size_t step_limit);

}  // namespace pelm::agent
