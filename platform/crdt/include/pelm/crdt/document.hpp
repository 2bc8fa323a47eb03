// pelm::crdt::Document — an op-based JSON CRDT with history.
//
// A document is a tree of objects under the root map: maps (multi-value registers per key),
// lists and text (replicated growable arrays; text elements are Unicode scalar values),
// with Peritext marks on text and counters. Every edit is an operation with an id
// (counter, actor); edits collect in an implicit open transaction which commit() seals into
// one change (actor, seq, start op, time, message, deps = the heads it saw), identified by
// the SHA-256 of its canonical encoding.
//
// Convergence: the same set of changes, in any order of arrival, gives the same state and
// byte-identical save(). Changes whose dependencies are missing wait in a queue.
//
// Errors: every call that takes an object id, key, index or bytes returns a Result; bad
// input never aborts and a failing load/merge leaves the document exactly as it was.
//
// Positions and lengths of text are in characters (Unicode scalar values).
// Not thread-safe: one thread uses a document at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelm/base/error.hpp"
#include "pelm/base/json.hpp"
#include "pelm/crdt/types.hpp"

namespace pelm::crdt {

class Transaction;
class Document;
namespace detail {
struct Entry;
}  // namespace detail

// A value read in place, as for_each_entry_view() and for_each_value_view() hand it out: a string
// is a view of the document's own storage and nothing is copied until value() is asked for. Valid
// only during the call that hands it out.
class ValueView {
 public:
  bool is_object() const;
  // REQUIRES: is_object().
  ObjType object_type() const;
  // The text of a string scalar; nullopt for any other value.
  std::optional<std::string_view> as_string() const;
  // A boolean scalar; nullopt for any other value.
  std::optional<bool> as_bool() const;
  // The value itself, as get_all() gives it.
  Value value() const;

 private:
  friend class Document;
  ValueView(const Document& doc, const detail::Entry& entry) : doc_(&doc), entry_(&entry) {}
  const Document* doc_;
  const detail::Entry* entry_;
};

class Document {
 public:
  // A new empty document with a random 16-byte actor id.
  Document();
  // A new empty document with the given actor id (any non-empty bytes).
  explicit Document(std::string actor);
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // A copy of the whole document (history, state, queue) with a new random actor.
  // Pending operations are not copied (commit first).
  Document fork() const;
  // The same, keeping this document's actor.
  Document clone() const;

  const std::string& actor() const;
  // Changes the actor of later edits; pending operations are committed first.
  void set_actor(std::string actor);

  // ---- Editing (into the open transaction) ----------------------------------------------
  // Maps.
  Result<void> put(const ObjId& map, std::string_view key, Scalar value);
  Result<ObjId> put_object(const ObjId& map, std::string_view key, ObjType type);
  Result<void> remove(const ObjId& map, std::string_view key);
  Result<void> increment(const ObjId& map, std::string_view key, std::int64_t by);
  // Lists: put overwrites element `index`; insert puts a new element before `index`
  // (index == length appends).
  Result<void> put(const ObjId& list, std::size_t index, Scalar value);
  Result<ObjId> put_object(const ObjId& list, std::size_t index, ObjType type);
  Result<void> insert(const ObjId& list, std::size_t index, Scalar value);
  Result<ObjId> insert_object(const ObjId& list, std::size_t index, ObjType type);
  Result<void> remove(const ObjId& list, std::size_t index);
  Result<void> increment(const ObjId& list, std::size_t index, std::int64_t by);
  // Text: deletes `deleted` characters at `pos`, then inserts `inserted` (valid UTF-8) there.
  Result<void> splice_text(const ObjId& text, std::size_t pos, std::size_t deleted,
                           std::string_view inserted);
  // Marks the characters [start, end) of a text with name = value (Null unmarks). `expand`
  // says whether text typed right before `start` / right after `end` joins the mark.
  Result<void> mark(const ObjId& text, std::size_t start, std::size_t end, std::string_view name,
                    Scalar value, Expand expand = Expand::None);
  Result<void> unmark(const ObjId& text, std::size_t start, std::size_t end, std::string_view name,
                      Expand expand = Expand::None);

