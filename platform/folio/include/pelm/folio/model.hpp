// The folio rich-text document model kept inside a CRDT document.
//
// Layout (docs/folio-schema.md has the full description and the reasons):
//   root["folio"]: map
//     "version": 1
//     "body", "header", "footer": region maps {"order": list of block ids,
//                                               "blocks": map id -> block}
//     block: map {"kind": string, "text": text, "attrs": map, "deleted": bool}
//     "styles": map name -> map of properties (+ "deleted")
//     "changes": map id -> {"type", "author", "date", "region", "block", "status"}
//     "comments": map id -> {"author", "date", "block", "content": region map, "deleted"}
//     "replies": map id -> {"comment", "author", "date", "text"}
//     "notes": map id -> {"kind", "block", "text": text}
//     "bookmarks": map name -> {"block"}
//     "meta": map key -> string;  "blobs": map hash -> bytes;  "runs": list of run maps
// Ranges that must follow edits are marks on a block's text: "comment:<id>",
// "change:<id>", "bookmark:<name>" (true while live), besides the formatting marks.
//
// Every operation returns a Result; an error leaves the pending operations of the edit
// in the document's open transaction, which the caller rolls back instead of committing.
// Offsets and lengths are in characters (Unicode scalar values).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pelm/base/error.hpp"
#include "pelm/crdt/document.hpp"
#include "pelm/folio/blobstore.hpp"
#include "pelm/folio/types.hpp"

namespace pelm::folio {

// The objects of one folio schema in one document.
struct Handle {
  crdt::ObjId folio, body, header, footer, styles, changes, comments, replies, notes, bookmarks,
      meta, blobs, runs;
};

// A block as a snapshot shows it. Marks: formatting marks by their own names; anchors of
// live comments, tracked changes and bookmarks as "comment", "change" and "bookmark" with
// the id (or bookmark name) as value.
struct Block : BlockContent {
  std::string id;
};

struct Reply {
  std::string id, author, date, text;
};

struct Comment {
  std::string id, author, date;
  std::string block;                  // the anchored body block; empty when unanchored
  std::optional<std::uint64_t> start, end;  // the anchor, when its text still exists
  std::vector<Block> blocks;          // the comment's own text
  std::vector<Reply> replies;         // by id
  std::string text() const;           // the blocks' texts joined with spaces
};

struct TrackedChange {
  std::string id;
  std::string type;  // "insertion" or "deletion"
  std::string author, date;
  std::string block;
  std::optional<std::uint64_t> start, end;
};

struct Note {
  std::string id, kind, block, text;
};

struct Bookmark {
  std::string name, block;
};

struct Style {
  std::string name;
  Attrs props;
};

// A snapshot of the whole document: the body in order and every record, live ones only.
// Records are listed by id (styles by name).
struct Snapshot {
  std::vector<Block> blocks;
  std::vector<Style> styles;
  std::vector<TrackedChange> changes;
  std::vector<Comment> comments;
  std::vector<Note> notes;
  std::vector<Bookmark> bookmarks;
  std::vector<std::pair<std::string, std::string>> meta;
  std::vector<std::string> tombstoned_blocks;  // removed body blocks, kept with their text
  const Block* find(std::string_view id) const;
};

// A range of one block's text.
struct Range {
  std::string block;
  std::uint64_t start = 0, end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

// Mints block, comment, change, reply, note and table ids:
// "<12 hex digits of the actor's hash>-<base-36 counter>". The counter starts at the wall
// clock in microseconds, so a later session of one actor never repeats an earlier one's
// ids; seeded_id_gen also starts past every id of this actor found in the document.
class IdGen {
 public:
  // `actor_hex`: the replica's actor id in hexadecimal.
  explicit IdGen(std::string_view actor_hex);
  std::string mint();
  const std::string& prefix() const { return prefix_; }
  void advance_past(std::uint64_t counter);

