// Every JSON entry point that reads text from outside (models, broker leases, task action
// contexts, arguments): parse with the depth limit, read an action context, bind arguments
// to parameters with schemas, serialise back; read chat actions, operations and work
// records, and apply a chat action that reads to a small chat document (then roll it back).
// Nothing may crash, hang or throw, and an applied action leaves a readable document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pelm/actions/context.hpp"
#include "pelm/actions/params.hpp"
#include "pelm/base/json.hpp"
#include "pelm/chat/actions.hpp"
#include "pelm/chat/doc.hpp"

namespace {

const std::vector<pelm::actions::ActionParam>& params() {
  using pelm::actions::ActionParam;
  static const std::vector<ActionParam> p = {
      ActionParam::text("title", "A title").with_schema(
          {{"type", "string"}, {"minLength", 1}, {"maxLength", 64}, {"pattern", "^[[:alnum:] ]+$"}}),
      ActionParam::number("count", "How many"),
      ActionParam::boolean("flag", "A flag"),
      ActionParam::array("ids", "Ids").with_schema(
          {{"type", "array"}, {"items", {{"type", "string"}}}, {"maxItems", 8}, {"uniqueItems", true}}),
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)pelm::actions::ActionContext::from_json_text(text);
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
  return 0;
}
