// Change hashes in both canonical encodings (docs/crdt-format.md, "Canonical encoding"), checked
// against a plain encoder written from the document: per character (hash version 1) and with
// every run of characters as one record (hash version 2). A change's hash must not depend on
// how its characters are split into ops (typed one by one, pasted, or both).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../src/engine.hpp"
#include "pelm/base/text.hpp"

namespace pelm::crdt::detail {
namespace {

// One op of a test change, with its characters spelled out: a text insert of `text` (one op per
// character, each after the one before; the first after `ref`), or another op.
struct LogicalOp {
  Action action = Action::Put;
  std::uint64_t obj = 0;
  std::uint64_t ref = 0;
  std::string text;  // a text insert: its characters
  std::string key;   // a map op
  Tag tag = Tag::Null;
  std::uint64_t payload = 0;
  std::vector<std::uint64_t> preds;
};

struct TestChange {
  const char* name;
  std::string message;
  std::vector<LogicalOp> ops;
  std::vector<ChangeHash> deps = {};  // sorted
};

constexpr std::uint32_t kAuthor = 0, kOther = 1, kThird = 2;
const std::vector<std::string> kActors = {"author", "other-actor", "a-third"};
std::uint64_t id(std::uint64_t counter, std::uint32_t actor) { return make_id(counter, actor); }
constexpr std::uint64_t kStart = 40;  // the change's first counter

LogicalOp insert(std::uint64_t obj, std::uint64_t ref, std::string text) {
  return {Action::Put, obj, ref, std::move(text), {}, Tag::Character, 0, {}};
}

// ---- the reference encoder ------------------------------------------------------------------

struct Unit {  // one op as the encoding sees it: a single character insert, or another op
  std::uint64_t id, obj, ref;
  const LogicalOp* op;
  char32_t cp = 0;
  std::string utf8;
};

void var(std::string& out, std::uint64_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7f) | 0x80));
  out.push_back(static_cast<char>(v));
}

std::vector<Unit> units_of(const TestChange& c) {
  std::vector<Unit> units;
  std::uint64_t ctr = kStart;
  for (const LogicalOp& op : c.ops) {
    if (op.text.empty()) {
      units.push_back({id(ctr++, kAuthor), op.obj, op.ref, &op});
      continue;
    }
    std::uint64_t ref = op.ref;
    for (const char* p = op.text.data(); p < op.text.data() + op.text.size();) {
      const char* from = p;
      const char32_t cp = text::next_scalar(p);
      units.push_back({id(ctr, kAuthor), op.obj, ref, &op, cp, std::string(from, p)});
      ref = id(ctr++, kAuthor);
    }
  }
  return units;
}

std::string canonical(const TestChange& c, std::uint8_t version) {
  const std::vector<Unit> units = units_of(c);
  auto is_char = [](const Unit& u) { return !u.op->text.empty(); };
  // The actors ops name. Version 1 walks the ids of the ops (a character right after the op
  // before it in the same object names nothing), skipping an actor equal to the one named
  // just before (at first the author): the author is listed when named after another actor.
  // Version 2 lists the actors other than the author.
  std::set<std::string> others;
  std::uint32_t last = kAuthor;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const Unit& u = units[i];
    if (i > 0 && is_char(u) && u.obj == units[i - 1].obj && u.ref == units[i - 1].id) continue;
    std::vector<std::uint64_t> named = {u.obj, u.ref};
    named.insert(named.end(), u.op->preds.begin(), u.op->preds.end());
    for (std::uint64_t x : named) {
      if (x == 0) continue;
      const std::uint32_t a = id_actor(x);
      if (version == kHashPerChar ? a == last : a == kAuthor) continue;
      last = a;
      others.insert(kActors[a]);
    }
  }
  const std::vector<std::string> other_list(others.begin(), others.end());
  auto put_id = [&](std::string& out, std::uint64_t x) {
    if (x == 0) return var(out, 0);
    const std::string& a = kActors[id_actor(x)];
    var(out, id_actor(x) == kAuthor ? 1
                                    : 2 + static_cast<std::uint64_t>(
                                              std::find(other_list.begin(), other_list.end(), a) -
                                              other_list.begin()));
    var(out, id_counter(x));
  };
  std::string out;
  var(out, kActors[kAuthor].size());
  out += kActors[kAuthor];
  out.resize((out.size() + 63) / 64 * 64, '\0');
  var(out, 3);              // seq
  var(out, kStart);         // start op
  var(out, 2 * 1'234'567);  // time, zigzag
  var(out, c.message.size() + 1);
  out += c.message;
  var(out, c.deps.size());
  for (const auto& d : c.deps) out.append(reinterpret_cast<const char*>(d.bytes.data()), 32);
  var(out, other_list.size());
  for (const auto& a : other_list) {
    var(out, a.size());
    out += a;
  }
  var(out, units.size());
  for (std::size_t i = 0; i < units.size();) {
    // The chain from units[i]: characters each right after the one before.
    std::size_t end = i + 1;
    while (is_char(units[i]) && end < units.size() && is_char(units[end]) &&
           units[end].obj == units[i].obj && units[end].ref == units[end - 1].id)
      ++end;
    if (version == kHashRuns && end - i >= 2) {
      out.push_back(7);
      put_id(out, units[i].obj);
      put_id(out, units[i].ref);
      var(out, end - i);
      std::string bytes;
      for (std::size_t k = i; k < end; ++k) bytes += units[k].utf8;
      var(out, bytes.size());
      out += bytes;
      i = end;
      continue;
    }
    const Unit& u = units[i++];
    const LogicalOp& op = *u.op;
    out.push_back(static_cast<char>(op.action));
    out.push_back(is_char(u) ? 1 : 0);
    out.push_back(static_cast<char>(op.tag));
    put_id(out, u.obj);
    var(out, op.key.empty() ? 0 : op.key.size() + 1);
    out += op.key;
    put_id(out, u.ref);
    var(out, op.preds.size());
    for (auto p : op.preds) put_id(out, p);
    if (is_char(u)) {
      var(out, u.cp);
    } else if (op.tag == Tag::Int) {
      var(out, op.payload << 1);  // small non-negative ints only
    }
  }
  return out;
}

