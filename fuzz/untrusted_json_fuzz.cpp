// Every JSON entry point that reads text from outside (models, broker leases, task action
// contexts, arguments, actions from peers): parse with the depth limit, read an action
// context, bind arguments to parameters with schemas, serialise back; read chat actions,
// operations and work records, and apply a chat action that reads to a small chat document
// (then roll it back); read a photos action or operation and apply the action to a small
// library; read the value as a model's plan and bind its steps (and the whole value as one
// step's arguments) against a small catalogue. Nothing may crash, hang or throw, an applied
// action leaves a readable document, a refused photos action leaves nothing pending and a
// bound step names only a catalogue entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelm/agent/binding.hpp"
#include "pelm/agent/catalogue.hpp"
#include "pelm/agent/keywords.hpp"
#include "pelm/actions/context.hpp"
#include "pelm/actions/params.hpp"
#include "pelm/base/json.hpp"
#include "pelm/chat/actions.hpp"
#include "pelm/chat/doc.hpp"
#include "pelm/photos/actions.hpp"
#include "pelm/agent/tools.hpp"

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

// general (text, message m1 with a reply r1), lounge (voice, bob in the call), category c1.
pelm::crdt::Document& chat_document() {
  static pelm::crdt::Document doc = [] {
    using namespace pelm::chat;
    pelm::crdt::Document d("fuzz");
    (void)d.put(pelm::crdt::kRoot, "seeded", true);
    auto post = [](std::string id, std::optional<std::string> parent) {
      return action::SendMessage{.channel = "general",
                                 .id = std::move(id),
                                 .author = "alice",
                                 .ts = 1,
                                 .text = "hello world",
                                 .parent = std::move(parent),
                                 .attachment = {},
                                 .mentions = {},
                                 .reference = {}};
    };
    for (const ChatAction& a : std::vector<ChatAction>{
             action::CreateChannel{"w1", "", "general", "general", ChannelKind::Text},
             action::CreateChannel{"w1", "", "lounge", "lounge", ChannelKind::Voice},
             action::CreateCategory{"w1", "c1", "Projects"},
             action::CreateChannel{"w1", "c1", "design", "design", ChannelKind::Text},
             post("m1", std::nullopt), post("r1", "m1"), action::JoinCall{"lounge", "bob"}})
      (void)pelm::chat::apply(d, a);
    d.commit();
    return d;
  }();
  return doc;
}

// A library with two photographs, one album and the first photograph open.
const pelm::crdt::Document& photo_library() {
  using namespace pelm::photos;
  static const pelm::crdt::Document doc = [] {
    pelm::crdt::Document d("fuzz");
    PhotoLibrary library;
    for (const char* hash : {"0000000000000000000000000000000000000000000000000000000000000001",
                             "0000000000000000000000000000000000000000000000000000000000000002"}) {
      LibraryPhoto p = new_photo(OpenImage{"/p.jpg", "p.jpg", 10, 10, std::string(hash)});
      p.tags = {"sea"};
      p.people = {"Ann"};
      library.photos.push_back(std::move(p));
    }
    library.albums.push_back(Album{"photos.album:a", "A", {library.photos[0].id}});
    if (!save(d, PhotoLibrary{}, library) || !open_in_editor(d, library.photos[0].image)) abort();
    d.commit();
    return d;
  }();
  return doc;
}

void photos_action(const pelm::Json& value) {
  if (auto operation = pelm::photos::operation_from_json(value))
    (void)pelm::json::dump(pelm::photos::to_json(*operation));
  auto action = pelm::photos::action_from_json(value);
  if (!action) return;
  (void)pelm::json::dump(pelm::photos::to_json(*action));
  pelm::crdt::Document doc = photo_library().clone();
  if (!pelm::photos::apply(*action, doc) && doc.pending_ops() != 0) abort();
  doc.commit();
  (void)pelm::photos::read(doc);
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
  photos_action(*parsed);
  auto bound = pelm::actions::ActionArgs::bind_json(params(), *parsed);
  if (bound) {
    (void)bound->text("title");
    (void)bound->integer("count");
    (void)bound->array("ids");
  }
  (void)pelm::chat::operation_from_json(*parsed);
  (void)pelm::chat::from_json<pelm::chat::AgentWork>(*parsed);
  if (auto action = pelm::chat::action_from_json(*parsed)) {
    (void)pelm::json::dump(pelm::chat::to_json(*action));
    auto& doc = chat_document();
    if (pelm::chat::apply(doc, *action)) {
      (void)pelm::chat::channels(doc);
      (void)pelm::chat::messages(doc, "general");
    }
    doc.rollback();
  }
  static const auto listed = listed_ids();
  if (auto plan = pelm::agent::read_plan(*parsed, listed, 8)) {
    for (const auto& step : plan->steps) bind(step.operation, step.arguments);
  }
  for (const auto& e : catalogue()) bind(pelm::agent::operation_id(e), *parsed);
  return 0;
}
