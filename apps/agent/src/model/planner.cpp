/*
 * Asks a model, through the gateway, to turn an instruction into a plan of catalogue operations,
 * and falls back to keyword planning whenever that fails. plan_with_model runs a tool-use
 * conversation in which each turn sends the whole message history. read_model_turn splits each
 * reply into discovery calls or one plan call; discovery results are appended as a new user turn,
 * and a plan call ends the loop through read_plan. The same listed ids go to tool_definitions,
 * run_tool and read_plan for the whole conversation.
 */
#include "pelm/agent/model/planner.hpp"

#include <fmt/format.h>

#include "pelm/agent/keywords.hpp"
#include "pelm/actions/contract.hpp"

namespace pelm::agent {
namespace {

ModelError failed(std::string message) {
  return ModelError{ModelError::Kind::Failed, std::move(message)};
}

// Keeps the error's summary as the service failure, which DecisionNote::from turns into a
// ServiceFailed note; failed leaves it empty and so yields CallFailed.
ModelError service_failed(const gateway::ClientError& error) {
  return ModelError{ModelError::Kind::Failed, error.display(), error.summary()};
}

constexpr std::string_view kOnlyToolCall = "plan must be the only tool call in its turn";

// Rebuilt every turn, so each request carries the system prompt, the tool definitions for the
// current listed ids and the full history.
Json planning_request(const ModelConfig& config, const ListedIds& listed, std::size_t step_limit,
                      const Json& messages) {
  Json request = Json::object();
  request["model"] = config.model.id;
  request["max_tokens"] = kModelMaxTokens;
  request["system"] = std::string(kSystemPrompt);
  request["tools"] = tool_definitions(listed, step_limit);
  request["messages"] = messages;
  return request;
}

}  // namespace

DecisionNote DecisionNote::from(const ModelError& error) {
  switch (error.kind) {
    case ModelError::Kind::NoModel:
      return {Kind::NoModel, "", ""};
    case ModelError::Kind::SwitchedOff:
      return {Kind::SwitchedOff, "", ""};
    case ModelError::Kind::Failed:
      if (!error.service_failure.empty()) return {Kind::ServiceFailed, error.service_failure, ""};
      return {Kind::CallFailed, error.message, ""};
  }
  // Reached only for a kind value outside the enumerators.
  return {Kind::CallFailed, error.message, ""};
}

std::string note_text(const DecisionNote& note) {
  switch (note.kind) {
    case DecisionNote::Kind::Decided:
      return fmt::format("{}: {}", note.model, note.text);
    case DecisionNote::Kind::NoModel:
      return "no api key";
    case DecisionNote::Kind::SwitchedOff:
      return "switched off";
    case DecisionNote::Kind::CallFailed:
      return fmt::format("the call failed: {}", note.text);
    case DecisionNote::Kind::ServiceFailed:
      return fmt::format("the model service failed: {}", note.text);
    case DecisionNote::Kind::AnsweredUnexported:
      return fmt::format("answered {}, which the app does not export",
                         actions::escape_quoted(note.text));
  }
  return "decision unavailable";
}

// The reply must be a JSON object whose stop_reason is not "refusal" and whose content is an
// array. Blocks that are not objects or not tool_use are skipped but still kept in turn.content. A
// tool_use without a string id or name fails the whole reply, and a missing or non-object input
// becomes an empty object.
Expected<ModelTurn, std::string> read_model_turn(std::string_view response) {
  auto parsed = json::parse(response);
  if (!parsed) return std::unexpected("unreadable action response: " + parsed.error().message());
  if (!parsed->is_object()) {
    return std::unexpected(fmt::format(
        "unreadable action response: expected a JSON object, found {}", json::type_name(*parsed)));
  }
  const Json& answer = *parsed;
  if (const auto stop = answer.find("stop_reason");
      stop != answer.end() && stop->is_string() && *stop == "refusal") {
    return std::unexpected("the model declined the action request");
  }
  const auto content = answer.find("content");
  if (content == answer.end() || !content->is_array()) {
    return std::unexpected("action response had no content blocks");
  }
  ModelTurn turn;
  turn.content = *content;
  for (const Json& block : *content) {
    if (!block.is_object()) continue;
    const auto type = block.find("type");
    if (type == block.end() || !type->is_string() || *type != "tool_use") continue;
    const auto id = block.find("id");
    if (id == block.end() || !id->is_string()) return std::unexpected("tool call had no id");
    const auto name = block.find("name");
    if (name == block.end() || !name->is_string()) return std::unexpected("tool call had no name");
    const auto input = block.find("input");
    ToolCall call{id->get<std::string>(), name->get<std::string>(),
                  input != block.end() && input->is_object() ? *input : Json::object()};
    // plan must stand alone: [discovery, plan], [plan, discovery] and two plans are each refused
    // with kOnlyToolCall.
    if (call.name == "plan") {
      if (turn.plan || !turn.discovery.empty()) return std::unexpected(std::string(kOnlyToolCall));
      turn.plan = std::move(call);
    } else {
      if (turn.plan) return std::unexpected(std::string(kOnlyToolCall));
      turn.discovery.push_back(std::move(call));
    }
  }
  return turn;
}

Expected<Plan, ModelError> plan_with_model(const ModelSettings& settings,
                                           gateway::ModelGateway& gateway, Clock& clock,
                                           std::string_view instruction,
                                           std::span<const DocumentBlock> blocks,
                                           std::span<const CatalogueEntry> catalogue,
                                           std::span<const std::string> open_apps,
                                           std::size_t step_limit) {
  // None of these checks touches the network: switched off, then no configuration or an
  // unavailable gateway, then a provider without tool discovery.
  if (!settings.use_model) return std::unexpected(ModelError{ModelError::Kind::SwitchedOff, ""});
  if (!settings.config || !gateway.available()) {
    return std::unexpected(ModelError{ModelError::Kind::NoModel, ""});
  }
  const ModelConfig& config = *settings.config;
  if (!config.tool_discovery) {
    return std::unexpected(
        failed("OpenAI-compatible action discovery has not been negotiated for this provider"));
  }

  // One deadline covers the whole conversation, model calls and local tool runs alike.
  const Clock::Instant start = clock.now();
  const auto out_of_time = [&] { return clock.now() - start > settings.timeout; };
  ListedIds listed = fresh_listed_ids();
  Json messages = Json::array({first_user_message(blocks, instruction)});
  for (std::size_t turn = 0;; ++turn) {
    // Checked before a request is built, so at most kModelTurnLimit requests are sent.
    if (turn >= kModelTurnLimit) {
      return std::unexpected(failed("the model exhausted the action-discovery turn limit"));
    }
    const Json request = planning_request(config, listed, step_limit, messages);
    // Measured on the serialized request, so the system prompt and tool definitions count toward
    // the limit along with the growing history.
    if (const std::size_t bytes = json::dump(request).size(); bytes > kMaxRequestBytes) {
      return std::unexpected(
          failed(fmt::format("the conversation came to {} bytes, more than the {} a planning "
                             "conversation may hold",
                             bytes, kMaxRequestBytes)));
    }
    const auto elapsed = clock.now() - start;
    if (elapsed > settings.timeout) return std::unexpected(failed("the call timed out"));
    // The gateway gets only what is left of the deadline: with a 9000 ms timeout and 2500 ms
    // already spent, this call may take 6500 ms.
    auto response =
        gateway.plan(config.profile, config.model.id, request, settings.timeout - elapsed);
    if (!response) return std::unexpected(service_failed(response.error()));

    auto read = read_model_turn(*response);
    if (!read) return std::unexpected(failed(std::move(read).error()));
    ModelTurn& answer = *read;
    // A plan call ends the conversation; an error from read_plan is returned rather than sent back
    // to the model.
    if (answer.plan) {
      auto plan = read_plan(answer.plan->input, listed, step_limit);
      if (!plan) return std::unexpected(failed(std::move(plan).error()));
      return std::move(*plan);
    }
    // A reply with no tool call leaves nothing to answer in a next turn, so it is an error.
    if (answer.discovery.empty()) {
      return std::unexpected(failed("the model neither discovered actions nor submitted a plan"));
    }
    if (answer.discovery.size() > kMaxToolCallsPerTurn) {
      return std::unexpected(
          failed(fmt::format("the model made {} tool calls in one turn, more than the {} a turn "
                             "may make",
                             answer.discovery.size(), kMaxToolCallsPerTurn)));
    }
    Json results = Json::array();
    for (const ToolCall& call : answer.discovery) {
      if (out_of_time()) return std::unexpected(failed("the call timed out"));
      std::string text = run_tool(call.name, call.input, catalogue, open_apps, listed);
      if (text.size() > kMaxToolResultBytes) {
        return std::unexpected(
            failed(fmt::format("a tool result came to {} bytes, more than the {} one may hold",
                               text.size(), kMaxToolResultBytes)));
      }
      Json result = Json::object();
      result["type"] = "tool_result";
      // tool_use_id pairs each result with its call; results keep the order of the calls.
      result["tool_use_id"] = call.id;
      result["content"] = std::move(text);
      results.push_back(std::move(result));
    }
    Json assistant = Json::object();
    assistant["role"] = "assistant";
    // The assistant turn repeats the model's content unchanged, text blocks included, and is
    // followed by the user turn of results, so the history alternates.
    assistant["content"] = std::move(answer.content);
    Json user = Json::object();
    user["role"] = "user";
    user["content"] = std::move(results);
    messages.push_back(std::move(assistant));
    messages.push_back(std::move(user));
  }
}

Decision decide_instruction(const ModelSettings& settings, gateway::ModelGateway& gateway,
                            Clock& clock, std::string_view instruction,
                            std::string_view as_written, std::span<const DocumentBlock> blocks,
                            std::span<const CatalogueEntry> catalogue,
                            std::span<const std::string> open_apps) {
  // The model sees the text as written, while binding and the keyword fallback use instruction.
  auto plan = plan_with_model(settings, gateway, clock, as_written, blocks, catalogue, open_apps,
                              kPlanStepLimit);
  if (!plan) {
    return Decision{plan_by_keywords(instruction, as_written, catalogue),
                    DecisionNote::from(plan.error()), false};
  }
  std::vector<PlannedStep> steps;
  for (const PlanStep& step : plan->steps) {
    auto bound = bind_step(step.operation, instruction, step.arguments, catalogue);
    // One step that fails to bind discards the whole model plan for the keyword plan, with the
    // failure recorded as AnsweredUnexported.
    if (!bound) {
      return Decision{
          plan_by_keywords(instruction, as_written, catalogue),
          DecisionNote{DecisionNote::Kind::AnsweredUnexported, bound.error().display_text(), ""},
          false};
    }
    steps.push_back(mark_consumption(std::move(*bound), catalogue));
  }
  // A then remark becomes a refusal step after the bound steps. settings.config is set whenever
  // plan_with_model succeeds, so the dereference below holds.
  if (plan->then) steps.push_back(PlannedStep::refusal(*plan->then));
  // The note names the model that decided: the configured one.
  return Decision{std::move(steps),
                  DecisionNote{DecisionNote::Kind::Decided, plan->why, settings.config->model.id},
                  true};
}

}  // namespace pelm::agent
