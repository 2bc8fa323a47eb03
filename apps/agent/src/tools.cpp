/*
 * Builds what the model is shown and reads back what it answers: the opening user message
 * summarising the document, four tool schemas, a runner for the three query tools, and the parser
 * for the plan call. The listed-ids set links them: run_tool passes it to the listings,
 * tool_definitions puts its ids into the plan schema's enum, and read_plan refuses any operation
 * it lacks. Text from the document or the model is cut by character count, not bytes, and only
 * when it is valid UTF-8.
 */
#include "pelm/agent/tools.hpp"

#include <fmt/format.h>

#include "pelm/actions/contract.hpp"
#include "pelm/base/text.hpp"

namespace pelm::agent {

namespace {

// Character limits for the plan's why and then texts.
constexpr std::size_t kWhyChars = 200;
constexpr std::size_t kThenChars = 240;

// The text cut to its first `chars` characters. REQUIRES: valid UTF-8.
std::string cut(std::string_view text, std::size_t chars) {
  // substr_chars counts characters, so a multibyte character is never split: cutting "héllo" to 2
  // gives "hé".
  return std::string(text::substr_chars(text, 0, chars));
}

// Trimmed when the text is valid UTF-8; left as it is otherwise (the JSON writer replaces
// what does not decode).
std::string_view trimmed(std::string_view value) {
  return text::is_valid_utf8(value) ? text::trim(value) : value;
}

Json string_property(std::string_view description) {
  return Json{{"type", "string"}, {"description", description}};
}

}  // namespace

// Shows at most kShownBlocks blocks, numbered from 1 as "1. kind: text". Each is trimmed and, when
// longer than kShownBlockChars characters, cut and given an ellipsis.
Json first_user_message(std::span<const DocumentBlock> blocks, std::string_view instruction) {
  std::string content = "The shared document as it stands:\n\n";
  std::size_t n = 0;
  for (const auto& block : blocks) {
    // The limit is checked before the increment, so n counts the blocks shown and numbering starts
    // at 1.
    if (n == kShownBlocks) break;
    ++n;
    std::string_view shown = trimmed(block.text);
    std::string line = fmt::format("{}. {}: ", n, block.kind);
    // Text that is not valid UTF-8 has no reliable character count and is shown whole, uncut.
    if (text::is_valid_utf8(shown) && text::char_count(shown) > kShownBlockChars) {
      line += cut(shown, kShownBlockChars);
      line += "…";
    } else {
      line += shown;
    }
    content += line;
    content += '\n';
  }
  content += fmt::format("\nThe instruction asks for:\n\n{}\n", trimmed(instruction));
  return Json{{"role", "user"}, {"content", std::move(content)}};
}

// The plan schema's operation enum holds only the ids listed at the moment this is called.
Json tool_definitions(const ListedIds& listed, std::size_t step_limit) {
  Json tools = Json::array();

  tools.push_back(Json{
      {"name", "list_applications"},
      {"description",
       "Every application in this room. Says which are open and which are not, and how many "
       "operations each is exporting right now. An application exporting nothing has nothing "
       "open in it yet — opening it onto something is an ordinary step, and what it does is put "
       "that application's own operations on the list. Call this first when the request might "
       "involve an application you have not seen."},
      {"input_schema",
       Json{{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}}},
  });

  tools.push_back(Json{
      {"name", "list_operations"},
      {"description",
       "What can be done in this room, right now. Every filter is optional and they combine; "
       "with none of them you get everything, capped. Use `kind` to ask what may be done to a "
       "kind of thing in any application at all (`files.entry`, `word_processor.section`), "
       "`resource` for one named thing, `application` for one application, and `search` to "
       "match the applications' own words. The ids that come back are the only ones `plan` will "
       "accept."},
      {"input_schema",
       Json{
           {"type", "object"},
           {"properties",
            Json{{"application",
                  string_property("One application's namespace, as `list_applications` gives it.")},
                 {"resource",
                  string_property(
                      "One resource id, for everything that may be done to that one thing.")},
                 {"kind", string_property("A resource kind, for everything that may be done to "
                                          "that kind of thing in any application.")},
                 {"search", string_property("Words to match against the applications' own "
                                            "labels and descriptions.")}}},
           {"additionalProperties", false}}},
  });

  tools.push_back(Json{
      {"name", "describe_operation"},
      {"description",
       "One operation in full: what the application says it does, what it does it to, whether "
       "performing it needs an argument, and — when it does — the application's own prompt for "
       "that argument and its own example of one. Also what the publishing resource says about "
       "itself, which is where an application states a fact it has no operation to hang on. Call "
       "this before planning any operation that takes an argument — the example and the facts "
       "are what make the value computable rather than guessed."},
      {"input_schema",
       Json{{"type", "object"},
            {"properties",
             Json{{"operation", string_property("The id of an operation a listing returned.")}}},
            {"required", Json::array({"operation"})},
            {"additionalProperties", false}}},
  });

  Json ids = Json::array();
  for (const auto& id : listed) ids.push_back(id);
  Json step_properties{
      {"operation",
       Json{{"type", "string"},
            {"enum", std::move(ids)},
            {"description",
             "The operation to perform, or \"none\" for a step whose operation cannot be named "
             "yet because the application that would export it is not open — that step is "
             "asked again after the open, against what that application then publishes."}}},
      {"arguments",
       Json{{"type", "object"},
            {"description",
             "The complete JSON argument object described by `describe_operation`, keyed by the "
             "application's parameter names. Use {} for a nullary operation. Values retain their "
             "declared JSON types; never stringify numbers, booleans, arrays, objects or null. "
             "When the descriptor's confirmation policy is Confirm, also include `confirm: "
             "true`; for Phrase include `confirmation_phrase` with the exact phrase. Those two "
             "names are invocation metadata, not app parameters."}}},
  };
  // steps, why and then are all required; then may be a string or null.
  Json plan_properties{
      {"steps", Json{{"type", "array"},
                     {"items", Json{{"type", "object"},
                                    {"properties", std::move(step_properties)},
                                    {"required", Json::array({"operation", "arguments"})},
                                    {"additionalProperties", false}}}}},
      {"why", string_property("One short clause.")},
      {"then",
       Json{{"anyOf", Json::array({Json{{"type", "string"}}, Json{{"type", "null"}}})},
            {"description",
             "What the request still asks for that nothing you were shown can express yet, in "
             "the request's own words — the rest of the sentence, after the steps you named. "
             "Use it when opening an application is what would put the needed operation on the "
             "list, since that operation cannot be named until it is open. Null when the steps "
             "you named already do all of it."}}},
  };
  // The step limit appears in the description as a number, e.g. "at most 3".
  tools.push_back(Json{
      {"name", "plan"},
      {"description",
       fmt::format("The answer. The operations to perform, in the order the request asks for "
                   "them — one for a request that asks for one thing, which is most of them, and "
                   "at most {}. Call this exactly once, when you know what to do. Every "
                   "`operation` must be an id a listing actually returned; nothing else can be "
                   "named here.",
                   step_limit)},
      {"input_schema", Json{{"type", "object"},
                            {"properties", std::move(plan_properties)},
                            {"required", Json::array({"steps", "why", "then"})},
                            {"additionalProperties", false}}},
  });
  return tools;
}

// An unknown tool name is answered with text rather than an error, so the model reads it as a tool
// result; plan is not run here.
std::string run_tool(std::string_view name, const Json& input,
                     std::span<const CatalogueEntry> catalogue,
                     std::span<const std::string> open_apps, ListedIds& listed) {
  if (name == "list_applications") return list_applications(catalogue, open_apps, listed);
  if (name == "list_operations") {
    return list_operations(catalogue, OperationFilters::from_input(input), listed);
  }
  if (name == "describe_operation") return describe_operation(input, catalogue);
  return fmt::format("There is no tool called {}.", name);
}

// A missing or non-string operation gives a usage line, and an unknown id a not-found line;
// otherwise the entry is described one field per line.
std::string describe_operation(const Json& input, std::span<const CatalogueEntry> catalogue) {
  const Json* operation = nullptr;
  if (input.is_object()) {
    auto it = input.find("operation");
    if (it != input.end() && it->is_string()) operation = &*it;
  }
  if (operation == nullptr) return "describe_operation needs an `operation`.";
  const auto& id = operation->get_ref<const std::string&>();
  const CatalogueEntry* entry = find_entry(catalogue, id);
  if (entry == nullptr) return fmt::format("Nothing matches the operation {}.", id);

  const auto& d = entry->descriptor;
  std::string out = fmt::format("{}\n  does: {}\n  to: {} ({})\n  in: {}\n", id, d.action_label,
                                d.resource_label, d.resource_kind, entry->app);
  if (d.description) out += fmt::format("  the application says: {}\n", *d.description);
  if (d.unavailable) {
    out += fmt::format("  availability: unavailable ({}) — {}\n", d.unavailable->reason,
                       d.unavailable->message);
  } else {
    out += "  availability: available\n";
  }
  out += fmt::format("  contract: {}\n", actions::contract_text(d.contract));
  // With no parameters the model is told to pass an empty object.
  if (d.params.empty()) {
    out += "  arguments: none. Pass {}.\n";
  } else {
    out += "  structured arguments:\n";
    for (const auto& p : d.params) {
      out += fmt::format("    {}: {} ({}) — {}", p.name(), actions::name(p.kind()),
                         p.is_required() ? "required" : "optional", p.description());
      if (!p.choices().empty()) out += fmt::format("; choices: {}", fmt::join(p.choices(), ", "));
      if (!p.schema().is_null()) out += fmt::format("; constraints: {}", json::dump(p.schema()));
      out += '\n';
    }
    // After the parameter list, the model is told either that the argument must come from the
    // prior step's content or that it should pass exactly those parameters.
    out += entry->consumes_content()
               ? "  arguments: produced content, not words. It must be bound from the prior step.\n"
               : "  Pass one JSON object containing exactly the parameters above.\n";
  }
  // Each fact the resource states follows, one line per fact.
  for (const auto& fact : entry->facts) {
    out += fmt::format("  about {}: {}\n", d.resource_label, fact);
  }
  return out;
}

// Steps are checked in order, and the first problem found is returned as the message. Each needs a
// listed operation id and an argument object within kMaxStepArgumentBytes once serialised. why and
// then are optional and are dropped when not valid UTF-8.
Expected<Plan, std::string> read_plan(const Json& input, const ListedIds& listed,
                                      std::size_t step_limit) {
  auto member = [](const Json& object, const char* name) -> const Json* {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
  };
  const Json* steps = member(input, "steps");
  // A missing steps member and a non-array one are refused alike.
  if (steps == nullptr || !steps->is_array()) return std::unexpected("the plan named no steps");

  Plan plan;
  for (const auto& step : *steps) {
    const Json* operation = member(step, "operation");
    if (operation == nullptr || !operation->is_string()) {
      return std::unexpected("a step named no operation");
    }
    const auto& id = operation->get_ref<const std::string&>();
    // Only ids from this conversation's listings are accepted, which keeps the model from
    // inventing an operation.
    if (!listed.contains(id)) {
      return std::unexpected(fmt::format("named {}, which no listing in this conversation returned",
                                         actions::escape_quoted(id)));
    }
    const Json* arguments = member(step, "arguments");
    if (arguments == nullptr || !arguments->is_object()) {
      return std::unexpected(
          fmt::format("step {} supplied no argument object", actions::escape_quoted(id)));
    }
    // Size is measured on the serialised JSON, not on the parsed object.
    if (const auto bytes = json::dump(*arguments).size(); bytes > kMaxStepArgumentBytes) {
      return std::unexpected(fmt::format("step {} supplied {} bytes of arguments, more than the {} "
                                         "one step may carry",
                                         actions::escape_quoted(id), bytes, kMaxStepArgumentBytes));
    }
    // Every step is checked, but a plan over the limit is refused anyway: keep no copies.
    if (plan.steps.size() < step_limit) plan.steps.push_back(PlanStep{id, *arguments});
  }
  // Checked after the loop, which does nothing for an empty array.
  if (steps->empty()) return std::unexpected("the plan named nothing to do");
  // With a limit of 3 and 5 steps, all five are checked, only three are copied, and the plan is
  // refused as "named 5 operations, more than the 3".
  if (steps->size() > step_limit) {
    return std::unexpected(fmt::format(
        "named {} operations, more than the {} one instruction may be read as asking for",
        steps->size(), step_limit));
  }

  if (const Json* why = member(input, "why");
      why != nullptr && why->is_string() &&
      text::is_valid_utf8(why->get_ref<const std::string&>())) {
    // why is cut to kWhyChars characters without trimming; anything that is not a valid UTF-8
    // string leaves plan.why unset.
    plan.why = cut(why->get_ref<const std::string&>(), kWhyChars);
  }
  if (const Json* then = member(input, "then"); then != nullptr && then->is_string()) {
    const auto& value = then->get_ref<const std::string&>();
    if (text::is_valid_utf8(value)) {
      const std::string_view t = text::trim(value);
      // A blank then leaves plan.then unset, the same as null: the named steps do everything
      // asked.
      if (!t.empty()) plan.then = cut(t, kThenChars);
    }
  }
  return plan;
}

}  // namespace pelm::agent