  // ---- Transactions ---------------------------------------------------------------------
  // Operations made since the last commit or rollback.
  std::size_t pending_ops() const;
  // Seals the pending operations into one change; nullopt (and nothing recorded) when there
  // are none. `time_ms` is the wall-clock stamp in milliseconds since the Unix epoch.
  std::optional<ChangeHash> commit(std::optional<std::string> message = std::nullopt,
                                   std::int64_t time_ms = 0);
  // Drops the pending operations; the document is exactly as it was after the last commit.
  void rollback();
  // A scope that rolls back unless committed.
  [[nodiscard]] Transaction transaction();

  // What the open transaction did to texts, for callers that follow an edit without reading
  // the whole document. Each costs time in proportion to the pending operations (and for
  // committed_text, the text's length).
  // The texts whose characters the pending operations inserted or deleted, or that they
  // created; each once, in order of first change. Marks do not count.
  std::vector<ObjId> pending_texts() const;
  // A text as it stood at the last commit: the characters the pending operations inserted
  // left out, those they deleted put back. Empty for a text they created.
  Result<std::string> committed_text(const ObjId& text) const;

  // Where an object was created: the map and key it was put at, or the list it was inserted
  // into (no key). Later writes at that place do not change the answer; get_object() there
  // tells whether the object is still the one stored. nullopt for the root and unknown ids.
  struct Origin {
    ObjId parent;
    std::optional<std::string> key;
  };
  std::optional<Origin> origin(const ObjId& obj) const;

  // ---- Reading --------------------------------------------------------------------------
  std::optional<ObjType> object_type(const ObjId& obj) const;
  // The winning value (greatest op id) at a key/index; nullopt when absent.
  Result<std::optional<Value>> get(const ObjId& map, std::string_view key) const;
  Result<std::optional<Value>> get(const ObjId& list, std::size_t index) const;
  // Every concurrent value at a key/index, in op-id order (the winner last).
  Result<std::vector<Value>> get_all(const ObjId& map, std::string_view key) const;
  Result<std::vector<Value>> get_all(const ObjId& list, std::size_t index) const;
  // Keys of a map in byte order.
  Result<std::vector<std::string>> keys(const ObjId& map) const;
  // Number of keys, elements or characters.
  Result<std::size_t> length(const ObjId& obj) const;
  // The whole text as UTF-8; for a list, nothing (error).
  Result<std::string> text(const ObjId& text) const;
  // The ids of a list's or a text's visible elements, in order: element i of the result is
  // at index i (for a text, character i of text()). Time in proportion to the sequence.
  Result<std::vector<ElemId>> element_ids(const ObjId& seq) const;
  // The marked spans of a text, by position then name; adjacent characters with the same
  // name and value form one span.
  Result<std::vector<MarkSpan>> marks(const ObjId& text) const;
  // The object at a path of keys and indexes from `from`; an error names the failing step.
  Result<ObjId> object_at(const ObjId& from, std::initializer_list<Prop> path) const;
  Result<ObjId> object_at(const ObjId& from, std::span<const Prop> path) const;
  // The object stored at a key/index (nullopt when absent or a scalar).
  std::optional<ObjId> get_object(const ObjId& map, std::string_view key) const;
  std::optional<ObjId> get_object(const ObjId& list, std::size_t index) const;

