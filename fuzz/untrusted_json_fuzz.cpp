// Every JSON entry point that reads text from outside (models, broker leases, task action
// contexts, arguments): parse with the depth limit, read an action context, bind arguments
// to parameters with schemas, serialise back; read it as a model's plan and bind its steps
// (and the whole value as one step's arguments) against a small catalogue; plan the text by
// keywords. Nothing may crash, hang or throw, and a bound step names only a catalogue entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding.hpp"
#include "catalogue.hpp"
#include "keywords.hpp"
#include "pelm/actions/context.hpp"
#include "pelm/actions/params.hpp"
#include "pelm/base/json.hpp"
#include "tools.hpp"

namespace {

const std::vector<pelm::actions::ActionParam>& params() {
  using pelm::actions::ActionParam;
  static const std::vector<ActionParam> p = {
      ActionParam::text("title", "A title")
          .with_schema({{"type", "string"},
                        {"minLength", 1},
                        {"maxLength", 64},
                        {"pattern", "^[[:alnum:] ]+$"}}),
      ActionParam::number("count", "How many"),
      ActionParam::boolean("flag", "A flag"),
      ActionParam::array("ids", "Ids")
          .with_schema({{"type", "array"},
                        {"items", {{"type", "string"}}},
                        {"maxItems", 8},
                        {"uniqueItems", true}}),
  };
  return p;
}

const std::vector<pelm::agent::CatalogueEntry>& catalogue() {
  using pelm::actions::Confirmation;
  using pelm::agent::CatalogueEntry;
  static const std::vector<CatalogueEntry> c = [] {
    std::vector<CatalogueEntry> out;
    auto add = [&](std::string action, std::string label, Confirmation confirmation,
                   std::vector<pelm::actions::ActionParam> ps, bool from_content,
                   std::optional<std::uint64_t> broker) {
      CatalogueEntry e;
      e.app = "word-processor";
      e.broker_number = broker;
      e.descriptor.resource_id = "word-processor.document";
      e.descriptor.resource_kind = "word_processor.document";
      e.descriptor.resource_label = "Document";
      e.descriptor.action_id = std::move(action);
      e.descriptor.action_label = std::move(label);
      e.descriptor.contract.confirmation = std::move(confirmation);
      e.descriptor.params = std::move(ps);
      if (from_content) {
        e.descriptor.input_kind = "text";
        e.descriptor.input_from_content = true;
      }
      out.push_back(std::move(e));
    };
    add("edit", "Edit title", Confirmation::none(), params(), false, std::nullopt);
    add("clear", "Clear", Confirmation::confirm(), {}, false, std::nullopt);
    add("delete", "Delete", Confirmation::with_phrase("delete it"), {}, false, 7);
    add("paste", "Paste", Confirmation::none(), {}, true, 7);
    add("rename", "Rename title", Confirmation::none(),
        {pelm::actions::ActionParam::text("title", "New title").required()}, false, 7);
    return out;
  }();
  return c;
}

pelm::agent::ListedIds listed_ids() {
  auto ids = pelm::agent::fresh_listed_ids();
  for (const auto& e : catalogue()) ids.insert(pelm::agent::operation_id(e));
  ids.insert("word-processor.document#missing");
  return ids;
}

// A bound action step must name an entry of the catalogue; anything else is a fault.
void bind(std::string_view operation, const pelm::Json& arguments) {
  auto step = pelm::agent::bind_step(operation, "text", arguments, catalogue());
  if (!step) {
    (void)step.error().display_text();
    return;
  }
  auto marked = pelm::agent::mark_consumption(std::move(*step), catalogue());
  if (const auto* action = marked.action()) {
    if (pelm::agent::find_entry(catalogue(), action->operation) == nullptr) std::abort();
    (void)pelm::agent::bind_content(action->consumes_content, action->arguments, nullptr);
  }
  (void)pelm::agent::check_task_step(operation, arguments, catalogue());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)pelm::actions::ActionContext::from_json_text(text);
  (void)pelm::agent::plan_by_keywords(text, catalogue());
  auto parsed = pelm::json::parse(text);
  if (!parsed) return 0;
  (void)pelm::json::dump(*parsed);
  (void)pelm::json::read_tagged(*parsed);
  if (auto context = pelm::actions::ActionContext::from_json(*parsed)) {
    (void)context->change_message();
  }
  auto bound = pelm::actions::ActionArgs::bind_json(params(), *parsed);
  if (bound) {
    (void)bound->text("title");
    (void)bound->integer("count");
    (void)bound->array("ids");
  }
  static const auto listed = listed_ids();
  if (auto plan = pelm::agent::read_plan(*parsed, listed, 8)) {
    for (const auto& step : plan->steps) bind(step.operation, step.arguments);
  }
  for (const auto& e : catalogue()) bind(pelm::agent::operation_id(e), *parsed);
  return 0;
}
