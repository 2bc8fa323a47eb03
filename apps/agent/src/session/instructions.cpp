// Document mode's instruction watching: recognising a paragraph addressed to the agent,
// letting it settle, having it planned, carrying out the plan step by step in the document,
// and leaving the answer there (the paragraph removed, or rewritten into a reply).
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "pelm/base/log.hpp"
#include "pelm/base/text.hpp"
#include "pelm/folio/model.hpp"
#include "pelm/agent/session/document_session.hpp"

namespace pelm::agent {
namespace {

constexpr std::string_view kTarget = "pelm_agent::session";

namespace wp = word_processor;

const folio::Block* find_block(const std::vector<folio::Block>& blocks, std::string_view id) {
  for (const auto& b : blocks) {
    if (b.id == id) return &b;
  }
  return nullptr;
}

// Whether an operation id names an application's open operation.
bool is_open_operation(std::string_view operation) {
  if (operation.starts_with("broker:")) {
    auto colon = operation.find(':', 7);
    if (colon == std::string_view::npos) return false;
    operation.remove_prefix(colon + 1);
  }
  const auto hash = operation.rfind('#');
  if (hash == std::string_view::npos || operation.substr(hash + 1) != "open") return false;
  const auto resource = operation.substr(0, hash);
  if (resource.starts_with("app.")) return resource.size() > 4;
  if (resource.ends_with(".app")) {
    const auto name = resource.substr(0, resource.size() - 4);
    return !name.empty() && name.find('.') == std::string_view::npos;
  }
  return false;
}

// The element ids of a body paragraph's characters, in order.
Result<std::vector<crdt::ElemId>> paragraph_characters(const crdt::Document& doc,
                                                       const std::string& block) {
  PELM_ASSIGN(const auto h, folio::model::open(doc));
  PELM_ASSIGN(const auto text, doc.object_at(h.body, {std::string("blocks"), block,
                                                      std::string("text")}));
  return doc.element_ids(text);
}

}  // namespace

std::optional<Instruction> find_instruction(const std::vector<folio::Block>& blocks,
                                            std::string_view name) {
  const std::string prefix = text::to_lower(name) + ":";
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].kind != "paragraph") continue;
    const std::string_view trimmed = text::trim(blocks[i].text);
    // An ASCII character lowers by itself to one ASCII character, so a paragraph that starts
    // with one lowering to anything but the prefix's first character is not addressed to the
    // name; only the others need lower-casing (a non-ASCII character may lower to ASCII).
    if (trimmed.empty()) continue;
    if (const auto first = static_cast<unsigned char>(trimmed.front());
        first < 0x80 && static_cast<char>(std::tolower(first)) != prefix.front()) {
      continue;
    }
    const std::string lowered = text::to_lower(trimmed);
    if (!lowered.starts_with(prefix)) continue;
    // Lower-casing keeps every ":" and makes none, so the prefix's colons are the paragraph's
    // first ones: what follows the last of them is the instruction as written.
    std::size_t after_prefix = 0;
    for (std::size_t colons = std::ranges::count(prefix, ':'); colons > 0; --colons) {
      after_prefix = trimmed.find(':', after_prefix) + 1;
    }
    return Instruction{i, std::string(text::trim(std::string_view(lowered).substr(prefix.size()))),
                       std::string(text::trim(trimmed.substr(after_prefix)))};
  }
  return std::nullopt;
}