  // Whole objects in one call, for readers that walk every entry: the same values as the
  // calls above, without a lookup per key or index.
  // A map's keys in byte order, each with its winning value.
  Result<std::vector<std::pair<std::string, Value>>> entries(const ObjId& map) const;
  // Every key of a map with all the concurrent values at it (op-id order, the winner last, as
  // get_all() gives them), in no particular order (replicas may differ): one pass, with no
  // lookup, no sorting and no copy of the keys. `visit` must not edit the document.
  Result<void> for_each_entry(
      const ObjId& map,
      const std::function<void(std::string_view key, std::span<const Value> values)>& visit) const;
  // The same walk with the values read in place: for readers that look at most values only
  // briefly (a flag, a short text), without a copy of each.
  Result<void> for_each_entry_view(
      const ObjId& map,
      const std::function<void(std::string_view key, std::span<const ValueView> values)>& visit)
      const;
  // Key numbers: the document numbers every map key it holds, one number per key text for
  // all its maps, and a key keeps its number while the document lives. Numbers are below
  // key_count(), so a reader that meets the same keys in several maps can check a key once
  // and keep what it learnt in an array indexed by number, instead of hashing the text again.
  using KeyNumber = std::uint32_t;
  // One more than the greatest key number given out so far.
  std::size_t key_count() const;
  // The number of a key text; nullopt when no map of the document was ever given that key.
  std::optional<KeyNumber> key_number(std::string_view key) const;
  // for_each_entry_view() with each key's number beside its text.
  Result<void> for_each_entry_view(
      const ObjId& map, const std::function<void(KeyNumber number, std::string_view key,
                                                 std::span<const ValueView> values)>& visit) const;
  // A list's winning values in order (a text's characters, one string each).
  Result<std::vector<Value>> values(const ObjId& list) const;
  // The same values read in place, one call each, in order. A list only; a text is refused.
  Result<void> for_each_value_view(const ObjId& list,
                                   const std::function<void(const ValueView& value)>& visit) const;
  // text() and marks() of one text, read in one pass.
  Result<MarkedText> text_with_marks(const ObjId& text) const;

  // JSON form of the document or one object: maps → objects (keys in byte order), lists →
  // arrays, text → strings, counters → numbers, bytes → {"bytes": hex}, f64 → numbers.
  Json to_json() const;
  Json to_json(const ObjId& obj) const;

  // ---- History and sync ------------------------------------------------------------------
  // Hashes of the changes nothing depends on yet, sorted.
  std::vector<ChangeHash> heads() const;
  // Every applied change in a causal order (dependencies first).
  std::vector<ChangeInfo> versions() const;
  std::optional<ChangeInfo> get_change_by_hash(const ChangeHash& hash) const;
  // The changes not reachable from `since` (all when empty), causal order.
  std::vector<ChangeInfo> get_changes(std::span<const ChangeHash> since) const;
  // The same changes encoded for load_incremental/apply_changes.
  Bytes encode_changes(std::span<const ChangeHash> since) const;
  // Hashes that the queued changes and `heads` depend on but this document does not have.
  std::vector<ChangeHash> get_missing_deps(std::span<const ChangeHash> heads = {}) const;
  // Number of changes waiting for missing dependencies.
  std::size_t queued_changes() const;

  // ---- Persistence -----------------------------------------------------------------------
  // The whole history, compact and compressed; pending operations are committed first.
  Bytes save();
  // A document from save() bytes, with a random actor (or the given one). A file past
  // `limits` is refused with an error that names the limit.
  [[nodiscard]] static Result<Document> load(std::span<const std::uint8_t> bytes);
  [[nodiscard]] static Result<Document> load(std::span<const std::uint8_t> bytes,
                                             std::string actor, const LoadLimits& limits = {});
  // The changes since the last save()/save_incremental(), and moves that save point.
  // Empty when there are none. Pending operations are committed first.
  Bytes save_incremental();
  // Applies the changes in `bytes` (from save, save_incremental or encode_changes). Changes
  // whose dependencies are missing are queued and applied when they arrive; known changes
  // are skipped. Pending operations are committed first. On error nothing changes.
  [[nodiscard]] Result<ApplyStats> load_incremental(std::span<const std::uint8_t> bytes);
  [[nodiscard]] Result<ApplyStats> apply_changes(std::span<const std::uint8_t> bytes);
  // Applies every change of `other` this document lacks. On error nothing changes.
  [[nodiscard]] Result<ApplyStats> merge(const Document& other);

  struct Impl;

 private:
  friend class ValueView;
  explicit Document(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Rolls the document's pending operations back on destruction unless commit() was called.
class Transaction {
 public:
  explicit Transaction(Document& doc) : doc_(&doc) {}
  Transaction(Transaction&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() {
    if (doc_) doc_->rollback();
  }
  Document& doc() { return *doc_; }
  [[nodiscard]] std::optional<ChangeHash> commit(std::optional<std::string> message = std::nullopt,
                                                 std::int64_t time_ms = 0) {
    return std::exchange(doc_, nullptr)->commit(std::move(message), time_ms);
  }

 private:
  Document* doc_;
};

}  // namespace pelm::crdt