 private:
  std::string prefix_;
  std::uint64_t next_;
};

namespace model {

inline constexpr std::string_view kSchemaKey = "folio";
inline constexpr std::int64_t kSchemaVersion = 1;

// The styles every document is created with; they cannot be deleted.
struct BuiltinStyle {
  std::string_view id, name;
  double size;
  bool bold, italic;
  double indent;
};
inline constexpr BuiltinStyle kBuiltinStyles[] = {
    {"body", "Body", 12, false, false, 0},         {"heading1", "Heading 1", 24, true, false, 0},
    {"heading2", "Heading 2", 18, true, false, 0}, {"heading3", "Heading 3", 14, true, false, 0},
    {"list", "List", 12, false, false, 24},        {"quote", "Quote", 12, false, true, 36},
};
bool is_builtin_style(std::string_view id);

// How a mark grows when text is typed at its edges: the character styles and "author"
// grow at their end (typing on continues the style), every other mark (links, comments,
// tracked changes) keeps its extent.
crdt::Expand mark_expansion(std::string_view name);

// Writes a new, empty folio schema under `root` (the genesis of a document): the three
// empty regions, the record maps and the built-in styles. Does not commit.
Result<Handle> create(crdt::Document& doc, const crdt::ObjId& root = crdt::kRoot);
// A new document holding only the genesis change, committed and stamped.
Result<crdt::Document> new_document(std::string actor);

// The schema handle, or an error (reported by callers after
// "the document has no folio schema: ").
Result<Handle> open(const crdt::Document& doc, const crdt::ObjId& root = crdt::kRoot);

Result<Snapshot> materialize(const crdt::Document& doc, const Handle& h);
// The blocks of one region object (body, header or footer) in order.
Result<std::vector<Block>> materialize_region(const crdt::Document& doc, const Handle& h,
                                              const crdt::ObjId& region);

// One live block of a region object: its kind, text and attributes, without marks; nullopt
// when the region's block map holds no such block or holds it as a tombstone. Reads that
// block only, not the region's order.
Result<std::optional<Block>> live_block_content(const crdt::Document& doc,
                                                const crdt::ObjId& region, std::string_view id);

// Body block ids in order.
Result<std::vector<std::string>> blocks_in_order(const crdt::Document& doc, const Handle& h);
Result<std::vector<std::string>> blocks_in_order_in(const crdt::Document& doc,
                                                    const crdt::ObjId& region);
// A body block's object (live or tombstoned).
Result<crdt::ObjId> block_obj(const crdt::Document& doc, const Handle& h, std::string_view id);
Result<crdt::ObjId> block_obj_in(const crdt::Document& doc, const crdt::ObjId& region,
                                 std::string_view id);
Result<std::string> block_text(const crdt::Document& doc, const Handle& h, std::string_view id);
// "body", "header" or "footer".
Result<crdt::ObjId> region_obj(const Handle& h, std::string_view region);

// Live styles by name; a tombstoned style is not listed.
Result<std::vector<std::string>> style_ids(const crdt::Document& doc, const Handle& h);
Result<bool> style_is_tombstoned(const crdt::Document& doc, const Handle& h,
                                 std::string_view style);
// Live tracked changes by id.
Result<std::vector<std::string>> change_ids(const crdt::Document& doc, const Handle& h);
// Where a live change's marked text is; an error when the change is unknown or its text
// is gone.
Result<Range> change_range(const crdt::Document& doc, const Handle& h, std::string_view id);
Result<Range> comment_range(const crdt::Document& doc, const Handle& h, std::string_view id);
// Live comments by id; a comment's replies by id.
Result<std::vector<std::string>> comment_ids(const crdt::Document& doc, const Handle& h);
Result<std::vector<std::string>> comment_reply_ids(const crdt::Document& doc, const Handle& h,
                                                   std::string_view comment);

// An IdGen for the document's current actor, started past every id of that actor in it.
Result<IdGen> seeded_id_gen(const crdt::Document& doc, const Handle& h);

}  // namespace model

// Edits of one folio document. Borrows the document and the id generator for its life;
// keeps its own copy of the handle.
class DocMut {
 public:
  DocMut(crdt::Document& doc, Handle h, IdGen& ids) : doc_(doc), h_(std::move(h)), ids_(ids) {}

  crdt::Document& doc() { return doc_; }
  const Handle& handle() const { return h_; }
  IdGen& ids() { return ids_; }
  // Where put_blob keeps its local copy; the user's default store when not set.
  void set_blob_store(const blobstore::Store* store) { store_ = store; }

  // A block's text object, for direct edits such as marks.
  Result<crdt::ObjId> text_obj(std::string_view block);
  Result<crdt::ObjId> region_text_obj(const crdt::ObjId& region, std::string_view block);

  // Text. Refused when the block is missing or tombstoned or the range is out of bounds.
  Result<void> splice_text(std::string_view block, std::uint64_t at, std::uint64_t del,
                           std::string_view ins);
  Result<void> splice_text_in(const crdt::ObjId& region, std::string_view block,
                              std::uint64_t at, std::uint64_t del, std::string_view ins);

  // A new empty block after `after` (at the start when none); returns its id.
  Result<std::string> insert_block(std::optional<std::string_view> after, std::string_view kind);
  Result<std::string> insert_block_in(const crdt::ObjId& region,
                                      std::optional<std::string_view> after,
                                      std::string_view kind);
  // A new body block after `after` (at the start when none) holding `content` whole: kind,
  // text, attributes and marks, written into the new objects without looking the block up
  // again. Refused as splice_text, set_attr and set_mark would refuse a part; returns its id.
  Result<std::string> insert_block_with(std::optional<std::string_view> after,
                                        const BlockContent& content);
  Result<void> set_kind(std::string_view block, std::string_view kind);
  Result<void> set_attr(std::string_view block, std::string_view key, const AttrValue& value);
  Result<void> set_attr_in(const crdt::ObjId& region, std::string_view block,
                           std::string_view key, const AttrValue& value);
  // Takes the block out of its region's order; its object and text stay as a tombstone.
  Result<void> tombstone_block_in(const crdt::ObjId& region, std::string_view block);

