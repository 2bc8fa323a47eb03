// Small catalogues for the planning tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pelm/agent/catalogue.hpp"

namespace pelm::agent::testing {

// Each field defaults to the word-processor document resource, so a test sets only the action
// fields it needs; the action id, label and params start empty.
struct EntrySpec {
  std::string app = "word-processor";
  std::string resource_id = "word-processor.document";
  std::string resource_kind = "word_processor.document";
  std::string resource_label = "Document";
  std::string action_id = {};
  std::string action_label = {};
  std::vector<actions::ActionParam> params = {};
  std::optional<std::string> description = std::nullopt;
  std::optional<std::uint64_t> broker_number = std::nullopt;
};

// Takes the spec by value and moves each field out: app and broker number go onto the entry, the
// rest onto its descriptor, and descriptor fields the spec lacks keep their defaults.
inline CatalogueEntry entry(EntrySpec s) {
  CatalogueEntry e;
  e.app = std::move(s.app);
  e.broker_number = s.broker_number;
  auto& d = e.descriptor;
  d.resource_id = std::move(s.resource_id);
  d.resource_kind = std::move(s.resource_kind);
  d.resource_label = std::move(s.resource_label);
  d.action_id = std::move(s.action_id);
  d.action_label = std::move(s.action_label);
  d.params = std::move(s.params);
  d.description = std::move(s.description);
  return e;
}

// An entry whose one input is bound from produced content.
inline CatalogueEntry consuming(CatalogueEntry e) {
  // Replaces any params already set with the one required text input, so this is the entry's only
  // parameter.
  e.descriptor.params = {actions::ActionParam(std::string(actions::kTextInputParam),
                                              "Content produced before", actions::ValueKind::Text,
                                              true)};
  e.descriptor.input_kind = "text";
  e.descriptor.input_from_content = true;
  return e;
}

// Overrides only the contract's confirmation; everything else in the entry passes through
// unchanged.
inline CatalogueEntry with_confirmation(CatalogueEntry e, actions::Confirmation c) {
  e.descriptor.contract.confirmation = std::move(c);
  return e;
}

}  // namespace pelm::agent::testing