// Runs after every step in which the document changed, in every step while the instruction
// paragraph is settling, so a paragraph typed last is taken up once it has been unchanged for
// the settle time even when nothing else arrives, and once after start-up and after each run.
// The settle time counts from the paragraph's last change, whatever else changes in the
// document meanwhile.
Result<bool> DocumentSession::watch(bool changed) {
  if (!document_ || !document_reads_ || (!changed && !settling_ && !look_again_)) return false;
  look_again_ = false;
  PELM_ASSIGN(const auto shared_blocks, this->blocks());
  const auto& blocks = *shared_blocks;
  const auto found = find_instruction(blocks, settings_.name);
  if (!found) {
    settling_ = false;
    return false;
  }
  const auto& block = blocks[found->index];
  // A paragraph of the name and a colon alone is an instruction still being written: there
  // is nothing to carry out yet.
  if (handled_.contains(block.id) || found->text.empty()) {
    settling_ = false;
    return false;
  }
  if (settings_.settle.count() != 0) {
    const auto now = clock_.now();
    auto record = settle_.find(block.id);
    if (record == settle_.end() || record->second.text != block.text) {
      settle_[block.id] = SettleRecord{block.text, now};
      settling_ = true;
      return false;
    }
    if (now - record->second.since < settings_.settle) {
      settling_ = true;
      return false;
    }
  }
  settle_.erase(block.id);
  handled_.insert(block.id);
  settling_ = false;
  if (auto characters = paragraph_characters(document_->doc, block.id)) {
    run_characters_ = std::move(*characters);
    std::sort(run_characters_.begin(), run_characters_.end());
    run_block_ = block.id;
  }
  auto carried_out = carry_out(block.id, *found, blocks);
  run_block_.clear();
  run_characters_.clear();
  PELM_TRY(std::move(carried_out));
  look_again_ = true;
  return true;
}

actions::ActionContext DocumentSession::run_context() const {
  actions::ActionContext context;
  context.action_label = "Agent task";
  const std::string resource = settings_.record.value_or("active document");
  context.resource = actions::ActionResource{resource, "document", resource};
  context.app = actions::ActionApp{settings_.app, "Agent"};
  if (pending_run_) {
    if (!pending_run_->instruction.empty()) context.purpose = pending_run_->instruction;
    context.group =
        actions::ActionGroup{pending_run_->run_id, pending_run_->instruction, "agent-run"};
    if (pending_run_->assigner) {
      context.facets.push_back(actions::ActionFacet{"assigned-by", *pending_run_->assigner});
    }
  }
  return context;
}

Result<void> DocumentSession::carry_out(const std::string& block, const Instruction& found,
                                        const std::vector<folio::Block>& blocks) {
  const std::string& instruction = found.text;
  catalogue_context_ = actions::CatalogueContext{};
  catalogue_context_.target_blocks = {block};
  catalogue_context_.caret_block = block;
  std::vector<const Replica*> peers;
  for (const auto& [app, peer] : peers_)
    if (peer.reads) peers.push_back(&peer.replica);
  InstructionDecision decision =
      planning_.planner(PlanningRequest{block, instruction, found.as_written, blocks, catalogue_,
                                        *document_, peers, catalogue_context_});
  decision_ = decision.note;
  log::info(kTarget, decision.note,
            {{"block", block},
             {"asked", instruction},
             {"steps", decision.steps.size()},
             {"offers", decision.offers},
             {"decided_by", decision.by_model ? "model" : "keywords"},
             {"live", decision.live}});
  pending_run_ = PendingRun{"agent-run:" + block, instruction, decision.note, assigner(), {}};
  return run_plan(block, decision.steps);
}

Result<void> DocumentSession::run_plan(const std::string& block,
                                       const std::vector<PlannedStep>& steps) {
  performed_keys_.clear();
  if (!document_) return fail("no document");
  set_context(*document_, run_context());

  bool passed_open = false;
  for (const auto& step : steps) {
    if (const auto* action = step.action()) {
      if (is_open_operation(action->operation)) passed_open = true;
      continue;
    }
    if (passed_open) continue;
    const auto& what = step.refused()->text;
    log::warn(kTarget, "refused a sequence whole; nothing was touched",
              {{"what", what}, {"steps", steps.size()}});
    PELM_TRY(write_reply(block, fmt::format("I can't \"{}\", so I haven't done any of it.", what)));
    return finish_run();
  }
  PELM_ASSIGN(const bool held, hold_for_confirmation(block, steps));
  if (held) return finish_run();

  std::optional<PreviousResult> previous;
  for (const auto& step : steps) {
    if (!holds_paragraph(block)) break;
    if (const auto* refusal = step.refused()) {
      PELM_TRY(write_reply(block, fmt::format("I can't \"{}\".", refusal->text)));
      return finish_run();
    }
    PELM_ASSIGN(auto result, perform_action_step(*step.action(), previous ? &*previous : nullptr));
    if (!result) {
      PELM_TRY(write_reply(block, result.error()));
      return finish_run();
    }
    previous = std::move(*result);
  }

  PELM_TRY(take_in_arrived_changes());
  if (holds_paragraph(block)) PELM_TRY(remove_instruction(block));
  return finish_run();
}

