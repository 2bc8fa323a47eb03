// Properties over generated records and arguments: what is written reads back equal, and
// no JSON value, however shaped, makes reading or binding throw.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/gtest.h>

#include "pelm/actions/context.hpp"
#include "pelm/actions/params.hpp"

namespace pelm::actions {
namespace {

// Text with the characters that break naive writers: quotes, escapes, controls, non-ASCII.
rc::Gen<std::string> gen_string() {
  // Each string is the concatenation of a generated list of fragments, so an empty list gives the
  // empty string and a multi-byte fragment is never split.
  return rc::gen::map(
      rc::gen::container<std::vector<std::string>>(rc::gen::element<std::string>(
          "a", "Z", " ", "\"", "\\", "\n", "\x01", "\xC3\xA9", "\xF0\x9F\x98\x80", "{")),
      [](const std::vector<std::string>& pieces) {
        std::string out;
        for (const auto& p : pieces) out += p;
        return out;
      });
}

// Any JSON value, a few levels deep, whose object keys are often the record's own names.
rc::Gen<Json> gen_json(int depth) {
  // Non-finite doubles become 0.5 because JSON has no form for NaN or infinity.
  auto scalar =
      rc::gen::oneOf(rc::gen::just(Json(nullptr)),
                     rc::gen::map(rc::gen::arbitrary<bool>(), [](bool b) { return Json(b); }),
                     rc::gen::map(rc::gen::arbitrary<int>(), [](int i) { return Json(i); }),
                     rc::gen::map(rc::gen::arbitrary<double>(),
                                  [](double d) { return std::isfinite(d) ? Json(d) : Json(0.5); }),
                     rc::gen::map(gen_string(), [](const std::string& s) { return Json(s); }));
  // Depth zero ends the recursion, and each level below passes depth - 1, so gen_json(3) nests at
  // most three containers deep.
  if (depth == 0) return scalar;
  // Keys come from a small set, so repeats are common, and out[k] keeps only the last value given
  // for a repeated key.
  auto key =
      rc::gen::element<std::string>("action_label", "app", "resource", "purpose", "group", "facets",
                                    "id", "label", "kind", "key", "value", "other");
  auto array = rc::gen::map(rc::gen::container<std::vector<Json>>(gen_json(depth - 1)),
                            [](const std::vector<Json>& items) { return Json(items); });
  auto object = rc::gen::map(rc::gen::container<std::vector<std::pair<std::string, Json>>>(
                                 rc::gen::pair(key, gen_json(depth - 1))),
                             [](const std::vector<std::pair<std::string, Json>>& members) {
                               Json out = Json::object();
                               for (const auto& [k, v] : members) out[k] = v;
                               return out;
                             });
  // Listing object twice makes oneOf pick an object in about two draws out of four.
  return rc::gen::oneOf(scalar, array, object, object);
}

RC_GTEST_PROP(ActionContextProperty, WrittenRecordsReadBackEqual, ()) {
  ActionContext c;
  c.action_label = *gen_string();
  c.app = {*gen_string(), *gen_string()};
  c.resource = {*gen_string(), *gen_string(), *gen_string()};
  if (*rc::gen::arbitrary<bool>()) c.purpose = *gen_string();
  if (*rc::gen::arbitrary<bool>())
    c.group = ActionGroup{*gen_string(), *gen_string(), *gen_string()};
  // inRange is half-open here, so a context gets zero to three facets.
  const int facets = *rc::gen::inRange(0, 4);
  for (int i = 0; i < facets; ++i) c = c.with_facet(*gen_string(), *gen_string());
  // The round trip passes through text, so the writer's escaping and the parser are both
  // exercised, not just the Json tree.
  auto back = ActionContext::from_json_text(json::dump(c.to_json()));
  RC_ASSERT(back.has_value());
  RC_ASSERT(*back == c);
}

RC_GTEST_PROP(ActionContextProperty, AnyJsonIsReadOrRefusedAndAcceptedOnesRoundTrip, ()) {
  // resize(6) keeps the size parameter small, which keeps arrays, objects and strings short.
  const Json value = *rc::gen::resize(6, gen_json(3));
  auto read = ActionContext::from_json(value);
  // A refused value passes: the property only asks that reading returns instead of throwing, and
  // that accepted values read back equal.
  if (!read) return;
  auto again = ActionContext::from_json(read->to_json());
  RC_ASSERT(again.has_value());
  RC_ASSERT(*again == *read);
}

RC_GTEST_PROP(BindingProperty, AnyJsonBindsOrGivesANamedError, ()) {
  // The parameters are built once and shared by every run, mixing a text value, an integer, a
  // schema-limited array and a required boolean.
  static const std::vector<ActionParam> params = {
      ActionParam::text("value", "v"),
      ActionParam("id", "i", ValueKind::Integer, false),
      ActionParam::array("key", "k")
          .with_schema({{"type", "array"},
                        {"maxItems", 3},
                        {"uniqueItems", true},
                        {"items", {{"type", "string"}, {"pattern", "^[[:alpha:]]*$"}}}}),
      ActionParam::boolean("label", "l").required(),
  };
  const Json value = *rc::gen::resize(6, gen_json(3));
  auto bound = ActionArgs::bind_json(params, value);
  if (bound) {
    // A successful bind must hold a boolean for the required "label".
    RC_ASSERT(bound->boolean("label").has_value());
    return;
  }
  RC_ASSERT(!bound.error().display_text().empty());
  // NotAnObject names no parameter, so only the other error kinds must quote a backquoted
  // parameter name in their text.
  if (bound.error().kind != ArgError::Kind::NotAnObject) {
    RC_ASSERT(bound.error().display_text().find("`" + bound.error().param) != std::string::npos);
  }
}

}  // namespace
}  // namespace pelm::actions