  // Marks. remove_mark of "comment", "change" or "bookmark" removes the anchors of
  // tombstoned records in the range (live anchors stay); other names are unmarked.
  Result<void> set_mark(std::string_view block, std::uint64_t start, std::uint64_t end,
                        std::string_view name, const MarkValue& value);
  Result<void> remove_mark(std::string_view block, std::uint64_t start, std::uint64_t end,
                           std::string_view name);
  Result<void> remove_mark_in(const crdt::ObjId& region, std::string_view block,
                              std::uint64_t start, std::uint64_t end, std::string_view name);

  // Styles and metadata.
  Result<void> set_style(std::string_view style, const Attrs& props);
  Result<void> tombstone_style(std::string_view style);
  Result<void> set_meta_str(std::string_view key, std::string_view value);

  // Comments.
  Result<std::string> insert_comment(std::string_view author, std::string_view date);
  Result<std::string> insert_comment_block(std::string_view comment, std::string_view kind);
  Result<void> splice_comment_text(std::string_view comment, std::string_view block,
                                   std::uint64_t at, std::uint64_t del, std::string_view ins);
  Result<void> add_comment_mark(std::string_view block, std::uint64_t start, std::uint64_t end,
                                std::string_view comment);
  Result<std::string> add_comment_reply(std::string_view comment, std::string_view author,
                                        std::string_view date, std::string_view text);
  Result<void> delete_comment_reply(std::string_view reply);
  Result<void> tombstone_comment(std::string_view comment);

  // Tracked changes: an insertion or deletion over [start, end) of a body block.
  //   accept insertion: the text stays;    reject insertion: the text is removed;
  //   accept deletion:  the text is removed; reject deletion: the text stays.
  // Either way the change's mark is cleared and its record marked "accepted"/"rejected".
  Result<std::string> insert_tracked_change(std::string_view type, std::string_view block,
                                            std::uint64_t start, std::uint64_t end,
                                            std::string_view author, std::string_view date);
  Result<void> accept_change(std::string_view change);
  Result<void> reject_change(std::string_view change);

  // Notes and bookmarks.
  Result<std::string> insert_note(std::string_view kind, std::string_view block,
                                  std::string_view text);
  Result<void> add_bookmark(std::string_view name, std::string_view block, std::uint64_t start,
                            std::uint64_t end);

  // A page-number field: the object replacement character U+FFFC at `at`, marked
  // "field" = "page-number".
  Result<void> insert_page_number_field(const crdt::ObjId& region, std::string_view block,
                                        std::uint64_t at);

  // Stores the bytes in the document's blob map and in the local store; returns the hash.
  Result<std::string> put_blob(std::span<const std::uint8_t> bytes);

 private:
  Result<void> resolve_change(std::string_view change, bool accept);
  // A new empty block in a region and its objects.
  struct NewBlock {
    std::string id;
    crdt::ObjId text, attrs;
  };
  Result<NewBlock> add_block(const crdt::ObjId& region, std::optional<std::string_view> after,
                             std::string_view kind);
  // Where the last block was inserted, so that consecutive inserts (an import) need no
  // search of the order list.
  struct LastInsert {
    crdt::ObjId order;
    std::string id;
    std::size_t index;
  };
  std::optional<LastInsert> last_insert_;
  crdt::Document& doc_;
  Handle h_;
  IdGen& ids_;
  const blobstore::Store* store_ = nullptr;
};

namespace history {

struct Version {
  crdt::ChangeHash hash;
  std::string actor;
  std::uint64_t seq = 0;
  std::int64_t time_ms = 0;
  std::optional<std::string> message;
  std::uint64_t start_op = 0;
  std::size_t op_count = 0;
};

// Commit the open transaction stamped with the wall clock; nullopt when nothing is pending.
std::optional<crdt::ChangeHash> commit_stamped(crdt::Document& doc);
std::optional<crdt::ChangeHash> commit_stamped_with_message(crdt::Document& doc,
                                                            std::optional<std::string> message);
// Every change, oldest first (causal order).
std::vector<Version> versions(const crdt::Document& doc);
// True for the change that created the folio schema.
bool is_schema_genesis(const crdt::Document& doc, const Version& version);

}  // namespace history

}  // namespace pelm::folio