Result<InstructionSpan> DocumentSession::instruction_span(const std::string& block) const {
  if (!document_) return fail("no document yet");
  InstructionSpan span;
  // A paragraph whose characters cannot be read is taken whole, as the instruction.
  const auto characters = paragraph_characters(document_->doc, block);
  if (!characters) return span;
  for (std::size_t i = 0; i < characters->size(); ++i) {
    // Outside a run (no characters recorded for this paragraph) the whole text is the
    // instruction.
    const bool instruction =
        run_block_ != block ||
        std::binary_search(run_characters_.begin(), run_characters_.end(), (*characters)[i]);
    if (!instruction) {
      span.others = true;
    } else if (!span.ranges.empty() && span.ranges.back().second == i) {
      ++span.ranges.back().second;
    } else {
      span.ranges.emplace_back(i, i + 1);
    }
  }
  return span;
}

Result<void> DocumentSession::take_out(const std::string& block,
                                       std::span<const std::pair<std::size_t, std::size_t>> ranges) {
  // From the last range to the first, so that each range's offsets still hold when it goes.
  for (auto range = ranges.rbegin(); range != ranges.rend(); ++range) {
    PELM_TRY(perform_visibly(block, wp::action::SpliceText{wp::Region::Body, block, range->first,
                                                           range->second - range->first, ""}));
  }
  return {};
}

Result<void> DocumentSession::remove_instruction(const std::string& block) {
  PELM_ASSIGN(const auto span, instruction_span(block));
  if (!span.others) return perform_visibly(block, wp::action::RemoveBlocks{{block}});
  log::info(kTarget, "kept what was written into the instruction paragraph during the run",
            {{"block", block}});
  return take_out(block, span.ranges);
}

void DocumentSession::append_run_step(const std::optional<history::EntryId>& before,
                                      std::string label) {
  if (!pending_run_ || !document_) return;
  const auto after = latest_entry_id(document_->doc);
  if (!after || after == before) return;
  pending_run_->steps.push_back(
      history::RunStep{settings_.app, settings_.record.value_or(""), std::move(label), *after});
}

Result<void> DocumentSession::perform_visibly(const std::string& block,
                                              const wp::WordProcessorAction& action) {
  const auto invocation = actions::InvocationId::create().to_string();
  const collab::Presence::PathTarget target{{"wp_block", block}};
  auto status = [&](std::uint8_t state) {
    collab::ActionStatus s;
    s.invocation_id = invocation;
    s.state = state;
    s.resource_kind = "word-processor.document";
    s.resource_label = settings_.record.value_or("Open document");
    if (document_ && document_->context)
      s.action_context_json = document_->context->to_json().dump();
    return s;
  };
  auto send_presence = [&](decltype(collab::Presence::state) state) -> Result<void> {
    PELM_TRY_CTX(connection_.send(collab::Presence{target, std::move(state)}),
                 "show the agent's presence");
    return {};
  };

  PELM_TRY(send_presence(status(collab::state::kRunning)));
  std::uint64_t caret = 0;
  if (document_) {
    if (auto blocks = this->blocks()) {
      if (const auto* b = find_block(**blocks, block)) caret = text::char_count(b->text);
    }
  }
  PELM_TRY(send_presence(collab::Presence::Caret{caret}));
  if (!document_) return fail("no document yet");

  const auto entry_before = latest_entry_id(document_->doc);
  PELM_ASSIGN(auto bytes, apply_word_processor_action(*document_, action));
  const std::string summary = describe_action(action);
  if (bytes) {
    PELM_TRY_CTX(connection_.send(
                     collab::DocumentBytes{collab::MutationKind::Incremental, std::move(*bytes)}),
                 "send the agent's edit to the room");
    if (const auto* splice = std::get_if<wp::action::SpliceText>(&action);
        splice && !splice->ins.empty()) {
      const std::uint64_t end = splice->at + text::char_count(splice->ins);
      PELM_TRY(send_presence(collab::Presence::Selection{splice->at, end}));
      PELM_TRY(send_presence(collab::Presence::Caret{end}));
    }
    PELM_TRY(send_presence(status(collab::state::kCompleted)));
    log::info(kTarget, "applied " + summary, {{"block", block}});
    append_run_step(entry_before, summary);
  } else {
    auto s = status(collab::state::kNoChange);
    s.code = "no_change";
    s.text = "The operation made no change";
    PELM_TRY(send_presence(std::move(s)));
    log::warn(kTarget, summary + " changed nothing", {{"block", block}});
  }
  clock_.sleep_for(settings_.pace);
  return {};
}

