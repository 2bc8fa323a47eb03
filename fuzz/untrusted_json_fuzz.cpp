// Every JSON entry point that reads text from outside (models, broker leases, task action
// contexts, arguments): parse with the depth limit, read an action context, bind arguments
// to parameters with schemas, serialise back. Nothing may crash, hang or throw.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pelm/actions/context.hpp"
#include "pelm/actions/params.hpp"
#include "pelm/base/json.hpp"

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
  return 0;
}
