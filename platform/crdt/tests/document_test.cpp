// Semantics of the document store: registers and conflicts, sequences, text, marks,
// counters, transactions, history and sync, persistence, errors.
#include "pelm/crdt/document.hpp"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "pelm/base/text.hpp"

namespace pelm::crdt {
namespace {

using ::testing::ElementsAre;

// Two replicas that share a base document (one text object at "text", a list at "list").
struct Pair {
  Document a{"aaaa"};
  Document b{"bbbb"};
  ObjId text, list;
  Pair() {
    text = *a.put_object(kRoot, "text", ObjType::Text);
    list = *a.put_object(kRoot, "list", ObjType::List);
    a.commit();
    EXPECT_TRUE(b.merge(a).has_value());
  }
  void sync() {
    ASSERT_TRUE(a.merge(b).has_value());
    ASSERT_TRUE(b.merge(a).has_value());
    ASSERT_EQ(a.save(), b.save());
  }
};

std::vector<std::int64_t> ints(const std::vector<Value>& values) {
  std::vector<std::int64_t> out;
  for (const auto& v : values) out.push_back(v.as_int().value_or(-1));
  return out;
}

TEST(CrdtMap, ConcurrentPutsKeepEveryValueAndAgreeOnTheWinner) {
  Pair p;
  // b makes more ops first, so its put has the greater counter and wins everywhere.
  ASSERT_TRUE(p.b.put(kRoot, "pad", std::int64_t{0}).has_value());
  ASSERT_TRUE(p.a.put(kRoot, "k", std::int64_t{1}).has_value());
  ASSERT_TRUE(p.b.put(kRoot, "k", std::int64_t{2}).has_value());
  p.a.commit();
  p.b.commit();
  p.sync();
  for (Document* d : {&p.a, &p.b}) {
    EXPECT_THAT(ints(*d->get_all(kRoot, "k")), ElementsAre(1, 2));
    EXPECT_EQ((*d->get(kRoot, "k"))->as_int(), 2);
  }
  // A put that saw both values supersedes both.
  ASSERT_TRUE(p.a.put(kRoot, "k", std::int64_t{3}).has_value());
  p.a.commit();
  p.sync();
  EXPECT_THAT(ints(*p.b.get_all(kRoot, "k")), ElementsAre(3));
}

TEST(CrdtMap, PutConcurrentWithDeleteSurvives) {
  Pair p;
  ASSERT_TRUE(p.a.put(kRoot, "k", std::int64_t{1}).has_value());
  p.a.commit();
  p.sync();
  ASSERT_TRUE(p.a.remove(kRoot, "k").has_value());
  ASSERT_TRUE(p.b.put(kRoot, "k", std::int64_t{2}).has_value());
  p.a.commit();
  p.b.commit();
  p.sync();
  EXPECT_THAT(ints(*p.a.get_all(kRoot, "k")), ElementsAre(2));
}

TEST(CrdtCounter, ConcurrentIncrementsAdd) {
  Pair p;
  ASSERT_TRUE(p.a.put(kRoot, "n", Counter{10}).has_value());
  p.a.commit();
  p.sync();
  ASSERT_TRUE(p.a.increment(kRoot, "n", 5).has_value());
  ASSERT_TRUE(p.b.increment(kRoot, "n", -3).has_value());
  ASSERT_TRUE(p.b.increment(kRoot, "n", 1).has_value());
  p.a.commit();
  p.b.commit();
  p.sync();
  EXPECT_EQ((*p.a.get(kRoot, "n"))->as_counter(), 13);
  EXPECT_EQ(p.a.to_json()["n"], 13);
}

TEST(CrdtList, ConcurrentInsertsAtOnePlaceInterleaveTheSameEverywhere) {
  Pair p;
  ASSERT_TRUE(p.a.insert(p.list, 0, std::int64_t{0}).has_value());
  ASSERT_TRUE(p.a.insert(p.list, 1, std::int64_t{9}).has_value());
  p.a.commit();
  p.sync();
  ASSERT_TRUE(p.a.insert(p.list, 1, std::int64_t{1}).has_value());
  ASSERT_TRUE(p.a.insert(p.list, 2, std::int64_t{2}).has_value());
  ASSERT_TRUE(p.b.insert(p.list, 1, std::int64_t{3}).has_value());
  ASSERT_TRUE(p.b.insert(p.list, 2, std::int64_t{4}).has_value());
  p.a.commit();
  p.b.commit();
  p.sync();
  // Each replica's run stays together; the runs keep their own order.
  Json list = p.a.to_json()["list"];
  EXPECT_TRUE(list == Json::parse("[0,1,2,3,4,9]") || list == Json::parse("[0,3,4,1,2,9]")) << list;
  EXPECT_EQ(p.b.to_json()["list"], list);
}

TEST(CrdtList, PutRemoveAndNestedObjects) {
  Document d("x");
  auto list = *d.put_object(kRoot, "l", ObjType::List);
  ASSERT_TRUE(d.insert(list, 0, std::string("a")).has_value());
  ASSERT_TRUE(d.insert(list, 1, std::string("c")).has_value());
  ASSERT_TRUE(d.insert(list, 1, std::string("b")).has_value());
  auto inner = *d.insert_object(list, 3, ObjType::Map);
  ASSERT_TRUE(d.put(inner, "deep", true).has_value());
  ASSERT_TRUE(d.put(list, 0, std::string("A")).has_value());
  ASSERT_TRUE(d.remove(list, 1).has_value());
  EXPECT_EQ(d.to_json()["l"], Json::parse(R"(["A","c",{"deep":true}])"));
  EXPECT_EQ(*d.object_at(kRoot, {std::string("l"), std::size_t{2}}), inner);
  EXPECT_EQ(*d.length(list), 3u);
}

// A list appended element by element is one run of consecutive registers. A put, an
// increment or a remove of its first, a middle or its last element, rolled back and then made
// again, concurrent with an insert after that element on the other replica, reads as a plain
// vector edited the same way, on both replicas and after a reload.
TEST(CrdtList, EditsOfElementsInsideARunOfAppendedOnes) {
  auto numbers = [](const Document& d, const ObjId& list) {
    std::vector<std::int64_t> out;
    const auto values = d.values(list);
    for (const Value& v : *values) out.push_back(v.as_counter().value_or(v.as_int().value_or(-1)));
    for (std::size_t i = 0; i < out.size(); ++i) {
      const Value v = **d.get(list, i);
      EXPECT_EQ(v.as_counter().value_or(v.as_int().value_or(-1)), out[i]) << i;
    }
    return out;
  };
  for (std::size_t at : {std::size_t{0}, std::size_t{2}, std::size_t{4}}) {
    for (int kind = 0; kind < 3; ++kind) {
      SCOPED_TRACE("element " + std::to_string(at) + " edit " + std::to_string(kind));
      Pair p;
      std::vector<std::int64_t> model;
      for (std::int64_t k = 0; k < 5; ++k) {
        ASSERT_TRUE(p.a.insert(p.list, model.size(), Counter{10 * k}).has_value());
        model.push_back(10 * k);
      }
      p.a.commit();
      p.sync();
      const Bytes before = p.a.save();
      auto edit = [&] {
        if (kind == 0) return p.a.put(p.list, at, std::int64_t{99});
        if (kind == 1) return p.a.increment(p.list, at, 5);
        return p.a.remove(p.list, at);
      };
      ASSERT_TRUE(edit().has_value());
      p.a.rollback();
      EXPECT_EQ(numbers(p.a, p.list), model);
      EXPECT_EQ(p.a.save(), before);
      ASSERT_TRUE(edit().has_value());
      p.a.commit();
      ASSERT_TRUE(p.b.insert(p.list, at + 1, std::int64_t{7}).has_value());
      p.b.commit();
      p.sync();
      model.insert(model.begin() + static_cast<std::ptrdiff_t>(at) + 1, 7);
      if (kind == 0) model[at] = 99;
      if (kind == 1) model[at] += 5;
      if (kind == 2) model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
      EXPECT_EQ(numbers(p.a, p.list), model);
      EXPECT_EQ(numbers(p.b, p.list), model);
      auto loaded = Document::load(p.a.save());
      ASSERT_TRUE(loaded.has_value());
      EXPECT_EQ(numbers(*loaded, p.list), model);
    }
  }
  // Registers are numbered as elements arrive: one received between two inserts of an actor
  // with consecutive counters, the second right after the first, leaves a gap between their
  // registers, so the two are no run.
  Pair p;
  ASSERT_TRUE(p.a.insert(p.list, 0, std::int64_t{1}).has_value());
  p.a.commit();
  ASSERT_TRUE(p.b.insert(p.list, 0, std::int64_t{7}).has_value());  // the same counter
  p.b.commit();
  ASSERT_TRUE(p.a.merge(p.b).has_value());
  ASSERT_EQ(numbers(p.a, p.list), (std::vector<std::int64_t>{7, 1}));
  ASSERT_TRUE(p.a.insert(p.list, 2, std::int64_t{3}).has_value());  // the next counter
  EXPECT_EQ(numbers(p.a, p.list), (std::vector<std::int64_t>{7, 1, 3}));
  p.a.commit();
  p.sync();
  EXPECT_EQ(numbers(p.b, p.list), (std::vector<std::int64_t>{7, 1, 3}));
}

TEST(CrdtText, SpliceCountsCharactersNotBytes) {
  Document d("x");
  auto t = *d.put_object(kRoot, "t", ObjType::Text);
  ASSERT_TRUE(d.splice_text(t, 0, 0, "héllo😀!").has_value());
  EXPECT_EQ(*d.length(t), 7u);
  ASSERT_TRUE(d.splice_text(t, 5, 1, "→").has_value());
  EXPECT_EQ(*d.text(t), "héllo→!");
  EXPECT_EQ((*d.get(t, 1))->as_string(), "é");
}

TEST(CrdtText, ConcurrentSplicesConverge) {
  Pair p;
  ASSERT_TRUE(p.a.splice_text(p.text, 0, 0, "hello world").has_value());
  p.a.commit();
  p.sync();
  ASSERT_TRUE(p.a.splice_text(p.text, 5, 0, ",").has_value());
  ASSERT_TRUE(p.b.splice_text(p.text, 0, 5, "HELLO").has_value());
  ASSERT_TRUE(p.b.splice_text(p.text, 11, 0, "!").has_value());
  p.a.commit();
  p.b.commit();
  p.sync();
  EXPECT_EQ(*p.a.text(p.text), "HELLO, world!");
}

// Pastes long enough to fill many chunks, typing and deleting inside and across them: the
// text, index reads, a reload and a replica receiving the changes all agree with a plain
// string edited the same way.
TEST(CrdtText, LongPastesAndEditsInsideThemMatchAPlainString) {
  struct Step {
    std::size_t at, deleted, pasted;  // a paste of `pasted` letters, 0 = "#"
  };
  const std::vector<std::vector<Step>> cases = {
      {{0, 0, 1000}},                                           // into an empty text
      {{0, 0, 1000}, {500, 0, 0}, {501, 0, 0}, {10, 0, 0}},     // typing inside the run
      {{0, 0, 300}, {150, 0, 2000}, {1000, 0, 700}},            // a run inside a run inside a run
      {{0, 0, 1000}, {100, 700, 0}, {0, 50, 0}},                // deletes across many chunks
      {{0, 0, 129}, {128, 0, 129}, {129, 1, 5000}, {0, 0, 1}},  // at chunk edges
      {{0, 0, 5000}, {4999, 1, 4097}, {2, 9000, 3}},            // batches of a long paste
  };
  for (std::size_t ci = 0; ci < cases.size(); ++ci) {
    SCOPED_TRACE("case " + std::to_string(ci));
    Document a("aaaa");
    auto t = *a.put_object(kRoot, "t", ObjType::Text);
    a.commit();
    Document b("bbbb");
    ASSERT_TRUE(b.merge(a).has_value());
    std::string model;
    char letter = 'a';
    for (const Step& step : cases[ci]) {
      std::string pasted;
      for (std::size_t k = 0; k < step.pasted; ++k)
        pasted += static_cast<char>('a' + (k * 7 + letter) % 26);
      if (step.pasted == 0) pasted = "#";
      ++letter;
      ASSERT_TRUE(a.splice_text(t, step.at, step.deleted, pasted).has_value());
      model.replace(step.at, step.deleted, pasted);
      ASSERT_EQ(*a.text(t), model);
      a.commit();
    }
    ASSERT_EQ(*a.length(t), model.size());
    for (std::size_t i : {std::size_t{0}, model.size() / 3, model.size() / 2, model.size() - 1})
      EXPECT_EQ((*a.get(t, i))->as_string(), model.substr(i, 1)) << i;
    auto loaded = Document::load(a.save());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded->text(t), model);
    ASSERT_TRUE(b.merge(a).has_value());
    EXPECT_EQ(*b.text(t), model);
    EXPECT_EQ(b.save(), a.save());
    // Editing the received text goes on from where the runs were placed.
    ASSERT_TRUE(b.splice_text(t, model.size() / 2, 1, "XY").has_value());
    model.replace(model.size() / 2, 1, "XY");
    EXPECT_EQ(*b.text(t), model);
  }
}

// Long strings and pastes are saved from where they live rather than copied into the body:
// mixed in any order with short values and typed characters in one change, at its start and at
// its end, they load back in their places, and the loaded document saves the same bytes.
TEST(CrdtText, LongValuesAmongShortOnesSaveAndLoadInOrder) {
  auto letters = [](std::size_t n, char first, bool multibyte) {
    std::string s;
    for (std::size_t k = 0; k < n; ++k) {
      if (multibyte && k % 13 == 0) s += "\xC3\xA9";  // é
      else s += static_cast<char>('a' + (k * 7 + first) % 26);
    }
    return s;
  };
  const std::string long_a = letters(70'000, 'a', false), long_b = letters(100'000, 'c', true),
                    long_c = letters(65'536, 'e', true);
  struct Edit {
    bool paste;  // a paste at the text's end, else a string put under `key`
    std::string key, value;
  };
  const std::vector<std::vector<Edit>> cases = {
      {{true, "", long_b}},                                      // the whole change
      {{false, "a", long_a}, {false, "s", "short"}, {true, "", "xy"}, {true, "", long_b},
       {true, "", "z"}, {false, "c", long_c}},                   // long first and last
      {{true, "", "xy"}, {false, "c", long_c}, {false, "s", "short"}, {true, "", long_b},
       {false, "a", long_a}, {false, "t", "tail"}},               // short first and last
  };
  for (std::size_t ci = 0; ci < cases.size(); ++ci) {
    SCOPED_TRACE("case " + std::to_string(ci));
    Document d("aaaa");
    auto t = *d.put_object(kRoot, "t", ObjType::Text);
    std::string model;
    for (const Edit& e : cases[ci]) {
      if (e.paste) {
        ASSERT_TRUE(d.splice_text(t, *d.length(t), 0, e.value).has_value());
        model += e.value;
      } else {
        ASSERT_TRUE(d.put(kRoot, e.key, e.value).has_value());
      }
    }
    d.commit();
    const Bytes saved = d.save();
    auto loaded = Document::load(saved);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_EQ(*loaded->text(t), model);
    for (const Edit& e : cases[ci])
      if (!e.paste) EXPECT_EQ((*loaded->get(kRoot, e.key))->as_string(), e.value) << e.key;
    EXPECT_EQ(loaded->save(), saved);
    EXPECT_EQ(loaded->heads(), d.heads());
  }
}

// Concurrent edits inside another replica's paste land where they were made, and a rolled
// back paste leaves no element behind.
TEST(CrdtText, ConcurrentEditsInsideAPasteAndItsRollback) {
  Pair p;
  std::string pasted;
  for (int k = 0; k < 1000; ++k) pasted += static_cast<char>('a' + k % 26);
  ASSERT_TRUE(p.a.splice_text(p.text, 0, 0, pasted).has_value());
  p.a.commit();
  p.sync();
  ASSERT_TRUE(p.a.splice_text(p.text, 500, 0, "X").has_value());
  ASSERT_TRUE(p.b.splice_text(p.text, 500, 0, "Y").has_value());
  ASSERT_TRUE(p.b.splice_text(p.text, 100, 300, "").has_value());
  ASSERT_TRUE(p.a.splice_text(p.text, 999, 1, pasted).has_value());
  p.a.commit();
  p.b.commit();
  p.sync();
  // Equal counters after one place: the greater actor ("bbbb") goes first.
  const std::string want = pasted.substr(0, 100) + pasted.substr(400, 100) + "YX" +
                           pasted.substr(500, 498) + pasted + pasted.substr(999);
  EXPECT_EQ(*p.a.text(p.text), want);
  EXPECT_EQ(*p.b.text(p.text), want);

  const Bytes before = p.a.save();
  ASSERT_TRUE(p.a.splice_text(p.text, 300, 1000, pasted + pasted).has_value());
  p.a.rollback();
  EXPECT_EQ(*p.a.text(p.text), want);
  EXPECT_EQ(p.a.save(), before);
  ASSERT_TRUE(p.a.splice_text(p.text, want.size(), 0, "!").has_value());
  EXPECT_EQ(*p.a.text(p.text), want + "!");
}

// `n` characters of one, two, three and four bytes, different for each `seed`.
std::string mixed_text(std::size_t n, std::uint32_t seed) {
  static const char* const kChars[] = {"a", "b", " ", "\xc3\xa9", "\xe6\xbc\xa2", "\xf0\x9f\x98\x80"};
  std::string out;
  for (std::size_t k = 0; k < n; ++k) {
    seed = seed * 1103515245 + 12345;
    out += kChars[(seed >> 16) % 6];
  }
  return out;
}

// Byte offset of character `chars` of `s`.
std::size_t char_offset(const std::string& s, std::size_t chars) {
  return *text::byte_offset(s, chars);
}

// A transaction of big pastes (into a committed paste, into another text, into a text it
// creates, one continuing another) rolled back: every reader gives the last commit again, and
// the document edits on (an empty string value first, where the rolled back pastes' texts
// were listed, then another paste) to the bytes of a copy that never saw the transaction.
TEST(CrdtTransaction, RolledBackPastesLeaveTextHistoryAndLaterChangesAsCommitted) {
  Document d("aaaa");
  const ObjId t1 = *d.put_object(kRoot, "t1", ObjType::Text);
  const ObjId t2 = *d.put_object(kRoot, "t2", ObjType::Text);
  const std::string base = mixed_text(3000, 1);
  ASSERT_TRUE(d.splice_text(t1, 0, 0, base).has_value());
  d.commit();
  const Bytes committed = d.save();
  const auto versions = d.versions();

  const std::string big = mixed_text(200'000, 2), other = mixed_text(5000, 3);
  ASSERT_TRUE(d.splice_text(t1, 1500, 10, big).has_value());
  ASSERT_TRUE(d.splice_text(t1, 1500 + 200'000, 0, other).has_value());  // continues `big`
  ASSERT_TRUE(d.splice_text(t2, 0, 0, other).has_value());
  const ObjId t3 = *d.put_object(kRoot, "t3", ObjType::Text);
  ASSERT_TRUE(d.splice_text(t3, 0, 0, big).has_value());
  // From the committed text into `other`, across `big`.
  ASSERT_TRUE(d.splice_text(t1, 100, 1400 + 200'000 + 2500, "").has_value());
  std::string pending = base;
  pending.replace(char_offset(base, 1500), char_offset(base, 1510) - char_offset(base, 1500),
                  big + other);
  pending.erase(char_offset(pending, 100),
                char_offset(pending, 204'000) - char_offset(pending, 100));
  ASSERT_EQ(*d.text(t1), pending);
  ASSERT_EQ(*d.committed_text(t1), base);

  Document copy = d.clone();  // drops the transaction in the copy
  EXPECT_EQ(*copy.text(t1), base);
  EXPECT_EQ(copy.save(), committed);
  d.rollback();
  EXPECT_EQ(*d.text(t1), base);
  EXPECT_EQ(*d.text(t2), "");
  EXPECT_FALSE(d.object_type(t3).has_value());
  EXPECT_EQ(d.versions().size(), versions.size());
  EXPECT_EQ(d.heads(), copy.heads());
  EXPECT_EQ(d.save(), committed);

  Document control = Document::load(committed, "aaaa").value();
  const std::string later = mixed_text(70'000, 4);
  for (Document* x : {&d, &copy, &control}) {
    x->set_actor("aaaa");
    ASSERT_TRUE(x->put(kRoot, "empty", std::string()).has_value());
    ASSERT_TRUE(x->splice_text(t1, 2999, 1, later).has_value());
    ASSERT_TRUE(x->splice_text(t2, 0, 0, "typed").has_value());
    x->commit(std::string("after"), 9);
  }
  EXPECT_EQ(d.save(), control.save());
  EXPECT_EQ(copy.save(), control.save());
  auto loaded = Document::load(d.save());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded->text(t1), base.substr(0, char_offset(base, 2999)) + later);
  EXPECT_EQ((*loaded->get(kRoot, "empty"))->as_string(), "");
  EXPECT_EQ(*loaded->text(t2), "typed");
}

// Pastes received from another replica (in a set applied to a document, in a whole load) are
// held as their sender holds them: each replica saves, forwards and hashes them to the same
// bytes, also when a change holds two runs one after the other and the text held other
// characters before them; edits inside the received pastes sync back.
TEST(CrdtSync, ReceivedPastesAreForwardedSavedAndEditedInside) {
  Document a("aaaa");
  const ObjId t1 = *a.put_object(kRoot, "t1", ObjType::Text);
  const ObjId t2 = *a.put_object(kRoot, "t2", ObjType::Text);
  ASSERT_TRUE(a.splice_text(t2, 0, 0, "typed first").has_value());
  a.commit();
  const std::string p = mixed_text(40'000, 5), q = mixed_text(9000, 6);
  ASSERT_TRUE(a.splice_text(t2, 5, 0, p).has_value());
  ASSERT_TRUE(a.splice_text(t2, 40'005, 0, q).has_value());  // continues `p`
  ASSERT_TRUE(a.splice_text(t1, 0, 0, q).has_value());
  a.commit();
  std::string model = "typed first";
  model.insert(5, p + q);
  ASSERT_EQ(*a.text(t2), model);

  Document b("bbbb");
  ASSERT_TRUE(b.apply_changes(a.encode_changes({})).has_value());
  auto c = Document::load(a.save(), "cccc");
  ASSERT_TRUE(c.has_value());
  Document d("dddd");  // from b and c, which only received the pastes
  ASSERT_TRUE(d.apply_changes(b.save()).has_value());
  ASSERT_TRUE(d.merge(*c).has_value());
  for (Document* x : {&b, &*c, &d}) {
    EXPECT_EQ(*x->text(t2), model);
    EXPECT_EQ(*x->text(t1), q);
    EXPECT_EQ(x->save(), a.save());
    EXPECT_EQ(x->heads(), a.heads());
  }

  // Concurrent edits inside the received pastes, typed and pasted, then a full sync.
  const std::string r = mixed_text(3000, 7);
  ASSERT_TRUE(b.splice_text(t2, 20'000, 5, "XY").has_value());
  ASSERT_TRUE(b.splice_text(t2, 30'000, 0, r).has_value());
  b.commit();
  ASSERT_TRUE(c->splice_text(t2, 45'000, 2000, "").has_value());
  ASSERT_TRUE(c->splice_text(t1, 10, 0, r).has_value());
  c->commit();
  model.replace(char_offset(model, 20'000), char_offset(model, 20'005) - char_offset(model, 20'000),
                "XY");
  model.insert(char_offset(model, 30'000), r);
  const std::size_t cut = 45'000 - 3 + 3000;  // the same place after b's edits
  model.erase(char_offset(model, cut), char_offset(model, cut + 2000) - char_offset(model, cut));
  std::string model1 = q;
  model1.insert(char_offset(q, 10), r);
  for (Document* x : {&a, &b, &*c}) {
    ASSERT_TRUE(x->merge(b).has_value());
    ASSERT_TRUE(x->merge(*c).has_value());
  }
  ASSERT_TRUE(b.merge(a).has_value());
  for (Document* x : {&a, &b, &*c}) {
    EXPECT_EQ(*x->text(t2), model);
    EXPECT_EQ(*x->text(t1), model1);
    EXPECT_EQ(x->save(), a.save());
  }
  auto reloaded = Document::load(b.save());
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(*reloaded->text(t2), model);
  EXPECT_EQ(reloaded->save(), a.save());
}

// A set that fails part way, after one of its changes pasted into a document that holds
// pastes of its own and received ones: the document is as before (its state is rebuilt from
// history) and edits on to the bytes of a copy that never saw the set.
TEST(CrdtSync, AFailedApplyAfterAPasteLeavesThePastesAsTheyWere) {
  Document a("aaaa");
  const ObjId t = *a.put_object(kRoot, "t", ObjType::Text);
  ASSERT_TRUE(a.splice_text(t, 0, 0, mixed_text(20'000, 8)).has_value());
  a.commit();
  Document b = a.fork();
  b.set_actor("bbbb");
  ASSERT_TRUE(b.splice_text(t, 10'000, 0, mixed_text(15'000, 9)).has_value());
  b.commit();
  ASSERT_TRUE(a.merge(b).has_value());

  // y: a paste by "dddd", then a change by "eeee" other than the one `a` holds.
  const auto shared = a.heads();
  Document y = a.fork();
  Document x = a.fork();
  x.set_actor("eeee");
  ASSERT_TRUE(x.splice_text(t, 0, 0, "x").has_value());
  x.commit();
  y.set_actor("dddd");
  ASSERT_TRUE(y.splice_text(t, 5, 0, mixed_text(30'000, 10)).has_value());
  y.commit();
  y.set_actor("eeee");
  ASSERT_TRUE(y.splice_text(t, 0, 0, "y").has_value());
  y.commit();
  ASSERT_TRUE(a.merge(x).has_value());
  const std::string text = *a.text(t);
  const Bytes before = a.save();

  auto r = a.apply_changes(y.encode_changes(shared));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(*a.text(t), text);
  EXPECT_EQ(a.save(), before);
  Document control = Document::load(before, "aaaa").value();
  const std::string later = mixed_text(12'000, 11);
  for (Document* z : {&a, &control}) {
    ASSERT_TRUE(z->splice_text(t, 30'000, 100, later).has_value());
    z->commit();
  }
  EXPECT_EQ(*a.text(t), *control.text(t));
  EXPECT_EQ(a.save(), control.save());
}

// A run typed on one replica, and a concurrent insert on another after each kind of place in
// it (its first character, inside, its last but one, its last; typed and pasted runs; multibyte
// characters). The insert names a character inside the run; the rest of the run, typed later,
// holds ids of the same counters, so the op ids decide: a greater actor's insert goes before the
// rest of the run, a smaller one's after it. Both replicas, a reload and a third replica that
// receives the changes in the other order agree, and reads by index find each character.
TEST(CrdtText, ConcurrentInsertsInsideARunOrderByOpId) {
  struct Case {
    std::string head, tail;  // typed before and after the other replica took a copy
    bool pasted;             // the tail pasted in one splice instead of typed
    std::string other;       // the other replica's actor
    std::string want;        // the text after both sync; "XY" is the other replica's insert
  };
  const std::vector<Case> cases = {
      {"a", "bcd", false, "zzzz", "aXYbcd"},    // after the run's first character
      {"a", "bcd", false, "0000", "abcdXY"},
      {"ab", "cd", false, "zzzz", "abXYcd"},    // inside
      {"ab", "cd", true, "0000", "abcdXY"},
      {"abc", "d", false, "zzzz", "abcXYd"},    // after its last but one
      {"abc", "d", true, "zzzz", "abcXYd"},
      {"abcd", "", false, "zzzz", "abcdXY"},    // after its last
      {"h\u00e9", "\u65e5\U0001d11e!", false, "zzzz", "h\u00e9XY\u65e5\U0001d11e!"},
      {"h\u00e9\u65e5", "\U0001d11e!", true, "0000", "h\u00e9\u65e5\U0001d11e!XY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head + "|" + c.tail + " " + c.other);
    Document a("mmmm");
    const ObjId t = *a.put_object(kRoot, "t", ObjType::Text);
    a.commit();
    Document b = a.fork();
    b.set_actor(c.other);
    auto type = [](Document& d, const ObjId& t, std::size_t at, std::string_view s) {
      for (const char* p = s.data(); p < s.data() + s.size(); ++at) {
        const char* from = p;
        text::next_scalar(p);
        ASSERT_TRUE(d.splice_text(t, at, 0, std::string_view(from, p - from)).has_value());
      }
    };
    type(a, t, 0, c.head);
    a.commit();
    ASSERT_TRUE(b.merge(a).has_value());  // b has the head only
    const std::size_t head_chars = text::char_count(c.head);
    if (c.pasted) {
      ASSERT_TRUE(a.splice_text(t, head_chars, 0, c.tail).has_value());
    } else {
      type(a, t, head_chars, c.tail);  // on a, one run with the head
    }
    a.commit();
    ASSERT_TRUE(b.splice_text(t, head_chars, 0, "XY").has_value());
    b.commit();
    Document third = b.fork();
    third.set_actor("third");
    ASSERT_TRUE(a.merge(b).has_value());
    ASSERT_TRUE(third.merge(a).has_value());
    ASSERT_TRUE(b.merge(a).has_value());
    EXPECT_EQ(*a.text(t), c.want);
    EXPECT_EQ(*b.text(t), c.want);
    EXPECT_EQ(*third.text(t), c.want);
    EXPECT_EQ(a.save(), b.save());
    EXPECT_EQ(third.save(), a.save());
    auto loaded = Document::load(a.save());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded->text(t), c.want);
    std::size_t i = 0;
    for (const char* p = c.want.data(); p < c.want.data() + c.want.size(); ++i) {
      const char* from = p;
      text::next_scalar(p);
      EXPECT_EQ((*b.get(t, i))->as_string(), std::string_view(from, p - from)) << i;
    }
  }
}

// Deletes that start and end inside different runs, marks anchored inside runs, and the
// rollback of edits inside a run: the text, the marks, index reads, a reload and a replica
// that receives the changes agree with a plain string; a rollback leaves the document as it
// was, down to its saved bytes.
TEST(CrdtText, DeletesMarksAndRollbacksInsideRuns) {
  Pair p;
  // Three runs: pasted by a, typed by b, pasted by a again (multibyte in the middle one).
  ASSERT_TRUE(p.a.splice_text(p.text, 0, 0, "0123456789").has_value());
  p.a.commit();
  p.sync();
  for (std::size_t k = 0; k < 6; ++k)
    ASSERT_TRUE(p.b.splice_text(p.text, 10 + k, 0, k % 2 ? "\u00e9" : "b").has_value());
  p.b.commit();
  p.sync();
  ASSERT_TRUE(p.a.splice_text(p.text, 16, 0, "ABCDEFGHIJ").has_value());
  p.a.commit();
  p.sync();
  std::u32string model = *text::decode_utf8(*p.a.text(p.text));
  ASSERT_EQ(model, U"0123456789b\u00e9b\u00e9b\u00e9ABCDEFGHIJ");
  auto check = [&](Document& d) {
    const std::string want = text::encode_utf8(model);
    EXPECT_EQ(*d.text(p.text), want);
    ASSERT_EQ(*d.length(p.text), model.size());
    for (std::size_t i = 0; i < model.size(); ++i)
      EXPECT_EQ((*d.get(p.text, i))->as_string(), text::encode_utf8(model.substr(i, 1))) << i;
  };

  // Marks anchored inside each run, then text typed at their edges and inside.
  ASSERT_TRUE(p.a.mark(p.text, 3, 13, "bold", true, Expand::After).has_value());
  ASSERT_TRUE(p.a.mark(p.text, 12, 19, "em", true, Expand::Before).has_value());
  ASSERT_TRUE(p.a.splice_text(p.text, 13, 0, "+").has_value());  // joins bold (after), in em
  model.insert(13, U"+");
  ASSERT_TRUE(p.a.splice_text(p.text, 5, 0, "-").has_value());   // inside bold
  model.insert(5, U"-");
  p.a.commit();
  const std::vector<MarkSpan> marked = {{3, 15, "bold", true}, {13, 21, "em", true}};
  EXPECT_EQ(*p.a.marks(p.text), marked);
  check(p.a);

  // A delete from inside the first run to inside the third, on the other replica.
  ASSERT_TRUE(p.b.splice_text(p.text, 7, 12, "").has_value());
  p.b.commit();
  p.sync();
  // The inserts on a stay, between the characters they were typed after and before.
  model = U"01234-56+DEFGHIJ";
  check(p.a);
  check(p.b);
  EXPECT_EQ(*p.b.marks(p.text), (std::vector<MarkSpan>{{3, 9, "bold", true}, {8, 9, "em", true}}));
  auto loaded = Document::load(p.a.save());
  ASSERT_TRUE(loaded.has_value());
  check(*loaded);
  EXPECT_EQ(*loaded->marks(p.text), *p.a.marks(p.text));

  // Rolled back: an insert inside a run, a delete of part of one, typing that continued one.
  const Bytes before = p.a.save();
  const std::u32string kept = model;
  ASSERT_TRUE(p.a.splice_text(p.text, 2, 0, "\U0001d11e").has_value());
  ASSERT_TRUE(p.a.splice_text(p.text, 9, 2, "").has_value());
  ASSERT_TRUE(p.a.splice_text(p.text, model.size() - 1, 0, "zz").has_value());
  ASSERT_TRUE(p.a.splice_text(p.text, model.size() + 1, 0, "z").has_value());
  p.a.rollback();
  check(p.a);
  EXPECT_EQ(p.a.save(), before);
  EXPECT_EQ(*p.a.committed_text(p.text), text::encode_utf8(model));
  // Typing after the rollback reuses the counters and continues as if nothing happened.
  ASSERT_TRUE(p.a.splice_text(p.text, model.size(), 0, "!").has_value());
  model += U"!";
  p.a.commit();
  ASSERT_TRUE(p.b.merge(p.a).has_value());
  check(p.b);
}

// A multi-character splice is one op in the transaction and in history, but its change is the
// change of the same characters typed one by one: the same hash, the same saved bytes, the same
// op count, and it reads, loads, merges and rolls back the same.
TEST(CrdtText, APasteIsTheChangeOfItsCharactersTypedOneByOne) {
  struct Splice {
    std::size_t at, deleted;
    std::string inserted;
  };
  std::string long_ascii, long_multibyte;
  for (int k = 0; k < 70000; ++k) long_ascii += static_cast<char>('a' + k * 7 % 26);
  for (int k = 0; k < 3000; ++k) long_multibyte += "h\u00e9 w\u00f6r \U0001d11e \u65e5\u672c";
  const std::vector<std::vector<Splice>> cases = {
      {{0, 0, "hello"}},
      {{4, 0, long_ascii}},                             // hashed in pieces
      {{2, 3, long_multibyte}},                         // after a delete, in the middle
      {{0, 0, "abc"}, {3, 0, "d"}},                     // typing goes on after a paste
      {{9, 0, "abc"}, {12, 0, "def"}, {15, 0, "ghi"}},  // pastes continuing pastes
      {{0, 0, "abcdef"}, {3, 0, "XYZ"}, {1, 4, "--"}},  // a paste and a cut inside a paste
      {{0, 0, "ab"}, {0, 0, "cd"}},                     // a paste before a paste
  };
  for (std::size_t ci = 0; ci < cases.size(); ++ci) {
    SCOPED_TRACE("case " + std::to_string(ci));
    Document base("aaaa");
    const ObjId t = *base.put_object(kRoot, "t", ObjType::Text);
    ASSERT_TRUE(base.splice_text(t, 0, 0, "base text").has_value());
    base.commit();
    Document pasted = base.clone(), typed = base.clone(), undone = base.clone();
    for (const Splice& s : cases[ci]) {
      ASSERT_TRUE(pasted.splice_text(t, s.at, s.deleted, s.inserted).has_value());
      ASSERT_TRUE(undone.splice_text(t, s.at, s.deleted, s.inserted).has_value());
      ASSERT_TRUE(typed.splice_text(t, s.at, s.deleted, "").has_value());
      std::size_t k = 0;
      for (const char* c = s.inserted.data(); c < s.inserted.data() + s.inserted.size(); ++k) {
        const char* from = c;
        text::next_scalar(c);
        ASSERT_TRUE(
            typed.splice_text(t, s.at + k, 0, std::string_view(from, c - from)).has_value());
      }
    }
    EXPECT_EQ(pasted.pending_ops(), typed.pending_ops());
    EXPECT_EQ(*pasted.committed_text(t), "base text");
    const std::string want = *typed.text(t);
    EXPECT_EQ(*pasted.text(t), want);
    undone.rollback();
    EXPECT_EQ(*undone.text(t), "base text");
    EXPECT_EQ(undone.save(), base.save());

    const auto hash = pasted.commit();
    ASSERT_TRUE(hash.has_value());
    EXPECT_EQ(hash, typed.commit());
    const Bytes saved = pasted.save();
    EXPECT_EQ(saved, typed.save());
    EXPECT_EQ(pasted.get_changes({}).back().op_count, typed.get_changes({}).back().op_count);

    auto loaded = Document::load(saved);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded->text(t), want);
    EXPECT_EQ(loaded->heads(), std::vector<ChangeHash>{*hash});
    EXPECT_EQ(loaded->save(), saved);
    Document merged = base.clone();
    auto stats = merged.merge(pasted);
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->ops_applied, typed.get_changes({}).back().op_count);
    EXPECT_EQ(*merged.text(t), want);
    EXPECT_EQ(merged.save(), saved);
  }
}

struct ExpandCase {
  Expand expand;
  std::size_t insert_at;
  std::vector<MarkSpan> want;
};

TEST(CrdtMarks, ExpandRulesDecideWhetherTextTypedAtTheEdgesJoins) {
  // "abcdef", bold on "bcd" = [1,4), then "X" typed at 1 (before) or 4 (after).
  auto bold = [](std::size_t s, std::size_t e) { return MarkSpan{s, e, "bold", true}; };
  const ExpandCase cases[] = {
      {Expand::None, 1, {bold(2, 5)}},   {Expand::None, 4, {bold(1, 4)}},
      {Expand::Before, 1, {bold(1, 5)}}, {Expand::Before, 4, {bold(1, 4)}},
      {Expand::After, 1, {bold(2, 5)}},  {Expand::After, 4, {bold(1, 5)}},
      {Expand::Both, 1, {bold(1, 5)}},   {Expand::Both, 4, {bold(1, 5)}},
      {Expand::None, 2, {bold(1, 5)}},  // typed inside: always covered
  };
  for (const auto& c : cases) {
    Document d("x");
    auto t = *d.put_object(kRoot, "t", ObjType::Text);
    ASSERT_TRUE(d.splice_text(t, 0, 0, "abcdef").has_value());
    ASSERT_TRUE(d.mark(t, 1, 4, "bold", true, c.expand).has_value());
    ASSERT_TRUE(d.splice_text(t, c.insert_at, 0, "X").has_value());
    EXPECT_EQ(*d.marks(t), c.want)
        << "expand " << static_cast<int>(c.expand) << " at " << c.insert_at;
  }
}

TEST(CrdtMarks, UnmarkAndOverlapsResolveByGreatestOpPerCharacter) {
  Pair p;
  ASSERT_TRUE(p.a.splice_text(p.text, 0, 0, "abcdefgh").has_value());
  ASSERT_TRUE(p.a.mark(p.text, 0, 8, "bold", true).has_value());
  p.a.commit();
  p.sync();
  // Concurrently: a unmarks "cd"; b, whose ops carry greater counters, links "def" and sets
  // bold=false on "defg" (so at "d" b's value beats a's unmark), then deletes "b".
  ASSERT_TRUE(p.b.put(kRoot, "pad", Null{}).has_value());
  ASSERT_TRUE(p.a.unmark(p.text, 2, 4, "bold").has_value());
  ASSERT_TRUE(p.b.mark(p.text, 3, 6, "link", std::string("u")).has_value());
  ASSERT_TRUE(p.b.mark(p.text, 3, 7, "bold", false).has_value());
  ASSERT_TRUE(p.b.splice_text(p.text, 1, 1, "").has_value());
  p.a.commit();
  p.b.commit();
  p.sync();
  ASSERT_EQ(*p.a.text(p.text), "acdefgh");
  const std::vector<MarkSpan> want = {
      {0, 1, "bold", true},
      {2, 6, "bold", false},
      {2, 5, "link", std::string("u")},
      {6, 7, "bold", true},
  };
  EXPECT_EQ(*p.a.marks(p.text), want);
  EXPECT_EQ(*p.b.marks(p.text), want);
}

TEST(CrdtTransaction, RollbackRestoresExactlyThePreviousState) {
  Document d("x");
  auto t = *d.put_object(kRoot, "t", ObjType::Text);
  ASSERT_TRUE(d.splice_text(t, 0, 0, "keep").has_value());
  ASSERT_TRUE(d.put(kRoot, "n", Counter{1}).has_value());
  d.commit(std::string("base"), 1000);
  const auto before_json = d.to_json();
  const auto before_heads = d.heads();
  const auto before_save = d.clone().save();

  ASSERT_TRUE(d.splice_text(t, 0, 4, "gone").has_value());
  ASSERT_TRUE(d.increment(kRoot, "n", 5).has_value());
  ASSERT_TRUE(d.put_object(kRoot, "new", ObjType::List).has_value());
  ASSERT_TRUE(d.mark(t, 0, 2, "bold", true).has_value());
  EXPECT_EQ(d.pending_ops(), 11u);
  d.rollback();
  EXPECT_EQ(d.pending_ops(), 0u);
  EXPECT_EQ(d.to_json(), before_json);
  EXPECT_TRUE(d.marks(t)->empty());
  EXPECT_EQ(d.heads(), before_heads);
  EXPECT_FALSE(d.commit().has_value());
  EXPECT_EQ(d.save(), before_save);

  {
    auto tx = d.transaction();
    ASSERT_TRUE(tx.doc().put(kRoot, "x", std::int64_t{1}).has_value());
  }  // left without commit
  EXPECT_EQ(d.to_json(), before_json);
  {
    auto tx = d.transaction();
    ASSERT_TRUE(tx.doc().put(kRoot, "x", std::int64_t{1}).has_value());
    EXPECT_TRUE(tx.commit(std::string("kept"), 2000).has_value());
  }
  EXPECT_EQ(d.to_json()["x"], 1);
}

// Rollback undoes the open transaction op by op: after it, every reader agrees with the last
// commit and the document edits on exactly as a copy that never saw the transaction.
TEST(CrdtTransaction, RollbackOfEachKindOfEditLeavesNoTrace) {
  Pair p;
  Document& d = p.a;
  // A base with conflicts (two values at a key and at a list element), a counter in a list,
  // a long text (several chunks), a mark and nested objects.
  ASSERT_TRUE(d.splice_text(p.text, 0, 0, std::string(600, 'a') + "\xc3\xa9z").has_value());
  for (std::int64_t i = 0; i < 5; ++i) ASSERT_TRUE(d.insert(p.list, 0, i).has_value());
  ASSERT_TRUE(d.insert(p.list, 5, Counter{10}).has_value());
  ObjId inner = *d.put_object(kRoot, "inner", ObjType::Map);
  ASSERT_TRUE(d.put(inner, "k", std::int64_t{1}).has_value());
  ASSERT_TRUE(d.mark(p.text, 10, 20, "bold", true).has_value());
  d.commit();
  ASSERT_TRUE(p.b.merge(d).has_value());
  ASSERT_TRUE(p.b.put(kRoot, "conflict", std::string("b")).has_value());
  ASSERT_TRUE(p.b.put(p.list, 1, std::string("b")).has_value());
  p.b.commit();
  ASSERT_TRUE(d.put(kRoot, "conflict", std::string("a")).has_value());
  ASSERT_TRUE(d.put(p.list, 1, std::string("a")).has_value());
  d.commit();
  ASSERT_TRUE(d.merge(p.b).has_value());

  using Edit = std::function<void(Document&, const Pair&, const ObjId&)>;
  const std::vector<std::pair<const char*, Edit>> cases = {
      {"splice inside a full chunk",
       [](Document& x, const Pair& q, const ObjId&) {
         ASSERT_TRUE(x.splice_text(q.text, 300, 5, std::string(200, 'n')).has_value());
       }},
      {"delete across the whole text and retype",
       [](Document& x, const Pair& q, const ObjId&) {
         ASSERT_TRUE(x.splice_text(q.text, 0, 602, "").has_value());
         ASSERT_TRUE(x.splice_text(q.text, 0, 0, "new").has_value());
       }},
      {"resolve conflicts, remove and overwrite",
       [](Document& x, const Pair& q, const ObjId& in) {
         ASSERT_TRUE(x.put(kRoot, "conflict", std::string("c")).has_value());
         ASSERT_TRUE(x.put(q.list, 1, std::string("c")).has_value());
         ASSERT_TRUE(x.remove(q.list, 0).has_value());
         ASSERT_TRUE(x.remove(in, "k").has_value());
         ASSERT_TRUE(x.increment(q.list, 4, 7).has_value());
         ASSERT_TRUE(x.put(kRoot, "fresh", std::int64_t{3}).has_value());
       }},
      {"new objects inside new objects, in a map and a list",
       [](Document& x, const Pair& q, const ObjId& in) {
         ObjId m = *x.put_object(in, "k", ObjType::Map);
         ObjId t = *x.put_object(m, "t", ObjType::Text);
         ASSERT_TRUE(x.splice_text(t, 0, 0, "abc").has_value());
         ASSERT_TRUE(x.mark(t, 0, 2, "em", true).has_value());
         ObjId l = *x.insert_object(q.list, 2, ObjType::List);
         ASSERT_TRUE(x.insert(l, 0, std::int64_t{1}).has_value());
         ASSERT_TRUE(x.put_object(q.list, 0, ObjType::Text).has_value());
       }},
      {"marks and unmarks",
       [](Document& x, const Pair& q, const ObjId&) {
         ASSERT_TRUE(x.unmark(q.text, 12, 15, "bold").has_value());
         ASSERT_TRUE(x.mark(q.text, 0, 600, "link", std::string("u"), Expand::Both).has_value());
       }},
  };
  const std::vector<std::uint8_t> next_edit_bytes = [&] {
    Document twin = d.clone();
    return twin.save();
  }();
  for (const auto& [name, edit] : cases) {
    SCOPED_TRACE(name);
    Document control = d.clone();
    const auto json = d.to_json();
    const auto marks = *d.marks(p.text);
    edit(d, p, inner);
    ASSERT_GT(d.pending_ops(), 0u);
    d.rollback();
    EXPECT_EQ(d.to_json(), json);
    EXPECT_EQ(*d.marks(p.text), marks);
    EXPECT_EQ(d.length(p.text).value(), 602u);
    // The same edit again, committed, gives the bytes of a copy that never rolled back.
    edit(d, p, inner);
    edit(control, p, inner);
    ASSERT_EQ(d.to_json(), control.to_json());
    d.commit(std::nullopt, 5);
    control.commit(std::nullopt, 5);
    EXPECT_EQ(d.save(), control.save());
    auto reloaded = Document::load(d.save());
    ASSERT_TRUE(reloaded.has_value());
    EXPECT_EQ(reloaded->to_json(), d.to_json());
    // Back to the base for the next case.
    d = Document::load(next_edit_bytes, "aaaa").value();
  }
}

// A transaction big enough that its ops and the objects it creates fill more than a block of
// their stores: a clone taken while it is open copies every block and drops the transaction
// (undone in the copy), the original keeps it, its rollback restores the last commit, and both
// edit on to the bytes of a copy that made the same edits without cloning or rolling back.
TEST(CrdtTransaction, ATransactionOverManyBlocksClonesRollsBackAndCommitsWhole) {
  Pair p;
  Document& d = p.a;
  ObjId m = *d.put_object(kRoot, "m", ObjType::Map);
  ASSERT_TRUE(d.splice_text(p.text, 0, 0, std::string(300, 'a')).has_value());
  for (std::int64_t i = 0; i < 50; ++i) ASSERT_TRUE(d.insert(p.list, 0, i).has_value());
  for (std::int64_t k = 0; k < 20; ++k)
    ASSERT_TRUE(d.put(m, "k" + std::to_string(k), k).has_value());
  d.commit();
  ASSERT_TRUE(p.b.merge(d).has_value());
  for (std::int64_t k = 0; k < 20; k += 2)
    ASSERT_TRUE(p.b.put(m, "k" + std::to_string(k), -k).has_value());
  p.b.commit();
  ASSERT_TRUE(d.merge(p.b).has_value());  // even keys hold two values: their undo keeps both
  const Json base_json = d.to_json();
  const Bytes base_bytes = d.save();

  // More objects than a block of the object table (32,768), more ops than a block of ops.
  auto edit = [&](Document& x) {
    for (std::int64_t i = 0; i < 34'000; ++i) {
      ObjId o = *x.put_object(m, "o" + std::to_string(i % 30'000), ObjType::Map);
      if (i % 5 == 0) ASSERT_TRUE(x.put(o, "v", i).has_value());
      if (i % 3 == 0) ASSERT_TRUE(x.put(m, "k" + std::to_string(i % 20), i).has_value());
      if (i % 7 == 0)
        ASSERT_TRUE(x.splice_text(p.text, static_cast<std::size_t>(i % 250), 1, "xy").has_value());
      if (i % 11 == 0) ASSERT_TRUE(x.put(p.list, static_cast<std::size_t>(i % 50), i).has_value());
    }
  };
  Document control = Document::load(base_bytes, "aaaa").value();
  ASSERT_NO_FATAL_FAILURE(edit(d));
  ASSERT_NO_FATAL_FAILURE(edit(control));
  ASSERT_GT(d.pending_ops(), 40'000u);  // a block holds 37,449 ops
  const Json edited_json = control.to_json();
  ASSERT_EQ(d.to_json(), edited_json);

  Document cloned = d.clone();
  EXPECT_EQ(cloned.to_json(), base_json);
  EXPECT_EQ(cloned.save(), base_bytes);
  EXPECT_EQ(d.to_json(), edited_json);  // the original keeps its transaction
  d.rollback();
  EXPECT_EQ(d.to_json(), base_json);
  EXPECT_EQ(d.save(), base_bytes);

  control.commit(std::string("big"), 7);
  for (Document* x : {&d, &cloned}) {
    ASSERT_NO_FATAL_FAILURE(edit(*x));
    x->commit(std::string("big"), 7);
    EXPECT_EQ(x->save(), control.save());
  }
}

TEST(CrdtTransaction, PendingTextsAndTheirCommittedText) {
  Document doc("aaaa");
  ObjId block = *doc.put_object(kRoot, "block", ObjType::Map);
  ObjId edited = *doc.put_object(block, "text", ObjType::Text);
  ObjId marked = *doc.put_object(kRoot, "marked", ObjType::Text);
  ObjId list = *doc.put_object(kRoot, "list", ObjType::List);
  ASSERT_TRUE(doc.splice_text(edited, 0, 0, "héllo wörld"));
  ASSERT_TRUE(doc.splice_text(marked, 0, 0, "plain"));
  ASSERT_TRUE(doc.insert(list, 0, std::string("x")));
  doc.commit();
  EXPECT_TRUE(doc.pending_texts().empty());

  // Inserts and deletes in one text, a mark on another, a list edit, a new text.
  ASSERT_TRUE(doc.splice_text(edited, 1, 4, "ey"));  // "hey wörld"
  ASSERT_TRUE(doc.splice_text(edited, 9, 0, "!"));   // "hey wörld!"
  ASSERT_TRUE(doc.splice_text(edited, 3, 1, ""));    // "heywörld!"
  ASSERT_TRUE(doc.mark(marked, 0, 3, "bold", true));
  ASSERT_TRUE(doc.remove(list, 0));
  ObjId fresh = *doc.put_object(kRoot, "fresh", ObjType::Text);
  ASSERT_TRUE(doc.splice_text(fresh, 0, 0, "new"));
  ASSERT_TRUE(doc.splice_text(edited, 0, 0, "ab"));  // "abheywörld!"
  ASSERT_TRUE(doc.splice_text(edited, 0, 1, ""));    // "bheywörld!": typed, then deleted

  EXPECT_THAT(doc.pending_texts(), ElementsAre(edited, fresh));
  EXPECT_EQ(*doc.text(edited), "bheywörld!");
  EXPECT_EQ(*doc.committed_text(edited), "héllo wörld");
  EXPECT_EQ(*doc.committed_text(marked), "plain");
  EXPECT_EQ(*doc.committed_text(fresh), "");
  EXPECT_FALSE(doc.committed_text(list));
  EXPECT_FALSE(doc.committed_text(ObjId(999, "zzzz")));

  doc.commit();
  EXPECT_TRUE(doc.pending_texts().empty());
  EXPECT_EQ(*doc.committed_text(edited), "bheywörld!");
}

TEST(CrdtRead, OriginNamesWhereAnObjectWasCreated) {
  Document a("aaaa");
  ObjId map = *a.put_object(kRoot, "map", ObjType::Map);
  ObjId text = *a.put_object(map, "text", ObjType::Text);
  ObjId list = *a.put_object(kRoot, "list", ObjType::List);
  ObjId item = *a.insert_object(list, 0, ObjType::Map);
  a.commit();
  // Origins are part of the state: a replica that loaded the changes knows them too.
  auto b = Document::load(a.save());
  ASSERT_TRUE(b);
  for (const Document* doc : {&a, &*b}) {
    auto of_text = doc->origin(text);
    ASSERT_TRUE(of_text);
    EXPECT_EQ(of_text->parent, map);
    EXPECT_EQ(of_text->key, "text");
    EXPECT_EQ(doc->origin(map)->parent, kRoot);
    EXPECT_EQ(doc->origin(map)->key, "map");
    EXPECT_EQ(doc->origin(item)->parent, list);
    EXPECT_EQ(doc->origin(item)->key, std::nullopt);
    EXPECT_EQ(doc->origin(kRoot), std::nullopt);
    EXPECT_EQ(doc->origin(ObjId(999, "zzzz")), std::nullopt);
  }
  // Overwriting the key does not change the origin; get_object tells the object is gone.
  ObjId other = *a.put_object(map, "text", ObjType::Text);
  EXPECT_EQ(a.origin(text)->key, "text");
  EXPECT_EQ(a.get_object(map, "text"), other);
}

// Element ids name the characters themselves: after edits on both sides around and inside a
// text, each replica finds the same characters under the same ids, at their new places.
TEST(CrdtRead, ElementIdsFollowTheirCharactersAcrossEditsAndReplicas) {
  Pair p;
  ASSERT_TRUE(p.a.splice_text(p.text, 0, 0, "abcdef").has_value());
  p.a.commit();
  p.sync();
  const auto before = *p.a.element_ids(p.text);
  ASSERT_EQ(before.size(), 6u);
  EXPECT_EQ(*p.b.element_ids(p.text), before);
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i].actor, "aaaa");

  ASSERT_TRUE(p.b.splice_text(p.text, 0, 0, "XY").has_value());   // XYabcdef
  ASSERT_TRUE(p.b.splice_text(p.text, 4, 1, "").has_value());     // XYabdef
  ASSERT_TRUE(p.b.splice_text(p.text, 7, 0, "Z").has_value());    // XYabdefZ
  p.b.commit();
  ASSERT_TRUE(p.a.splice_text(p.text, 3, 0, "-").has_value());    // abc-def
  p.a.commit();
  p.sync();
  const std::string text = *p.a.text(p.text);
  ASSERT_EQ(text, "XYab-defZ");  // "c" deleted; the "-" typed after it stays there
  const auto after = *p.a.element_ids(p.text);
  ASSERT_EQ(after.size(), text::char_count(text));
  EXPECT_EQ(*p.b.element_ids(p.text), after);
  // The characters the first replica wrote keep their ids; the deleted one is gone.
  std::string kept;
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (std::find(before.begin(), before.end(), after[i]) != before.end()) kept += text[i];
  }
  EXPECT_EQ(kept, "abdef");
  EXPECT_EQ(after[0].actor, "bbbb");
  EXPECT_EQ(after[4].actor, "aaaa");  // "-"
  EXPECT_EQ(std::find(before.begin(), before.end(), after[4]), before.end());
  EXPECT_TRUE(p.a.element_ids(kRoot).error().display().find("map") != std::string::npos);
  // A list's elements have ids too; a reload keeps them.
  ASSERT_TRUE(p.a.insert(p.list, 0, std::int64_t{1}).has_value());
  ASSERT_TRUE(p.a.insert(p.list, 1, std::int64_t{2}).has_value());
  p.a.commit();
  auto loaded = Document::load(p.a.save());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded->element_ids(p.list), *p.a.element_ids(p.list));
  EXPECT_EQ(*loaded->element_ids(p.text), after);
}

TEST(CrdtHistory, VersionsHeadsAndLookups) {
  Document d("me");
  ASSERT_TRUE(d.put(kRoot, "a", std::int64_t{1}).has_value());
  auto h1 = *d.commit(std::string("first"), 1000);
  ASSERT_TRUE(d.put(kRoot, "a", std::int64_t{2}).has_value());
  ASSERT_TRUE(d.put(kRoot, "b", std::int64_t{2}).has_value());
  auto h2 = *d.commit(std::nullopt, 2000);
  EXPECT_THAT(d.heads(), ElementsAre(h2));
  auto v = d.versions();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].hash, h1);
  EXPECT_EQ(v[0].message, "first");
  EXPECT_EQ(v[0].time_ms, 1000);
  EXPECT_EQ(v[0].actor, "me");
  EXPECT_EQ(v[1].seq, 2u);
  EXPECT_EQ(v[1].op_count, 2u);
  EXPECT_THAT(v[1].deps, ElementsAre(h1));
  EXPECT_EQ(d.get_change_by_hash(h2)->start_op, 2u);
  std::vector<ChangeHash> since{h1};
  ASSERT_EQ(d.get_changes(since).size(), 1u);
  EXPECT_EQ(d.get_changes(since)[0].hash, h2);
  EXPECT_EQ(ChangeHash::from_hex(h2.hex()), h2);
}

TEST(CrdtSync, ChangesWithMissingDepsWaitUntilTheyArrive) {
  Document a("a");
  ASSERT_TRUE(a.put(kRoot, "x", std::int64_t{1}).has_value());
  auto h1 = *a.commit();
  auto first = a.save_incremental();
  ASSERT_TRUE(a.put(kRoot, "x", std::int64_t{2}).has_value());
  auto h2 = *a.commit();
  auto second = a.save_incremental();

  Document b("b");
  auto r = b.load_incremental(second);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->changes_applied, 0u);
  EXPECT_EQ(r->changes_queued, 1u);
  EXPECT_THAT(b.get_missing_deps(), ElementsAre(h1));
  EXPECT_TRUE(b.heads().empty());
  EXPECT_EQ(b.to_json(), Json::object());

  r = b.load_incremental(first);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->changes_applied, 2u);
  EXPECT_EQ(b.queued_changes(), 0u);
  EXPECT_THAT(b.heads(), ElementsAre(h2));
  EXPECT_EQ(b.to_json()["x"], 2);
  // Known changes are skipped.
  r = b.load_incremental(first);
  EXPECT_EQ(r->duplicates, 1u);
}

TEST(CrdtPersistence, EveryValueKindRoundTrips) {
  Document d("writer");
  ASSERT_TRUE(d.put(kRoot, "null", Null{}).has_value());
  ASSERT_TRUE(d.put(kRoot, "bool", false).has_value());
  ASSERT_TRUE(d.put(kRoot, "int", std::int64_t{-42}).has_value());
  ASSERT_TRUE(d.put(kRoot, "uint", std::uint64_t{18446744073709551615u}).has_value());
  ASSERT_TRUE(d.put(kRoot, "f64", 2.5).has_value());
  ASSERT_TRUE(d.put(kRoot, "str", std::string("ünï")).has_value());
  ASSERT_TRUE(d.put(kRoot, "bytes", Bytes{0, 255, 7}).has_value());
  ASSERT_TRUE(d.put(kRoot, "counter", Counter{-7}).has_value());
  auto t = *d.put_object(kRoot, "text", ObjType::Text);
  ASSERT_TRUE(d.splice_text(t, 0, 0, "marked 😀").has_value());
  ASSERT_TRUE(d.mark(t, 0, 6, "em", std::int64_t{1}, Expand::After).has_value());
  d.commit(std::string("all kinds"), 1234567890123);
  ASSERT_TRUE(d.increment(kRoot, "counter", 2).has_value());
  d.commit();

  auto saved = d.save();
  auto loaded = Document::load(saved);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(loaded->to_json(), d.to_json());
  EXPECT_EQ(loaded->to_json()["bytes"], Json::parse(R"({"bytes":"00ff07"})"));
  EXPECT_EQ(*loaded->marks(t), *d.marks(t));
  EXPECT_EQ(loaded->heads(), d.heads());
  EXPECT_EQ(loaded->versions()[0].message, "all kinds");
  EXPECT_EQ(loaded->save(), saved);
  EXPECT_EQ((*loaded->get(kRoot, "uint"))->as_uint(), 18446744073709551615u);
  EXPECT_EQ((*loaded->get(kRoot, "f64"))->as_f64(), 2.5);

  // The incremental save point: only what came after.
  EXPECT_TRUE(d.save_incremental().empty());
  ASSERT_TRUE(d.put(kRoot, "later", true).has_value());
  auto inc = d.save_incremental();
  ASSERT_FALSE(inc.empty());
  ASSERT_TRUE(loaded->load_incremental(inc).has_value());
  EXPECT_EQ(loaded->to_json(), d.to_json());
  EXPECT_EQ(loaded->save(), d.save());
}

TEST(CrdtErrors, BadCallsFailWithoutChangingTheDocument) {
  Document d("x");
  auto t = *d.put_object(kRoot, "t", ObjType::Text);
  auto l = *d.put_object(kRoot, "l", ObjType::List);
  ASSERT_TRUE(d.put(kRoot, "s", std::string("v")).has_value());
  d.commit();
  const auto before = d.clone().save();
  const ObjId missing(99, "nobody");
  const std::vector<std::pair<const char*, Result<void>>> calls = {
      {"put into text by key", d.put(t, "k", std::int64_t{1})},
      {"insert into a map", d.insert(kRoot, 0, std::int64_t{1})},
      {"insert past the end", d.insert(l, 1, std::int64_t{1})},
      {"put past the end", d.put(l, 0, std::int64_t{1})},
      {"splice past the end", d.splice_text(t, 1, 0, "x")},
      {"delete past the end", d.splice_text(t, 0, 1, "")},
      {"splice a list", d.splice_text(l, 0, 0, "x")},
      {"invalid UTF-8 text", d.splice_text(t, 0, 0, "\xff")},
      {"invalid UTF-8 value", d.put(kRoot, "k", std::string("\xc3"))},
      {"unknown object", d.put(missing, "k", std::int64_t{1})},
      {"increment a string", d.increment(kRoot, "s", 1)},
      {"mark a list", d.mark(l, 0, 0, "b", true)},
      {"mark past the end", d.mark(t, 0, 1, "b", true)},
  };
  for (const auto& [what, r] : calls) EXPECT_FALSE(r.has_value()) << what;
  EXPECT_EQ(d.pending_ops(), 0u);
  EXPECT_EQ(d.save(), before);
  EXPECT_FALSE(d.text(l).has_value());
  EXPECT_FALSE(d.keys(t).has_value());
  EXPECT_FALSE(Document::load(Bytes{}).has_value());
  EXPECT_EQ(ObjId::parse(t.to_string()), t);
  EXPECT_FALSE(ObjId::parse("5@zz").has_value());
}

TEST(CrdtSync, ForkCloneAndActors) {
  Document a("first");
  ASSERT_TRUE(a.put(kRoot, "k", std::int64_t{1}).has_value());
  a.commit();
  Document f = a.fork();
  EXPECT_NE(f.actor(), a.actor());
  EXPECT_EQ(f.to_json(), a.to_json());
  Document c = a.clone();
  EXPECT_EQ(c.actor(), "first");
  c.set_actor("second");
  ASSERT_TRUE(c.put(kRoot, "k", std::int64_t{2}).has_value());
  c.commit();
  EXPECT_EQ(c.versions().back().actor, "second");
  ASSERT_TRUE(a.merge(c).has_value());
  EXPECT_EQ(a.to_json()["k"], 2);
}

// A clone holds its own state: edits of the clone (a map of many keys, a small map, a text, a
// list) leave the original as it was, and the other way round.
TEST(CrdtSync, CloneAndOriginalEditIndependently) {
  Document a("first");
  auto big = *a.put_object(kRoot, "big", ObjType::Map);
  auto small = *a.put_object(kRoot, "small", ObjType::Map);
  auto text = *a.put_object(kRoot, "text", ObjType::Text);
  auto list = *a.put_object(kRoot, "list", ObjType::List);
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(a.put(big, "k" + std::to_string(i), std::int64_t{i}).has_value());
  ASSERT_TRUE(a.put(small, "x", std::int64_t{1}).has_value());
  ASSERT_TRUE(a.splice_text(text, 0, 0, "hello").has_value());
  ASSERT_TRUE(a.insert(list, 0, std::int64_t{1}).has_value());
  a.commit();
  const Json before = a.to_json();

  Document c = a.clone();
  for (int i = 0; i < 100; i += 2) ASSERT_TRUE(c.remove(big, "k" + std::to_string(i)).has_value());
  ASSERT_TRUE(c.put(big, "new", std::int64_t{-1}).has_value());
  ASSERT_TRUE(c.put(small, "x", std::int64_t{2}).has_value());
  ASSERT_TRUE(c.splice_text(text, 0, 1, "J").has_value());
  ASSERT_TRUE(c.insert(list, 1, std::int64_t{2}).has_value());
  c.commit();
  EXPECT_EQ(a.to_json(), before);

  ASSERT_TRUE(a.splice_text(text, 5, 0, "!").has_value());
  ASSERT_TRUE(a.remove(big, "k1").has_value());
  a.commit();
  EXPECT_EQ(c.text(text).value_or(""), "Jello");
  EXPECT_EQ(c.length(big).value_or(0), 51u);
  EXPECT_TRUE(c.get(big, "k1").value_or(std::nullopt).has_value());
  EXPECT_EQ(a.length(big).value_or(0), 99u);
  EXPECT_EQ(a.text(text).value_or(""), "hello!");
}

struct JoinCase {
  Scalar left, right;
  std::size_t spans;  // 1 when the two marks read as one span
};

TEST(CrdtMarks, AdjacentMarksJoinOnlyWhenTheirValuesAreEqual) {
  const JoinCase cases[] = {
      {std::string("u"), std::string("u"), 1},
      {std::string("u"), std::string("v"), 2},
      {0.0, -0.0, 1},  // equal as numbers
      {std::int64_t{1}, std::uint64_t{1}, 2},
      {true, true, 1},
      {true, false, 2},
  };
  for (const auto& c : cases) {
    Document d("x");
    auto t = *d.put_object(kRoot, "t", ObjType::Text);
    ASSERT_TRUE(d.splice_text(t, 0, 0, "abcd").has_value());
    ASSERT_TRUE(d.mark(t, 0, 2, "m", c.left).has_value());
    ASSERT_TRUE(d.mark(t, 2, 4, "m", c.right).has_value());
    auto marks = *d.marks(t);
    ASSERT_EQ(marks.size(), c.spans) << testing::PrintToString(c.right);
    EXPECT_EQ(marks.front().start, 0u);
    EXPECT_EQ(marks.back().end, 4u);
  }
}

TEST(CrdtMarks, ManyMarksAndLongTextsResolvePerCharacter) {
  Document d("x");
  auto t = *d.put_object(kRoot, "t", ObjType::Text);
  ASSERT_TRUE(d.splice_text(t, 0, 0, "abcdefghij").has_value());
  // Seven marks, each later one winning where it overlaps an earlier one of its name.
  ASSERT_TRUE(d.mark(t, 0, 4, "bold", true).has_value());
  ASSERT_TRUE(d.mark(t, 6, 8, "bold", true).has_value());
  ASSERT_TRUE(d.mark(t, 2, 7, "italic", true).has_value());
  ASSERT_TRUE(d.mark(t, 1, 3, "link", std::string("u")).has_value());
  ASSERT_TRUE(d.mark(t, 3, 5, "link", std::string("v")).has_value());
  ASSERT_TRUE(d.unmark(t, 3, 7, "bold").has_value());
  ASSERT_TRUE(d.mark(t, 5, 6, "link", std::string("u")).has_value());
  const std::vector<MarkSpan> want = {
      {0, 3, "bold", true},
      {1, 3, "link", std::string("u")},
      {2, 7, "italic", true},
      {3, 5, "link", std::string("v")},
      {5, 6, "link", std::string("u")},
      {7, 8, "bold", true},
  };
  EXPECT_EQ(*d.marks(t), want);
  EXPECT_EQ(d.text_with_marks(t)->marks, want);

  // A text longer than the reader's stack buffer, with a deleted stretch inside the mark.
  auto long_text = *d.put_object(kRoot, "long", ObjType::Text);
  ASSERT_TRUE(d.splice_text(long_text, 0, 0, std::string(3000, 'a')).has_value());
  ASSERT_TRUE(d.mark(long_text, 100, 2500, "bold", true).has_value());
  ASSERT_TRUE(d.splice_text(long_text, 1000, 500, "").has_value());
  EXPECT_EQ(*d.marks(long_text), (std::vector<MarkSpan>{{100, 2000, "bold", true}}));
  auto marked = *d.text_with_marks(long_text);
  EXPECT_EQ(marked.text, std::string(2500, 'a'));
  EXPECT_EQ(marked.marks, *d.marks(long_text));
}

TEST(CrdtRead, WholeObjectReadsMatchPerKeyReads) {
  Pair p;
  auto map = *p.a.put_object(kRoot, "map", ObjType::Map);
  ASSERT_TRUE(p.a.put(map, "n", Counter{1}).has_value());
  ASSERT_TRUE(p.a.put(map, "gone", std::int64_t{7}).has_value());
  ASSERT_TRUE(p.a.splice_text(p.text, 0, 0, "héllo world").has_value());
  ASSERT_TRUE(p.a.mark(p.text, 0, 5, "bold", true, Expand::After).has_value());
  for (std::int64_t i = 0; i < 4; ++i) ASSERT_TRUE(p.a.insert(p.list, 0, i).has_value());
  p.a.commit();
  p.sync();
  // Concurrent puts (a conflict), an increment, removals, a deleted marked character.
  ASSERT_TRUE(p.a.put(map, "k", std::string("from a")).has_value());
  ASSERT_TRUE(p.a.remove(map, "gone").has_value());
  ASSERT_TRUE(p.b.put(map, "k", std::string("from b")).has_value());
  ASSERT_TRUE(p.b.increment(map, "n", 4).has_value());
  ASSERT_TRUE(p.a.remove(p.list, 1).has_value());
  ASSERT_TRUE(p.b.insert_object(p.list, 2, ObjType::Map).has_value());
  ASSERT_TRUE(p.b.splice_text(p.text, 2, 1, "").has_value());
  p.a.commit();
  p.b.commit();
  p.sync();

  auto entries = *p.a.entries(map);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "k");
  EXPECT_EQ(entries[0].second, **p.a.get(map, "k"));
  EXPECT_EQ(entries[1].first, "n");
  EXPECT_EQ(entries[1].second.as_counter(), 5);
  // The walk over every entry gives each key once with all of get_all()'s values, in order.
  std::map<std::string, std::vector<Value>> walked;
  auto collect = [&](std::string_view key, std::span<const Value> values) {
    EXPECT_TRUE(walked.emplace(key, std::vector(values.begin(), values.end())).second) << key;
  };
  ASSERT_TRUE(p.a.for_each_entry(map, collect).has_value());
  ASSERT_EQ(walked.size(), 2u);
  EXPECT_EQ(walked["k"], *p.a.get_all(map, "k"));
  EXPECT_EQ(walked["k"].size(), 2u);
  EXPECT_EQ(walked["k"].back(), **p.a.get(map, "k"));
  ASSERT_EQ(walked["n"].size(), 1u);
  EXPECT_EQ(walked["n"][0].as_counter(), 5);
  walked.clear();
  ASSERT_TRUE(p.a.for_each_entry(kRoot, collect).has_value());
  std::vector<std::string> walked_root;
  for (const auto& [key, values] : walked) {
    walked_root.push_back(key);
    EXPECT_EQ(values, *p.a.get_all(kRoot, key));
  }
  EXPECT_EQ(walked_root, *p.a.keys(kRoot));
  auto root = *p.a.entries(kRoot);
  std::vector<std::string> root_keys;
  for (const auto& [k, v] : root) root_keys.push_back(k);
  EXPECT_EQ(root_keys, *p.a.keys(kRoot));
  EXPECT_EQ(root.back().second.object_id(), p.text);

  auto values = *p.a.values(p.list);
  ASSERT_EQ(values.size(), *p.a.length(p.list));
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], **p.a.get(p.list, i));
  EXPECT_EQ(ints(values), (std::vector<std::int64_t>{3, -1, 1, 0}));
  EXPECT_TRUE(values[1].is_object());
  auto chars = *p.a.values(p.text);
  ASSERT_EQ(chars.size(), 10u);
  EXPECT_EQ(chars[1].as_string(), "é");

  auto marked = *p.a.text_with_marks(p.text);
  EXPECT_EQ(marked.text, "hélo world");
  EXPECT_EQ(marked.marks, (std::vector<MarkSpan>{{0, 4, "bold", true}}));
  EXPECT_EQ(marked, (MarkedText{*p.a.text(p.text), *p.a.marks(p.text)}));

  EXPECT_FALSE(p.a.entries(p.list).has_value());
  EXPECT_FALSE(p.a.values(map).has_value());
  EXPECT_FALSE(p.a.text_with_marks(p.list).has_value());
  EXPECT_FALSE(p.a.entries(ObjId(99, "nobody")).has_value());
  auto never = [](std::string_view key, std::span<const Value>) { ADD_FAILURE() << key; };
  EXPECT_FALSE(p.a.for_each_entry(p.list, never).has_value());
  EXPECT_FALSE(p.a.for_each_entry(ObjId(99, "nobody"), never).has_value());
}

// The in-place walks hand out exactly what the copying reads give: every concurrent value of
// a key in order, a list's winners in order, and typed views that agree with the values.
TEST(CrdtRead, InPlaceReadsMatchCopiedReads) {
  Pair p;
  auto map = *p.a.put_object(kRoot, "map", ObjType::Map);
  ASSERT_TRUE(p.a.put(map, "flag", true).has_value());
  ASSERT_TRUE(p.a.put(map, "off", false).has_value());
  ASSERT_TRUE(p.a.put(map, "n", Counter{2}).has_value());
  ASSERT_TRUE(p.a.put(map, "bytes", Bytes{1, 2}).has_value());
  ASSERT_TRUE(p.a.put_object(map, "child", ObjType::Text).has_value());
  for (std::int64_t i = 0; i < 3; ++i) ASSERT_TRUE(p.a.insert(p.list, 0, i).has_value());
  p.a.commit();
  p.sync();
  // A conflict of two long strings (no short-string storage), a removed key, a list element
  // overwritten and one deleted, a map in the list.
  ASSERT_TRUE(p.a.put(map, "k", std::string(40, 'a')).has_value());
  ASSERT_TRUE(p.b.put(map, "k", std::string(40, 'b')).has_value());
  ASSERT_TRUE(p.b.increment(map, "n", 3).has_value());
  ASSERT_TRUE(p.a.remove(map, "off").has_value());
  ASSERT_TRUE(p.a.put(p.list, 0, std::string("first")).has_value());
  ASSERT_TRUE(p.b.remove(p.list, 1).has_value());
  ASSERT_TRUE(p.b.insert_object(p.list, 1, ObjType::Map).has_value());
  p.a.commit();
  p.b.commit();
  p.sync();

  std::map<std::string, std::vector<Value>> walked;
  ASSERT_TRUE(p.a.for_each_entry_view(map,
                                      [&](std::string_view key, std::span<const ValueView> views) {
                                        std::vector<Value> values;
                                        for (const auto& v : views) {
                                          Value value = v.value();
                                          EXPECT_EQ(v.as_string(), value.as_string()) << key;
                                          EXPECT_EQ(v.as_bool(), value.as_bool()) << key;
                                          EXPECT_EQ(v.is_object(), value.is_object()) << key;
                                          if (v.is_object())
                                            EXPECT_EQ(v.object_type(), value.object_type()) << key;
                                          values.push_back(std::move(value));
                                        }
                                        EXPECT_TRUE(walked.emplace(key, std::move(values)).second)
                                            << key;
                                      })
                  .has_value());
  std::vector<std::string> keys;
  for (const auto& [key, values] : walked) {
    keys.push_back(key);
    EXPECT_EQ(values, *p.a.get_all(map, key)) << key;
  }
  EXPECT_EQ(keys, *p.a.keys(map));
  ASSERT_EQ(walked["k"].size(), 2u);
  EXPECT_EQ(walked["n"].back().as_counter(), 5);
  EXPECT_EQ(walked["child"].back().object_type(), ObjType::Text);

  std::vector<Value> listed;
  ASSERT_TRUE(p.a.for_each_value_view(p.list,
                                      [&](const ValueView& v) {
                                        EXPECT_EQ(v.as_string(), v.value().as_string());
                                        listed.push_back(v.value());
                                      })
                  .has_value());
  EXPECT_EQ(listed, *p.a.values(p.list));
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed.front().as_string(), "first");

  auto never_entry = [](std::string_view key, std::span<const ValueView>) { ADD_FAILURE() << key; };
  auto never_value = [](const ValueView&) { ADD_FAILURE(); };
  EXPECT_FALSE(p.a.for_each_entry_view(p.list, never_entry).has_value());
  EXPECT_FALSE(p.a.for_each_entry_view(ObjId(99, "nobody"), never_entry).has_value());
  EXPECT_FALSE(p.a.for_each_value_view(map, never_value).has_value());
  EXPECT_FALSE(p.a.for_each_value_view(p.text, never_value).has_value());
  EXPECT_FALSE(p.a.for_each_value_view(ObjId(99, "nobody"), never_value).has_value());
}

// Key numbers name a key text alike in every map, whether the key came from a local edit or a
// peer's change, stay put as more keys arrive, and the numbered walk hands out what the plain
// walk does.
TEST(CrdtRead, KeyNumbersAreSharedByMapsAndStable) {
  Pair p;
  auto first = *p.a.put_object(kRoot, "first", ObjType::Map);
  ASSERT_TRUE(p.a.put(first, "shared", std::string("a")).has_value());
  ASSERT_TRUE(p.a.put(first, "mine", true).has_value());
  p.a.commit();
  p.sync();
  auto second = *p.b.get_object(kRoot, "first");
  auto other = *p.b.put_object(kRoot, "other", ObjType::Map);
  ASSERT_TRUE(p.b.put(other, "shared", std::string("b")).has_value());
  ASSERT_TRUE(p.b.put(other, "theirs", std::int64_t{1}).has_value());
  ASSERT_TRUE(p.b.put(second, "shared", std::string("c")).has_value());
  p.b.commit();
  p.sync();

  const auto shared = p.a.key_number("shared");
  ASSERT_TRUE(shared.has_value());
  EXPECT_FALSE(p.a.key_number("never").has_value());
  EXPECT_FALSE(p.a.key_number("").has_value());
  const auto theirs = p.a.key_number("theirs");
  ASSERT_TRUE(theirs.has_value());
  EXPECT_NE(*shared, *theirs);

  auto numbered_walk = [&](const ObjId& map) {
    std::map<std::string, std::pair<Document::KeyNumber, std::vector<Value>>> out;
    auto walked = p.a.for_each_entry_view(map, [&](Document::KeyNumber number, std::string_view key,
                                                   std::span<const ValueView> views) {
      EXPECT_LT(number, p.a.key_count()) << key;
      EXPECT_EQ(p.a.key_number(key), number) << key;
      std::vector<Value> values;
      for (const auto& v : views) values.push_back(v.value());
      out.emplace(std::string(key), std::make_pair(number, std::move(values)));
    });
    EXPECT_TRUE(walked.has_value());
    return out;
  };
  auto in_first = numbered_walk(first);
  auto in_other = numbered_walk(*p.a.get_object(kRoot, "other"));
  ASSERT_TRUE(in_first.contains("shared") && in_other.contains("shared"));
  EXPECT_EQ(in_first["shared"].first, *shared);
  EXPECT_EQ(in_other["shared"].first, *shared);
  EXPECT_EQ(in_other["theirs"].first, *theirs);
  for (const auto& [key, numbered] : in_first)
    EXPECT_EQ(numbered.second, *p.a.get_all(first, key)) << key;
  EXPECT_EQ(in_first.size(), p.a.keys(first)->size());

  // Many new keys later, the old ones keep their numbers.
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(p.a.put(first, "later " + std::to_string(i), true).has_value());
  p.a.commit();
  EXPECT_EQ(p.a.key_number("shared"), shared);
  EXPECT_EQ(p.a.key_number("theirs"), theirs);
  EXPECT_GE(p.a.key_count(), 300u);

  auto never = [](Document::KeyNumber, std::string_view key, std::span<const ValueView>) {
    ADD_FAILURE() << key;
  };
  EXPECT_FALSE(p.a.for_each_entry_view(p.list, never).has_value());
  EXPECT_FALSE(p.a.for_each_entry_view(ObjId(99, "nobody"), never).has_value());
}

TEST(CrdtJson, LargeMapKeepsKeysInByteOrder) {
  Document d("x");
  auto map = *d.put_object(kRoot, "m", ObjType::Map);
  constexpr int kKeys = 5000;
  for (int i = kKeys - 1; i >= 0; --i)
    ASSERT_TRUE(d.put(map, "k" + std::to_string(i), std::int64_t{i}).has_value());
  Json json = d.to_json(map);
  ASSERT_EQ(json.size(), static_cast<std::size_t>(kKeys));
  std::string previous;
  for (const auto& [key, value] : json.items()) {
    EXPECT_LT(previous, key);
    EXPECT_EQ(value, std::stoi(key.substr(1)));
    previous = key;
  }
  EXPECT_EQ(json["k42"], 42);
}

}  // namespace
}  // namespace pelm::crdt