// ---- the same change split into ops in different ways ------------------------------------------

// The ops of a change: every text insert as one character op each (`split` = 1), as runs of
// at most `split` characters (0: one run per insert), the first `lead` characters of each
// insert typed one by one before that.
struct Split {
  std::size_t split;
  std::size_t lead;
};

struct Built {
  std::vector<std::string> strings;
  std::vector<Op> ops;
  std::vector<std::uint64_t> preds;
};

Built build(const TestChange& c, Split how) {
  Built b;
  std::vector<std::string> keys;
  std::uint64_t ctr = kStart;
  for (const LogicalOp& lop : c.ops) {
    if (lop.text.empty()) {
      Op op;
      op.id = id(ctr++, kAuthor);
      op.action = lop.action;
      op.obj = lop.obj;
      op.ref = lop.ref;
      op.tag = lop.tag;
      op.payload = lop.payload;
      op.key = lop.key.empty() ? kNoKey : 0;
      op.pred_begin = static_cast<std::uint32_t>(b.preds.size());
      op.pred_count = static_cast<std::uint32_t>(lop.preds.size());
      b.preds.insert(b.preds.end(), lop.preds.begin(), lop.preds.end());
      b.ops.push_back(op);
      continue;
    }
    std::vector<std::string> chars;
    for (const char* p = lop.text.data(); p < lop.text.data() + lop.text.size();) {
      const char* from = p;
      text::next_scalar(p);
      chars.emplace_back(from, p);
    }
    std::uint64_t ref = lop.ref;
    for (std::size_t k = 0; k < chars.size();) {
      const std::size_t limit = k < how.lead ? 1 : how.split == 0 ? chars.size() : how.split;
      const std::size_t n = std::min(limit, chars.size() - k);
      Op op;
      op.id = id(ctr, kAuthor);
      op.action = Action::Put;
      op.insert = true;
      op.obj = lop.obj;
      op.ref = ref;
      op.pred_begin = static_cast<std::uint32_t>(b.preds.size());
      if (n == 1) {
        const char* p = chars[k].data();
        op.tag = Tag::Character;
        op.payload = text::next_scalar(p);
      } else {
        op.tag = Tag::Run;
        op.ref2 = n;
        std::string s;
        for (std::size_t j = k; j < k + n; ++j) s += chars[j];
        op.payload = b.strings.size();
        b.strings.push_back(std::move(s));
      }
      b.ops.push_back(op);
      ctr += n;
      k += n;
      ref = id(ctr - 1, kAuthor);
    }
  }
  return b;
}

ChangeHash hash_of(const TestChange& c, Split how, std::uint8_t version) {
  const Built b = build(c, how);
  std::vector<std::string> keys;
  for (const auto& op : c.ops)
    if (!op.key.empty()) keys = {op.key};
  ChangeHeader h;
  h.actor = kAuthor;
  h.seq = 3;
  h.start_op = kStart;
  h.time_ms = 1'234'567;
  h.message = c.message;
  h.hash_version = version;
  ByteBuffer scratch;
  return hash_change(Names{&kActors, &keys, StringTable{b.strings.data(), nullptr}}, h, c.deps,
                     b.ops, b.preds, scratch);
}

bool has_chain(const TestChange& c) {
  const auto units = units_of(c);
  for (std::size_t i = 1; i < units.size(); ++i)
    if (!units[i].op->text.empty() && !units[i - 1].op->text.empty() &&
        units[i].obj == units[i - 1].obj && units[i].ref == units[i - 1].id)
      return true;
  return false;
}