bool DocumentSession::holds_paragraph(const std::string& block) const {
  const auto blocks = this->blocks();
  return blocks && find_block(**blocks, block) != nullptr;
}

Result<void> DocumentSession::write_reply(const std::string& block, std::string_view message) {
  if (!document_) return fail("no document yet");
  PELM_TRY(take_in_arrived_changes());
  const auto blocks = this->blocks();
  if (!blocks) {
    // A peer's change broke the document's schema meanwhile: there is no paragraph to edit.
    log::warn(kTarget, "the document does not read as a word-processor document, so the reply "
              "was not written",
              {{"block", block}, {"reply", message}});
    return {};
  }
  const auto* b = find_block(**blocks, block);
  if (!b) {
    // Someone removed the paragraph meanwhile: there is nothing left to write over.
    log::warn(kTarget, "the instruction paragraph is gone, so the reply was not written",
              {{"block", block}, {"reply", message}});
    return {};
  }
  std::string reply = fmt::format("{}: {}", settings_.name, message);
  PELM_ASSIGN(const auto span, instruction_span(block));
  if (!span.others) {
    return perform_visibly(block, wp::action::SpliceText{wp::Region::Body, block, 0,
                                                         text::char_count(b->text),
                                                         std::move(reply)});
  }
  log::info(kTarget, "kept what was written into the instruction paragraph during the run",
            {{"block", block}});
  if (span.ranges.empty()) {
    return perform_visibly(block,
                           wp::action::SpliceText{wp::Region::Body, block, 0, 0, std::move(reply)});
  }
  // The later ranges go first, so the first one's offsets still hold for the reply.
  PELM_TRY(take_out(block, std::span(span.ranges).subspan(1)));
  const auto [at, end] = span.ranges.front();
  return perform_visibly(
      block, wp::action::SpliceText{wp::Region::Body, block, at, end - at, std::move(reply)});
}

Result<void> DocumentSession::finish_run() {
  if (!document_) {
    pending_run_.reset();
    return {};
  }
  std::vector<Replica*> others;
  for (auto& [app, peer] : peers_) others.push_back(&peer.replica);
  auto bytes = agent::finish_run(pending_run_, *document_, others);
  if (bytes) {
    PELM_TRY_CTX(connection_.send(
                     collab::DocumentBytes{collab::MutationKind::Incremental, std::move(*bytes)}),
                 "send the run's history entry to the room");
  }
  return {};
}

// The hex actor id of the newest change to the document, the schema's genesis aside, that no
// agent of this name made (this process or another with the name): who asked for the run.
std::optional<std::string> DocumentSession::assigner() const {
  if (!document_) return std::nullopt;
  const auto versions = folio::history::versions(document_->doc);
  for (auto it = versions.rbegin(); it != versions.rend(); ++it) {
    if (folio::history::is_schema_genesis(document_->doc, *it)) continue;
    if (!made_by_agent(it->actor, identity_.name)) return crdt::to_hex(it->actor);
  }
  return std::nullopt;
}

}  // namespace pelm::agent
