// Convergence under random concurrent edits and random delivery.
//
// 2 to 5 replicas make random edits of every kind (map puts that conflict, objects, list
// inserts/puts/removes, text splices with multi-byte characters, long pastes and wide deletes,
// typing that joins runs, marks and unmarks with every expand rule, counters), roll back edits
// now and then, commit at random, and exchange their incremental saves over a "network" that
// delivers any message to any replica at any time:
// duplicates, reordering and partitions all happen, and changes whose dependencies have not
// arrived wait in the queue.
// At every step a reload of the saved document equals the live one; at the end, after every
// message reached every replica, all replicas hold the same values, conflict sets, marks,
// heads and byte-identical saves.
//
// PELM_CRDT_PROP_RUNS overrides the number of cases (default 300).
#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <cstdlib>
#include <sstream>

#include "pelm/crdt/document.hpp"

namespace pelm::crdt {
namespace {

// Everything observable about a document: values with their conflicts, text, marks.
Json fingerprint(const Document& doc, const ObjId& obj, int depth = 0) {
  Json out;
  auto type = doc.object_type(obj);
  if (!type || depth > 20) return nullptr;
  auto value_json = [&](const Value& v) -> Json {
    if (v.is_object())
      return {{"obj", v.object_id().to_string()},
              {"v", fingerprint(doc, v.object_id(), depth + 1)}};
    if (auto c = v.as_counter()) return {{"counter", *c}};
    if (auto s = v.as_string()) return std::string(*s);
    if (auto i = v.as_int()) return *i;
    if (auto b = v.as_bool()) return *b;
    return nullptr;
  };
  if (*type == ObjType::Map) {
    out = Json::object();
    const auto keys = doc.keys(obj).value();
    for (const auto& k : keys) {
      Json all = Json::array();
      const auto values = doc.get_all(obj, k).value();
      for (const auto& v : values) all.push_back(value_json(v));
      out[k] = all;
    }
  } else if (*type == ObjType::List) {
    out = Json::array();
    for (std::size_t i = 0; i < *doc.length(obj); ++i) {
      Json all = Json::array();
      const auto values = doc.get_all(obj, i).value();
      for (const auto& v : values) all.push_back(value_json(v));
      out.push_back(all);
    }
  } else {
    Json marks = Json::array();
    const auto spans = doc.marks(obj).value();
    for (const auto& m : spans) {
      Json v = std::holds_alternative<std::string>(m.value)
                   ? Json(std::get<std::string>(m.value))
                   : Json(std::holds_alternative<bool>(m.value));
      marks.push_back({m.start, m.end, m.name, v});
    }
    out = {{"text", *doc.text(obj)}, {"marks", marks}};
  }
  return out;
}

// Every object reachable from the root (winners and conflicting values).
void collect(const Document& doc, const ObjId& obj, std::vector<std::pair<ObjId, ObjType>>& out) {
  auto type = doc.object_type(obj);
  out.emplace_back(obj, *type);
  auto visit = [&](const std::vector<Value>& all) {
    for (const auto& v : all)
      if (v.is_object()) collect(doc, v.object_id(), out);
  };
  if (*type == ObjType::Map) {
    const auto keys = doc.keys(obj).value();
    for (const auto& k : keys) visit(doc.get_all(obj, k).value());
  } else if (*type == ObjType::List) {
    for (std::size_t i = 0; i < *doc.length(obj); ++i) visit(doc.get_all(obj, i).value());
  }
}

// A text splice; the text then reads as a plain string edited the same way.
void splice_checked(Document& doc, const ObjId& obj, std::size_t at, std::size_t del,
                    std::string_view inserted) {
  std::string expected = *doc.text(obj);
  const auto byte_at = [&](std::size_t chars) {
    std::size_t b = 0;
    for (; chars > 0; --chars)
      for (++b; b < expected.size() && (expected[b] & 0xc0) == 0x80;) ++b;
    return b;
  };
  const std::size_t from = byte_at(at), to = byte_at(at + del);
  expected.replace(from, to - from, inserted);
  RC_ASSERT(doc.splice_text(obj, at, del, inserted).has_value());
  RC_ASSERT(*doc.text(obj) == expected);
}

void random_edit(Document& doc) {
  std::vector<std::pair<ObjId, ObjType>> objs;
  collect(doc, kRoot, objs);
  const auto& [obj, type] = objs[*rc::gen::inRange<std::size_t>(0, objs.size())];
  static const char* kKeys[] = {"a", "b", "c"};
  static const char* kWords[] = {"x", "hi", "é", "😀z", "abc"};
  const int kind = *rc::gen::inRange(0, 6);
  if (type == ObjType::Map) {
    std::string key = kKeys[*rc::gen::inRange(0, 3)];
    switch (kind) {
      case 0:
      case 1:
        RC_ASSERT(doc.put(obj, key, std::int64_t{*rc::gen::inRange(0, 100)}).has_value());
        break;
      case 2:
        RC_ASSERT(doc.put(obj, key, std::string(kWords[*rc::gen::inRange(0, 5)])).has_value());
        break;
      case 3: {
        auto t = static_cast<ObjType>(*rc::gen::inRange(0, 3));
        RC_ASSERT(doc.put_object(obj, key, t).has_value());
        break;
      }
      case 4:
        RC_ASSERT(doc.remove(obj, key).has_value());
        break;
      default: {
        auto v = *doc.get(obj, key);
        if (v && v->as_counter()) {
          RC_ASSERT(doc.increment(obj, key, *rc::gen::inRange(-5, 6)).has_value());
        } else {
          RC_ASSERT(doc.put(obj, key, Counter{*rc::gen::inRange(0, 10)}).has_value());
        }
      }
    }
    return;
  }
  std::size_t len = *doc.length(obj);
  if (type == ObjType::List) {
    if (len == 0 || kind < 2) {
      std::size_t at = *rc::gen::inRange<std::size_t>(0, len + 1);
      if (kind == 1) {
        RC_ASSERT(
            doc.insert_object(obj, at, static_cast<ObjType>(*rc::gen::inRange(0, 3))).has_value());
      } else {
        RC_ASSERT(doc.insert(obj, at, std::int64_t{*rc::gen::inRange(0, 100)}).has_value());
      }
      return;
    }
    std::size_t at = *rc::gen::inRange<std::size_t>(0, len);
    if (kind < 4) {
      RC_ASSERT(doc.put(obj, at, std::string(kWords[*rc::gen::inRange(0, 5)])).has_value());
    } else {
      RC_ASSERT(doc.remove(obj, at).has_value());
    }
    return;
  }
  if (*rc::gen::inRange(0, 5) == 0) {
    // A bulk edit: a long paste, a delete of a wide range, or both, anywhere, so inside and
    // across long pastes of this and other replicas, concurrent ones included.
    std::size_t at = *rc::gen::inRange<std::size_t>(0, len + 1);
    std::size_t del =
        len == at ? 0 : *rc::gen::inRange<std::size_t>(0, std::min<std::size_t>(80, len - at) + 1);
    std::string pasted;
    // Now and then long enough to fill many chunks of the sequence.
    const int words = *rc::gen::inRange(0, *rc::gen::inRange(0, 4) == 0 ? 900 : 120);
    for (auto x = *rc::gen::arbitrary<std::uint32_t>(); pasted.size() < 2u * words;) {
      x = x * 1103515245 + 12345;
      pasted += kWords[(x >> 16) % 5];
    }
    splice_checked(doc, obj, at, del, pasted);
    return;
  }
  if (*rc::gen::inRange(0, 6) == 0) {
    // Typing: characters one after the other, each its own splice, so they join one run that
    // other edits (here and on other replicas) later land inside; now and then a backspace.
    std::size_t at = *rc::gen::inRange<std::size_t>(0, len + 1);
    const int typed = *rc::gen::inRange(1, 30);
    for (int k = 0; k < typed; ++k) {
      if (at > 0 && *rc::gen::inRange(0, 8) == 0) {
        splice_checked(doc, obj, --at, 1, "");
      } else {
        splice_checked(doc, obj, at++, 0, kWords[*rc::gen::inRange(0, 3)]);
        if (*rc::gen::inRange(0, 3) == 0) at = *doc.length(obj);  // a word ended: to the end
      }
    }
    return;
  }
  if (len == 0 || kind < 3) {
    std::size_t at = *rc::gen::inRange<std::size_t>(0, len + 1);
    std::size_t del =
        len == at ? 0 : *rc::gen::inRange<std::size_t>(0, std::min<std::size_t>(3, len - at) + 1);
    splice_checked(doc, obj, at, del, kWords[*rc::gen::inRange(0, 5)]);
    return;
  }
  std::size_t start = *rc::gen::inRange<std::size_t>(0, len);
  std::size_t end = *rc::gen::inRange<std::size_t>(start + 1, len + 1);
  auto expand = static_cast<Expand>(*rc::gen::inRange(0, 4));
  if (kind == 5) {
    RC_ASSERT(doc.unmark(obj, start, end, "bold", expand).has_value());
  } else {
    Scalar v = kind == 3 ? Scalar(true) : Scalar(std::string(kWords[*rc::gen::inRange(0, 5)]));
    RC_ASSERT(doc.mark(obj, start, end, kind == 3 ? "bold" : "link", v, expand).has_value());
  }
}

// The whole-object reads give what the reads by key and index give.
void expect_whole_reads_agree(const Document& doc) {
  std::vector<std::pair<ObjId, ObjType>> objs;
  collect(doc, kRoot, objs);
  for (const auto& [obj, type] : objs) {
    if (type == ObjType::Map) {
      const auto entries = doc.entries(obj).value();
      const auto keys = doc.keys(obj).value();
      RC_ASSERT(entries.size() == keys.size());
      for (std::size_t i = 0; i < keys.size(); ++i) {
        RC_ASSERT(entries[i].first == keys[i]);
        RC_ASSERT(entries[i].second == doc.get(obj, keys[i]).value().value());
      }
      continue;
    }
    const auto values = doc.values(obj).value();
    RC_ASSERT(values.size() == doc.length(obj).value());
    for (std::size_t i = 0; i < values.size(); ++i)
      RC_ASSERT(values[i] == doc.get(obj, i).value().value());
    if (type == ObjType::Text) {
      const auto marked = doc.text_with_marks(obj).value();
      RC_ASSERT(marked.text == doc.text(obj).value());
      RC_ASSERT(marked.marks == doc.marks(obj).value());
    }
  }
}

// REQUIRES: no pending ops. Saves a clone, so the document's incremental save point stays.
void expect_reload_equal(const Document& doc) {
  auto saved = doc.clone().save();
  auto loaded = Document::load(saved);
  RC_ASSERT(loaded.has_value());
  RC_ASSERT(fingerprint(*loaded, kRoot) == fingerprint(doc, kRoot));
  RC_ASSERT(loaded->heads() == doc.heads());
  RC_ASSERT(loaded->save() == saved);
}

void run_case() {
  const int n = *rc::gen::inRange(2, 6);
  std::vector<Document> replicas;
  for (int i = 0; i < n; ++i) replicas.emplace_back("actor-" + std::to_string(i));
  // The "network": every incremental save ever made; any replica may receive any of them.
  std::vector<Bytes> messages;
  // A replica built from a base save plus every incremental save since, to check that
  // base + incremental loads equal the live document.
  std::vector<Bytes> base_and_increments;
  const int steps = *rc::gen::inRange(5, 40);
  for (int step = 0; step < steps; ++step) {
    int who = *rc::gen::inRange(0, n);
    Document& doc = replicas[who];
    switch (*rc::gen::inRange(0, 7)) {
      case 0:
      case 1:
      case 2:
        random_edit(doc);
        break;
      case 6: {
        // Edits rolled back: the document reads and saves as at its last commit (inserts
        // inside runs and deletes of parts of runs undone, runs joined as they were).
        doc.commit(std::nullopt, step);
        const Json before = fingerprint(doc, kRoot);
        const Bytes saved = doc.clone().save();
        std::vector<std::pair<ObjId, std::string>> texts;
        std::vector<std::pair<ObjId, ObjType>> objs;
        collect(doc, kRoot, objs);
        for (const auto& [obj, type] : objs)
          if (type == ObjType::Text) texts.emplace_back(obj, *doc.text(obj));
        for (int k = *rc::gen::inRange(1, 5); k > 0; --k) random_edit(doc);
        // Before the rollback, each text as committed reads as it did.
        for (const auto& [obj, text] : texts) RC_ASSERT(*doc.committed_text(obj) == text);
        doc.rollback();
        RC_ASSERT(fingerprint(doc, kRoot) == before);
        RC_ASSERT(doc.clone().save() == saved);
        break;
      }
      case 3: {
        doc.commit(std::nullopt, step);
        auto bytes = doc.save_incremental();
        if (!bytes.empty()) messages.push_back(std::move(bytes));
        break;
      }
      default: {
        if (messages.empty()) break;
        const auto& m = messages[*rc::gen::inRange<std::size_t>(0, messages.size())];
        auto r = doc.load_incremental(m);
        RC_ASSERT(r.has_value());
        if (*rc::gen::inRange(0, 4) == 0) expect_reload_equal(doc);
      }
    }
  }
  for (auto& doc : replicas) {
    doc.commit();
    auto bytes = doc.save_incremental();
    if (!bytes.empty()) messages.push_back(std::move(bytes));
  }
  // Deliver everything everywhere, each replica in its own random order.
  for (auto& doc : replicas) {
    std::vector<std::size_t> order(messages.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (std::size_t i = order.size(); i > 1; --i)
      std::swap(order[i - 1], order[*rc::gen::inRange<std::size_t>(0, i)]);
    for (auto i : order) RC_ASSERT(doc.load_incremental(messages[i]).has_value());
    RC_ASSERT(doc.queued_changes() == 0u);
    RC_ASSERT(doc.get_missing_deps().empty());
  }
  const Json expected = fingerprint(replicas[0], kRoot);
  const auto heads = replicas[0].heads();
  const Bytes saved = replicas[0].save();
  for (auto& doc : replicas) {
    RC_ASSERT(fingerprint(doc, kRoot) == expected);
    RC_ASSERT(doc.to_json() == replicas[0].to_json());
    RC_ASSERT(doc.heads() == heads);
    RC_ASSERT(doc.save() == saved);
  }
  expect_reload_equal(replicas[0]);
  expect_whole_reads_agree(replicas[0]);
  // A fresh replica from the messages alone, applied in one arbitrary order.
  Document fresh("observer");
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    RC_ASSERT(fresh.load_incremental(*it).has_value());
  RC_ASSERT(fresh.save() == saved);
  // Merge gives the same result as incremental delivery.
  Document merged("merger");
  for (auto& doc : replicas) RC_ASSERT(merged.merge(doc).has_value());
  RC_ASSERT(merged.save() == saved);
}

TEST(CrdtConvergence, RandomEditsAndDeliveryConverge) {
  rc::detail::TestParams params = rc::detail::configuration().testParams;
  params.maxSuccess = 300;
  if (const char* runs = std::getenv("PELM_CRDT_PROP_RUNS")) params.maxSuccess = std::atoi(runs);
  rc::detail::TestMetadata meta;
  meta.id = "CrdtConvergence/RandomEditsAndDeliveryConverge";
  auto result = rc::detail::checkTestable([] { run_case(); }, meta, params);
  std::ostringstream ss;
  rc::detail::printResultMessage(result, ss);
  EXPECT_TRUE(result.is<rc::detail::SuccessResult>()) << ss.str();
}

}  // namespace
}  // namespace pelm::crdt