std::vector<TestChange> changes() {
  const std::uint64_t text = id(7, kOther), list = id(8, kThird);
  std::string long_ascii, long_mixed;
  for (int k = 0; k < 9000; ++k) long_ascii += static_cast<char>('a' + k * 7 % 26);
  for (int k = 0; k < 700; ++k) long_mixed += "h\u00e9 w\u00f6r \U0001d11e \u65e5";
  LogicalOp del{Action::Del, text, id(5, kOther), {}, {}, Tag::Null, 0, {id(5, kOther)}};
  LogicalOp put{Action::Put, 0, 0, {}, "k", Tag::Int, 9, {}};
  std::vector<TestChange> out = {
      {"a lone character", "", {insert(text, id(3, kOther), "x")}},
      {"a map put", "", {put}},
      {"two characters", "m", {insert(text, id(3, kOther), "xy")}},
      {"a word after the start of the text", "", {insert(text, 0, "h\u00e9llo \U0001d11e")}},
      {"a delete, then typing", "", {del, insert(text, id(4, kOther), "ab")}},
      // Version 1 lists the author among the others (named after another actor).
      {"a delete of the author's character in another's text",
       "",
       {{Action::Del, text, id(30, kAuthor), {}, {}, Tag::Null, 0, {id(30, kAuthor)}}}},
      {"two chains and a lone character",
       "",
       {insert(text, id(3, kOther), "abc"), insert(text, id(9, kThird), "de"),
        insert(text, id(2, kOther), "f")}},
      {"a chain broken by a map op",
       "",
       {insert(text, id(3, kOther), "ab"), put, insert(text, id(kStart + 1, kAuthor), "cd")}},
      {"characters into two texts",
       "",
       {insert(text, id(3, kOther), "ab"), insert(list, id(1, kThird), "cd")}},
  };
  // One op naming its author's ops only, on the change before it (or on two): typing, a
  // delete, a map put, in the author's own objects.
  const std::uint64_t own_text = id(2, kAuthor);
  const ChangeHash before = sha256("the change before"), other_before = sha256("another");
  const std::vector<ChangeHash> two = before < other_before
                                          ? std::vector<ChangeHash>{before, other_before}
                                          : std::vector<ChangeHash>{other_before, before};
  const LogicalOp own_del{Action::Del, own_text, id(30, kAuthor), {}, {}, Tag::Null, 0,
                          {id(30, kAuthor)}};
  const std::vector<TestChange> own = {
      {"a character typed into the author's text", "", {insert(own_text, id(39, kAuthor), "x")},
       {before}},
      {"a character typed at the start of the author's text", "m",
       {insert(own_text, 0, "\u20ac")}, {before}},
      {"a delete of the author's character", "", {own_del}, {before}},
      {"a map put on two changes", "", {put}, two},
  };
  out.insert(out.end(), own.begin(), own.end());
  // Long runs, hashed where they lie: every remainder of 64 where the run's bytes start.
  for (std::size_t m = 0; m < 64; m += 9)
    out.push_back({"a long run",
                   std::string(m, 'm'),
                   {insert(text, id(3, kOther), long_ascii), insert(text, 0, long_mixed)}});
  return out;
}

// Within each version every split of a change hashes as the reference encoding of the change;
// a change with a chain of characters hashes differently in the two versions.
TEST(CrdtChangeHash, EverySplitHashesAsTheReferenceEncodingInBothVersions) {
  const std::vector<Split> splits = {{1, 0}, {0, 0}, {2, 0}, {3, 1}, {0, 2}, {4096, 5}};
  for (const TestChange& c : changes()) {
    SCOPED_TRACE(std::string(c.name) + ", message of " + std::to_string(c.message.size()));
    for (std::uint8_t version : {kHashPerChar, kHashRuns}) {
      SCOPED_TRACE("hash version " + std::to_string(version));
      const ChangeHash want = sha256(canonical(c, version));
      for (const Split& how : splits)
        EXPECT_EQ(hash_of(c, how, version), want) << "split " << how.split << "/" << how.lead;
    }
    if (has_chain(c)) EXPECT_NE(hash_of(c, {1, 0}, kHashPerChar), hash_of(c, {1, 0}, kHashRuns));
  }
}

// No two different changes share a hash, in the same version or across them (only a change
// without a chain of characters has one hash for both).
TEST(CrdtChangeHash, DifferentChangesNeverShareAHash) {
  std::map<ChangeHash, std::string> seen;
  for (const TestChange& c : changes()) {
    for (std::uint8_t version : {kHashPerChar, kHashRuns}) {
      const ChangeHash h = hash_of(c, {0, 0}, version);
      const std::string what = std::string(c.name) + "/" + std::to_string(c.message.size());
      auto [it, fresh] = seen.emplace(h, what);
      if (!fresh) EXPECT_EQ(it->second, what) << "version " << int{version};
    }
  }
}

}  // namespace
}  // namespace pelm::crdt::detail
