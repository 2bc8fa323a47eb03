// Value types of the CRDT document store: object ids, change hashes, scalars, values,
// marks and the records that describe changes.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelm::crdt {

using Bytes = std::vector<std::uint8_t>;

enum class ObjType : std::uint8_t { Map, List, Text };

std::string_view to_string(ObjType type);

// The id of an object: the id of the operation that created it, (counter, actor bytes).
// The root map is the one object with counter 0 and no actor. Ids are stable across every
// replica of a document, so an id taken from one replica may be used on another.
class ObjId {
 public:
  ObjId() = default;  // the root map
  ObjId(std::uint64_t counter, std::string actor) : counter_(counter), actor_(std::move(actor)) {}

  static ObjId root() { return {}; }
  bool is_root() const { return counter_ == 0; }
  std::uint64_t counter() const { return counter_; }
  const std::string& actor() const { return actor_; }

  // "_root" or "<counter>@<actor hex>"; parse() accepts exactly that form.
  std::string to_string() const;
  static std::optional<ObjId> parse(std::string_view text);

  friend bool operator==(const ObjId&, const ObjId&) = default;
  friend auto operator<=>(const ObjId&, const ObjId&) = default;

 private:
  std::uint64_t counter_ = 0;
  std::string actor_;
};

inline const ObjId kRoot{};

// The id of one element of a list or a text (for a text, one character): the id of the
// operation that inserted it, (counter, actor bytes). Like an ObjId it is the same on every
// replica and never changes, so it finds an element again however the sequence was edited
// around it.
struct ElemId {
  std::uint64_t counter = 0;
  std::string actor;
  friend bool operator==(const ElemId&, const ElemId&) = default;
  friend auto operator<=>(const ElemId&, const ElemId&) = default;
};

// SHA-256 of a change's canonical encoding.
struct ChangeHash {
  std::array<std::uint8_t, 32> bytes{};

  std::string hex() const;
  static std::optional<ChangeHash> from_hex(std::string_view hex);

  friend bool operator==(const ChangeHash&, const ChangeHash&) = default;
  friend auto operator<=>(const ChangeHash&, const ChangeHash&) = default;
};

struct Null {
  friend bool operator==(Null, Null) { return true; }
};

// A counter value: concurrent increments add up.
struct Counter {
  std::int64_t value = 0;
  friend bool operator==(Counter, Counter) = default;
};

// A scalar stored at a map key, in a list element or as a mark's value.
using Scalar =
    std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string, Bytes, Counter>;

// What a read returns: a scalar, or an object (its type and id).
class Value {
 public:
  Value(Scalar scalar) : scalar_(std::move(scalar)) {}  // NOLINT(google-explicit-constructor)
  Value(ObjType type, ObjId id) : object_{{type, std::move(id)}} {}

  bool is_object() const { return object_.has_value(); }
  bool is_scalar() const { return !object_; }
  // REQUIRES: is_object() / is_scalar().
  ObjType object_type() const { return object_->first; }
  const ObjId& object_id() const { return object_->second; }
  const Scalar& scalar() const { return scalar_; }

  // Typed views; nullopt when the value holds something else.
  std::optional<std::string_view> as_string() const;
  std::optional<std::int64_t> as_int() const;  // int, or a uint that fits
  std::optional<std::uint64_t> as_uint() const;
  std::optional<double> as_f64() const;
  std::optional<bool> as_bool() const;
  std::optional<std::int64_t> as_counter() const;
  const Bytes* as_bytes() const;
  bool is_null() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Scalar scalar_;
  std::optional<std::pair<ObjType, ObjId>> object_;
};

// A key in a map or an index in a list: one step of a path.
using Prop = std::variant<std::string, std::size_t>;

// How a mark grows when text is inserted at its edges (the Peritext expand rule).
enum class Expand : std::uint8_t { None, Before, After, Both };

// A range of characters [start, end) carrying one mark with one value.
struct MarkSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string name;
  Scalar value;
  friend bool operator==(const MarkSpan&, const MarkSpan&) = default;
};

// A text with its marks, as text() and marks() give them.
struct MarkedText {
  std::string text;
  std::vector<MarkSpan> marks;
  friend bool operator==(const MarkedText&, const MarkedText&) = default;
};

// One committed change as the history shows it.
struct ChangeInfo {
  ChangeHash hash;
  std::string actor;  // actor bytes
  std::uint64_t seq = 0;
  std::uint64_t start_op = 0;
  std::int64_t time_ms = 0;
  std::optional<std::string> message;
  std::vector<ChangeHash> deps;
  std::size_t op_count = 0;
};

// Bounds on what load() accepts, checked as the file is read so that a file past one is
// refused with an error naming the bound before its memory is spent. The defaults hold any
// document people write; a caller that means to load bigger ones raises them.
struct LoadLimits {
  std::uint64_t max_bytes = std::uint64_t{1} << 30;  // the file's body, decompressed
  std::uint64_t max_ops = 50'000'000;                // operations in the history
  std::uint64_t max_objects = 1'000'000;             // maps, lists and texts ever created
  std::uint32_t max_depth = 200;                     // objects nested in objects below the root
};

// What an incremental load or merge did.
struct ApplyStats {
  std::size_t changes_applied = 0;  // changes now part of the document
  std::size_t ops_applied = 0;
  std::size_t changes_queued = 0;  // waiting for missing dependencies (total in the queue)
  std::size_t duplicates = 0;      // changes the document already had
};

std::string to_hex(std::string_view bytes);

}  // namespace pelm::crdt
