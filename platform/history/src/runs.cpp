/*
 * Records an agent's runs into a folio document's runs list and reads them back, and derives the
 * 16-byte entry ids their steps carry. Both run functions open the folio schema first and fail
 * with the same message without it. Reading tolerates missing or mistyped fields by filling in
 * defaults. Recording leaves its change uncommitted for the caller to commit.
 */
#include "pelm/history/runs.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <cstring>

#include "pelm/folio/model.hpp"

namespace pelm::history {
namespace {

// Prefixed to the change hash before hashing, so the digest is never over the raw hash alone.
// Changing this text changes every id derived from then on, which the known-answer test pins.
constexpr std::string_view kEntryDomain = "pelm.history.entry.v1";

// A missing key, an absent value or a non-string value all read as an empty string, so one
// malformed field never stops the read.
std::string str_at(const crdt::Document& doc, const crdt::ObjId& map, std::string_view key) {
  auto v = doc.get(map, key);
  if (!v || !*v) return {};
  return std::string((*v)->as_string().value_or(""));
}

}  // namespace

EntryId entry_id_from_hash(const crdt::ChangeHash& hash) {
  // The label bytes then the 32 hash bytes, with no separator or terminator; sizeof input is the
  // label length plus 32.
  unsigned char input[kEntryDomain.size() + 32];
  std::memcpy(input, kEntryDomain.data(), kEntryDomain.size());
  std::memcpy(input + kEntryDomain.size(), hash.bytes.data(), 32);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EntryId id{};
  if (EVP_Digest(input, sizeof input, digest, &len, EVP_sha256(), nullptr) == 1 && len >= 16)
    std::memcpy(id.data(), digest, 16);
  return id;
}

namespace runs {

Result<void> record_run_with_details(crdt::Document& doc, std::string_view instruction,
                                     std::string_view actor_hex,
                                     std::optional<std::string_view> assigner,
                                     std::string_view request, std::string_view decision,
                                     const std::vector<RunStep>& steps) {
  auto h = folio::model::open(doc);
  if (!h) return std::unexpected(std::move(h).error().context("the document has no folio schema"));
  // Inserting at the current length appends, so runs stay in the order they were recorded.
  PELM_ASSIGN(std::size_t n, doc.length(h->runs));
  PELM_ASSIGN(crdt::ObjId run, doc.insert_object(h->runs, n, crdt::ObjType::Map));
  PELM_TRY(doc.put(run, "instruction", std::string(instruction)));
  PELM_TRY(doc.put(run, "actor", std::string(actor_hex)));
  if (assigner) PELM_TRY(doc.put(run, "assigner", std::string(*assigner)));
  PELM_TRY(doc.put(run, "request", std::string(request)));
  PELM_TRY(doc.put(run, "decision", std::string(decision)));
  std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  PELM_TRY(doc.put(run, "time_ms", now));
  PELM_ASSIGN(crdt::ObjId list, doc.put_object(run, "steps", crdt::ObjType::List));
  // Each step is inserted at its own index, keeping the vector's order in the stored list.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    PELM_ASSIGN(crdt::ObjId step, doc.insert_object(list, i, crdt::ObjType::Map));
    PELM_TRY(doc.put(step, "app", steps[i].app));
    PELM_TRY(doc.put(step, "record", steps[i].record));
    PELM_TRY(doc.put(step, "label", steps[i].label));
    PELM_TRY(doc.put(step, "entry_id",
                     crdt::Bytes(steps[i].entry_id.begin(), steps[i].entry_id.end())));
  }
  return {};
}

Result<std::vector<RunRecord>> read_runs(const crdt::Document& doc) {
  auto h = folio::model::open(doc);
  if (!h) return std::unexpected(std::move(h).error().context("the document has no folio schema"));
  PELM_ASSIGN(std::size_t n, doc.length(h->runs));
  std::vector<RunRecord> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto run = doc.get_object(h->runs, i);
    // A list element that is not an object is skipped rather than failing the whole read.
    if (!run) continue;
    RunRecord r;
    r.instruction = str_at(doc, *run, "instruction");
    r.actor = str_at(doc, *run, "actor");
    // Set only for a string value, so a run stored without an assigner reads back as nullopt.
    if (auto a = doc.get(*run, "assigner"); a && *a && (*a)->as_string())
      r.assigner = std::string(*(*a)->as_string());
    r.request = str_at(doc, *run, "request");
    r.decision = str_at(doc, *run, "decision");
    if (auto t = doc.get(*run, "time_ms"); t && *t) r.time_ms = (*t)->as_int().value_or(0);
    if (auto list = doc.get_object(*run, "steps")) {
      auto count = doc.length(*list);
      // A failed length read gives no steps instead of an error.
      for (std::size_t k = 0; count && k < *count; ++k) {
        auto step = doc.get_object(*list, k);
        if (!step) continue;
        RunStep s{str_at(doc, *step, "app"), str_at(doc, *step, "record"),
                  str_at(doc, *step, "label"), {}};
        // entry_id stays all zeros unless the stored value is bytes of exactly 16.
        if (auto e = doc.get(*step, "entry_id"); e && *e)
          if (const auto* bytes = (*e)->as_bytes(); bytes && bytes->size() == 16)
            std::copy(bytes->begin(), bytes->end(), s.entry_id.begin());
        r.steps.push_back(std::move(s));
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace runs
}  // namespace pelm::history
