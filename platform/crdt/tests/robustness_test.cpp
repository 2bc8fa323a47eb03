// Untrusted bytes and real editing traces.
//
// The corruption sweep loads every truncation and every single-byte change of small saved
// documents (one stored raw, one compressed) into a document that already has content and a
// queued change: each load either fails and leaves the target exactly as it was (value, heads,
// queue, save bytes), or succeeds with a document that saves and reloads.
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "../src/engine.hpp"
#include "../src/impl.hpp"
#include "pelm/base/json.hpp"
#include "pelm/crdt/document.hpp"

namespace pelm::crdt {
namespace {

struct Snapshot {
  Json value;
  std::vector<ChangeHash> heads;
  std::size_t queued;
  Bytes saved;
  explicit Snapshot(const Document& d)
      : value(d.to_json()), heads(d.heads()), queued(d.queued_changes()), saved(d.clone().save()) {}
  bool operator==(const Snapshot&) const = default;
};

// A target with content and one change waiting for a dependency it does not have.
Document make_target() {
  Document other("other");
  (void)other.put(kRoot, "o", std::int64_t{1});
  other.commit();
  (void)other.save_incremental();
  (void)other.put(kRoot, "o", std::int64_t{2});
  other.commit();
  Bytes waiting = other.save_incremental();
  Document target("target");
  (void)target.put(kRoot, "mine", std::string("kept"));
  target.commit();
  (void)target.load_incremental(waiting);
  return target;
}

Bytes small_document(bool large) {
  Document d("writer");
  auto t = *d.put_object(kRoot, "t", ObjType::Text);
  (void)d.splice_text(t, 0, 0, large ? std::string(300, 'x') + "ü😀" : "héllo");
  (void)d.mark(t, 1, 3, "bold", true, Expand::After);
  auto l = *d.put_object(kRoot, "l", ObjType::List);
  (void)d.insert(l, 0, 1.5);
  (void)d.insert(l, 1, Bytes{1, 2});
  (void)d.put(kRoot, "n", Counter{3});
  d.commit(std::string("one"), 77);
  (void)d.increment(kRoot, "n", 2);
  (void)d.splice_text(t, 2, 1, "");
  d.commit();
  return d.save();
}

void try_load(const Bytes& bytes, Document& target, const Snapshot& before, std::size_t& ok) {
  auto r = target.load_incremental(bytes);
  if (!r) {
    ASSERT_EQ(Snapshot(target), before) << "failed load changed the target";
    return;
  }
  ++ok;
  auto fresh = Document::load(bytes);
  if (fresh) {
    auto again = Document::load(fresh->save());
    ASSERT_TRUE(again.has_value());
    ASSERT_EQ(again->to_json(), fresh->to_json());
  }
  target = make_target();
}

TEST(CrdtCorruption, EveryTruncationAndByteChangeFailsCleanlyOrLoads) {
  for (bool large : {false, true}) {
    const Bytes good = small_document(large);
    ASSERT_TRUE(Document::load(good).has_value());
    Document target = make_target();
    const Snapshot before(target);
    ASSERT_EQ(before.queued, 1u);
    std::size_t ok = 0, tried = 0;
    for (std::size_t n = 0; n < good.size(); ++n) {
      Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
      try_load(cut, target, before, ok);
      ++tried;
    }
    for (std::size_t i = 0; i < good.size(); ++i) {
      for (int delta = 1; delta < 256; ++delta) {
        Bytes bad = good;
        bad[i] = static_cast<std::uint8_t>(bad[i] + delta);
        try_load(bad, target, before, ok);
        ++tried;
        if (HasFatalFailure()) return;
      }
    }
    // Some changes land in unused bits or values and still load; most must be refused.
    EXPECT_LT(ok, tried / 2) << "size " << good.size();
  }
}

TEST(CrdtCorruption, TinyInputsClaimingHugeCountsFailFast) {
  // Magic, version, raw body: 1 actor "a", 0 keys, then 2^62 changes and ops.
  const Bytes claims = {'P',  'C',  'R',  'D',  'T',  2,    0,    1,    1,    'a',
                        0,    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3f,
                        0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x3f, 24};
  EXPECT_FALSE(Document::load(claims).has_value());
  // A table claiming 2^60 actors.
  const Bytes actors = {'P',  'C',  'R',  'D',  'T',  2,    0,    0x80,
                        0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10};
  EXPECT_FALSE(Document::load(actors).has_value());
  // A zstd frame header claiming a huge content size, with no content.
  const Bytes zstd = {'P',  'C',  'R',  'D',  'T',  2,    1,    0x28, 0xb5, 0x2f,
                      0xfd, 0xe4, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
  EXPECT_FALSE(Document::load(zstd).has_value());
}

// A change set stored raw, taken apart into its header and columns (and put back together), so
// that single values can be changed in place.
struct RawSet {
  std::uint8_t version = 0;
  Bytes tables;  // the actor and key tables as stored
  std::uint64_t changes = 0, ops = 0;
  std::vector<Bytes> columns;

  static std::uint64_t uvar(const Bytes& b, std::size_t& at) {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const std::uint8_t x = b.at(at++);
      v |= std::uint64_t{x & 0x7fu} << shift;
      if (!(x & 0x80)) return v;
    }
  }
  static void put(Bytes& b, std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) b.push_back(static_cast<std::uint8_t>((v & 0x7f) | 0x80));
    b.push_back(static_cast<std::uint8_t>(v));
  }
  explicit RawSet(const Bytes& file) {
    EXPECT_EQ(file.at(6), 0) << "stored raw";
    version = file.at(5);
    std::size_t at = 7;
    for (int table = 0; table < 2; ++table)
      for (auto n = uvar(file, at); n > 0; --n) at += uvar(file, at);
    tables.assign(file.begin() + 7, file.begin() + static_cast<std::ptrdiff_t>(at));
    changes = uvar(file, at);
    ops = uvar(file, at);
    std::vector<std::size_t> lengths(uvar(file, at));
    for (auto& len : lengths) len = uvar(file, at);
    for (std::size_t len : lengths) {
      const auto from = file.begin() + static_cast<std::ptrdiff_t>(at);
      columns.emplace_back(from, from + static_cast<std::ptrdiff_t>(len));
      at += len;
    }
    EXPECT_EQ(at, file.size());
  }
  Bytes bytes() const {
    Bytes out = {'P', 'C', 'R', 'D', 'T', version, 0};
    out.insert(out.end(), tables.begin(), tables.end());
    put(out, changes);
    put(out, ops);
    put(out, columns.size());
    for (const auto& c : columns) put(out, c.size());
    for (const auto& c : columns) out.insert(out.end(), c.begin(), c.end());
    return out;
  }
};

constexpr std::size_t kValues = 22, kValueBytes = 23, kHashVersions = 24;

// One edit of a raw set, and the words of the error it must be refused with.
struct RawCase {
  const char* what;
  std::function<void(RawSet&)> change;
  const char* message;
};

// Each edited set is refused by name, both as a whole document and into an existing one, which
// is left as it was.
void expect_refused(const RawSet& raw, const std::vector<RawCase>& cases) {
  Document target = make_target();
  const Snapshot before(target);
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.what);
    RawSet changed = raw;
    c.change(changed);
    const Bytes bad = changed.bytes();
    auto loaded = Document::load(bad);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().display().find(c.message), std::string::npos)
        << loaded.error().display();
    auto applied = target.load_incremental(bad);
    ASSERT_FALSE(applied.has_value());
    EXPECT_NE(applied.error().display().find(c.message), std::string::npos)
        << applied.error().display();
    EXPECT_EQ(Snapshot(target), before);
  }
}

// A run record that does not hold what it claims is refused by name.
TEST(CrdtCorruption, BadRunRecordsAreRefused) {
  Document d("a");
  const ObjId t = *d.put_object(kRoot, "t", ObjType::Text);
  ASSERT_TRUE(d.splice_text(t, 0, 0, "abcd").has_value());
  d.commit();
  const Bytes good = d.save();
  const RawSet raw(good);
  ASSERT_EQ(raw.columns.size(), detail::kChangeSetColumns);
  ASSERT_EQ(raw.columns[kValues], Bytes{4});  // the run's character count
  ASSERT_EQ(raw.bytes(), good);
  ASSERT_TRUE(Document::load(good).has_value());
  // The same set in the version without runs: no column of hash versions.
  RawSet v2 = raw;
  v2.version = 2;
  v2.columns.pop_back();
  RawSet v3 = v2;
  v3.version = 3;
  ASSERT_TRUE(Document::load(v3.bytes()).has_value());

  const std::vector<RawCase> cases = {
      // Its characters after the first then count as ops without a byte of their own.
      {"a run in the version without runs", [&](RawSet& f) { f = v2; }, "counts exceed the data"},
      {"a run of one character", [](RawSet& f) { f.columns[kValues][0] = 1; }, "bad run length"},
      {"a run past the change's ops", [](RawSet& f) { f.columns[kValues][0] = 5; },
       "bad run length"},
      // The character left over is read as an op the columns do not hold.
      {"a run shorter than its text", [](RawSet& f) { f.columns[kValues][0] = 3; },
       "truncated or malformed"},
      {"a run with a byte that is not UTF-8", [](RawSet& f) { f.columns[kValueBytes][2] = 0xff; },
       "bad character"},
      {"a run with a character in long form", [](RawSet& f) { f.columns[kValueBytes][1] = 0xc0; },
       "bad character"},
  };
  expect_refused(raw, cases);
}

// The hash version of each change: a value no reader knows, a column that ends early or runs
// on, a column in a version that has none (or none in one that has it) are refused by name.
// A change whose version is changed is another change: its hash changes with it (it holds a
// run), so a target that holds the original refuses it as a second change with the same seq.
TEST(CrdtCorruption, BadOrForgedHashVersionsAreRefused) {
  Document d("a");
  const ObjId t = *d.put_object(kRoot, "t", ObjType::Text);
  ASSERT_TRUE(d.splice_text(t, 0, 0, "abcd").has_value());
  d.commit();
  ASSERT_TRUE(d.splice_text(t, 4, 0, "e").has_value());
  d.commit();
  const Bytes good = d.save();
  const RawSet raw(good);
  ASSERT_EQ(raw.columns[kHashVersions], (Bytes{2, 2}));

  const std::vector<RawCase> cases = {
      {"version 0", [](RawSet& f) { f.columns[kHashVersions][1] = 0; },
       "unknown change hash version 0"},
      {"version 3", [](RawSet& f) { f.columns[kHashVersions][0] = 3; },
       "unknown change hash version 3"},
      {"a version taking two bytes", [](RawSet& f) { f.columns[kHashVersions][0] = 0x82; },
       "unknown change hash version 258"},
      {"a column that ends early", [](RawSet& f) { f.columns[kHashVersions].pop_back(); },
       "truncated change columns"},
      {"a column with a byte left over", [](RawSet& f) { f.columns[kHashVersions].push_back(2); },
       "unread bytes"},
      {"the column in version 3", [](RawSet& f) { f.version = 3; }, "bad column header"},
      {"no column in version 4", [](RawSet& f) { f.columns.pop_back(); }, "bad column header"},
  };
  expect_refused(raw, cases);

  // The paste claimed as hashed per character.
  RawSet forged = raw;
  forged.columns[kHashVersions][0] = 1;
  auto alone = Document::load(forged.bytes());
  ASSERT_TRUE(alone.has_value());
  EXPECT_NE(alone->heads(), d.heads());
  EXPECT_EQ(alone->text(t).value(), "abcde");
  Document holder = d.clone();
  const Snapshot held(holder);
  auto refused = holder.load_incremental(forged.bytes());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().display().find("same actor and sequence number"), std::string::npos)
      << refused.error().display();
  EXPECT_EQ(Snapshot(holder), held);
  // The typed character holds no run: either version gives it the same hash.
  RawSet same = raw;
  same.columns[kHashVersions][1] = 1;
  auto reloaded = Document::load(same.bytes());
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->heads(), d.heads());
}

// A file past a load limit is refused with an error naming the limit; the same file loads
// when the caller raises that limit.
TEST(CrdtLoadLimits, EachLimitRefusesAFileThatExceedsItAndCanBeRaised) {
  // 300 maps, each in the one before: 300 objects, 300 deep.
  Document deep("a");
  ObjId at = kRoot;
  for (int i = 0; i < 300; ++i) at = *deep.put_object(at, "m", ObjType::Map);
  const Bytes nested = deep.save();
  // 3,000 characters of incompressible text in one object.
  Document wide("a");
  ObjId t = *wide.put_object(kRoot, "t", ObjType::Text);
  std::string chars;
  std::uint32_t x = 1;
  for (int i = 0; i < 3000; ++i)
    chars.push_back(static_cast<char>('a' + (x = x * 1103515245 + 12345) % 26));
  ASSERT_TRUE(wide.splice_text(t, 0, 0, chars).has_value());
  const Bytes text = wide.save();

  struct Case {
    const char* limit;
    const Bytes* file;
    LoadLimits refusing;
  };
  const Case cases[] = {
      {"max_depth", &nested, {}},  // the default
      {"max_depth", &nested, {.max_depth = 299}},
      {"max_objects", &nested, {.max_objects = 299, .max_depth = 1000}},
      {"max_ops", &text, {.max_ops = 3000}},
      {"max_bytes", &text, {.max_bytes = 1000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto refused = Document::load(*c.file, "b", c.refusing);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find(c.limit), std::string::npos)
        << refused.error().message();
  }
  const LoadLimits raised{
      .max_bytes = 1u << 20, .max_ops = 3001, .max_objects = 300, .max_depth = 300};
  for (const Bytes* file : {&nested, &text}) {
    auto loaded = Document::load(*file, "b", raised);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  }
  EXPECT_EQ(Document::load(text, "b", raised)->text(t).value(), chars);
}

// A file of many objects compresses to almost nothing (a million nested maps take 303 bytes), so
// the object limits are checked as the ops are read: a file past one is refused within the ops
// that cross it, not after its whole change has been decoded.
TEST(CrdtLoadLimits, ObjectLimitsRefuseAsTheOpsAreReadNotAfterTheChange) {
  constexpr int kObjects = 5000;
  Document nested("a"), side_by_side("a");
  ObjId at = kRoot;
  for (int i = 0; i < kObjects; ++i) {
    at = *nested.put_object(at, "m", ObjType::Map);
    ASSERT_TRUE(side_by_side.put_object(kRoot, "m" + std::to_string(i), ObjType::List));
  }
  struct Case {
    const char* limit;
    Bytes file;
    LoadLimits limits;
  };
  const Case cases[] = {
      {"max_depth", nested.save(), {.max_depth = 10}},
      {"max_objects", side_by_side.save(), {.max_objects = 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    detail::ChangeReader reader;
    ASSERT_TRUE(reader.open(c.file));
    ASSERT_EQ(reader.change_count(), 1u);
    reader.limit_objects(c.limits);
    detail::ReadChange change;
    auto read = reader.next(change);
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().message().find(c.limit), std::string::npos) << read.error().message();
    EXPECT_LE(change.ops.size(), 10u);  // the ops read before the one past the limit
    auto loaded = Document::load(c.file, "b", c.limits);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_NE(loaded.error().message().find(c.limit), std::string::npos);
  }
}

// Inputs the fuzzer once found a fault with; each must hold the same invariants as the fuzz
// target: a loaded document reloads from its own save to the same value, and a failed
// incremental load leaves the target as it was.
TEST(CrdtCorruption, FuzzCrashersStayFixed) {
  const std::string dir = std::string(PELM_CRDT_TEST_DIR) + "/fuzz-crashers";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ++files;
    if (auto doc = Document::load(bytes)) {
      auto again = Document::load(doc->save());
      ASSERT_TRUE(again.has_value()) << entry.path() << ": " << again.error().display();
      EXPECT_EQ(again->to_json(), doc->to_json()) << entry.path();
      EXPECT_EQ(again->heads(), doc->heads()) << entry.path();
    }
    Document target = make_target();
    const Snapshot before(target);
    if (!target.load_incremental(bytes)) {
      EXPECT_EQ(Snapshot(target), before) << entry.path();
    }
  }
  EXPECT_GT(files, 0u);
}

struct TracePatch {
  std::size_t pos, del;
  std::string ins;
};

std::string trace_path(const std::string& name) {
  return std::string(PELM_SHARED_DATA) + "/editing-traces/" + name;
}

// Skips the calling test when the shared data beside the repository is absent.
#define SKIP_WITHOUT_TRACE(name)                                                      \
  if (!std::filesystem::exists(trace_path(name)))                                     \
  GTEST_SKIP() << "shared data not present: " << trace_path(name)

Json read_trace(const std::string& name) {
  std::string path = trace_path(name);
  gzFile f = gzopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr) << path;
  std::string raw;
  char buf[1 << 16];
  int n;
  while (f && (n = gzread(f, buf, sizeof buf)) > 0) raw.append(buf, static_cast<std::size_t>(n));
  if (f) gzclose(f);
  auto j = json::parse(raw);
  EXPECT_TRUE(j.has_value());
  return j ? *j : Json();
}

TEST(CrdtTraces, SequentialTraceReplaysToItsEndContentAndReloads) {
  SKIP_WITHOUT_TRACE("sveltecomponent.json.gz");
  Json trace = read_trace("sveltecomponent.json.gz");
  Document d("svelte");
  auto t = *d.put_object(kRoot, "text", ObjType::Text);
  for (const auto& txn : trace["txns"]) {
    for (const auto& p : txn["patches"])
      ASSERT_TRUE(d.splice_text(t, p[0].get<std::size_t>(), p[1].get<std::size_t>(),
                                p[2].get<std::string>())
                      .has_value());
    d.commit();
  }
  ASSERT_EQ(*d.text(t), trace["endContent"].get<std::string>());
  auto saved = d.save();
  auto loaded = Document::load(saved);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded->text(t), *d.text(t));
  EXPECT_EQ(loaded->save(), saved);
}

// Two authors editing concurrently: every transaction starts from the state after its parents
// (a fork of one, merged with the others) and the merge of all branches is the end content.
TEST(CrdtTraces, ConcurrentTraceMergesToItsEndContent) {
  SKIP_WITHOUT_TRACE("friendsforever_concurrent.json.gz");
  Json trace = read_trace("friendsforever_concurrent.json.gz");
  const auto& txns = trace["txns"];
  Document base("base");
  auto t = *base.put_object(kRoot, "text", ObjType::Text);
  base.commit();
  std::vector<std::optional<Document>> states(txns.size());
  std::vector<std::size_t> children_left(txns.size());
  for (std::size_t i = 0; i < txns.size(); ++i) {
    const auto& txn = txns[i];
    children_left[i] = txn["numChildren"].get<std::size_t>();
    const auto& parents = txn["parents"];
    Document doc = base.clone();
    for (std::size_t k = 0; k < parents.size(); ++k) {
      auto p = parents[k].get<std::size_t>();
      ASSERT_TRUE(states[p].has_value());
      if (k == 0) {
        doc = children_left[p] == 1 ? std::move(*states[p]) : states[p]->clone();
      } else {
        ASSERT_TRUE(doc.merge(*states[p]).has_value());
      }
      if (--children_left[p] == 0) states[p].reset();
    }
    doc.set_actor("agent-" + std::to_string(txn["agent"].get<int>()));
    for (const auto& p : txn["patches"])
      ASSERT_TRUE(doc.splice_text(t, p[0].get<std::size_t>(), p[1].get<std::size_t>(),
                                  p[2].get<std::string>())
                      .has_value());
    doc.commit();
    states[i] = std::move(doc);
  }
  Document all("final");
  for (auto& s : states)
    if (s) {
      ASSERT_TRUE(all.merge(*s).has_value());
    }
  EXPECT_EQ(*all.text(t), trace["endContent"].get<std::string>());
}

// ---- whole loads hashed on a second thread ----
//
// Whole loads that hash on a second thread against the same loads hashed on the loading
// thread: the same hashes, heads and saved bytes for good files, the same error for bad ones
// (an op broken late in the set, a dependency named by a hash that is wrong), and nothing
// loaded when either side fails.

using HashThread = Document::Impl::HashThread;

// What a whole load gives: every hash in set order, the heads, the saved bytes; or the error.
struct Outcome {
  bool ok = false;
  std::string error;
  std::vector<ChangeHash> hashes;
  std::vector<std::uint32_t> heads;
  Bytes saved;
  bool operator==(const Outcome&) const = default;
};
void PrintTo(const Outcome& o, std::ostream* out) {
  if (!o.ok) {
    *out << "error: " << o.error;
    return;
  }
  *out << o.hashes.size() << " changes, " << o.heads.size() << " heads, " << o.saved.size()
       << " bytes saved, hashes";
  for (const auto& h : o.hashes) *out << " " << h.hex().substr(0, 8);
}

Outcome load_with(const Bytes& bytes, HashThread hash_thread) {
  Document::Impl impl("loader");
  Outcome out;
  auto r = impl.load_whole(bytes, LoadLimits{}, hash_thread);
  if (!r) {
    out.error = r.error().display();
    return out;
  }
  out.ok = true;
  for (std::size_t i = 0; i < impl.changes.size(); ++i) out.hashes.push_back(impl.hashes[i]);
  out.heads = impl.heads;
  out.saved = impl.encode(impl.canonical_order());
  return out;
}

// Many one-edit changes by two actors with merges between them (changes of two deps), map
// puts with times and messages, a list, a counter, marks and deletes: past the size at which a
// load hashes on a second thread.
Bytes edited_document() {
  Document a("alice"), b("bob");
  const ObjId t = *a.put_object(kRoot, "text", ObjType::Text);
  const ObjId l = *a.put_object(kRoot, "list", ObjType::List);
  (void)a.put(kRoot, "n", Counter{0});
  a.commit();
  (void)b.merge(a);
  const std::string typed = "the quick brown fox jumps over the lazy dog; ";
  for (int round = 0; round < 8; ++round) {
    for (char ch : typed) {
      const std::size_t len = *a.length(t);
      (void)a.splice_text(t, len, 0, std::string(1, ch));
      a.commit();
    }
    for (int k = 0; k < 12; ++k) {
      (void)b.splice_text(t, static_cast<std::size_t>(k), 0, "é");
      b.commit();
      (void)b.insert(l, 0, std::int64_t{k});
      b.commit(std::string("bob ") + std::to_string(k), 1000 + k);
    }
    (void)a.increment(kRoot, "n", round + 1);
    (void)a.put(kRoot, "round", std::int64_t{round});
    a.commit(std::string("round"), 5000 + round);
    (void)a.splice_text(t, 3, 2, "");
    (void)a.mark(t, 1, 6, "bold", true, Expand::After);
    a.commit();
    (void)a.merge(b);
    (void)b.merge(a);
  }
  for (char ch : typed) {
    (void)a.splice_text(t, *a.length(t), 0, std::string(1, ch));
    a.commit();
  }
  return a.save();
}

// A long history typed a character per change (some of them two or three bytes long, some
// deleted), with more changes than one block of the hash store holds.
Bytes typed_document() {
  Document d("typist");
  const ObjId t = *d.put_object(kRoot, "t", ObjType::Text);
  d.commit();
  const char* const typed[] = {"a", "b", "é", " ", "€", "z"};
  const std::size_t n = detail::HashStore::kBlock + 4000;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t len = *d.length(t);
    if (i % 7 == 6) {
      (void)d.splice_text(t, len - 1, 1, "");
    } else {
      (void)d.splice_text(t, len, 0, typed[i % 6]);
    }
    d.commit();
  }
  return d.save();
}

// Many authors typing in turn, each change after the one before by another author: the hash
// state after each author's bytes is kept for all of them at once, and the text's runs (one
// character each, a different author each) make its run index split leaves in the middle.
Document authors_in_turn_document() {
  Document d("author-000");
  const ObjId t = *d.put_object(kRoot, "t", ObjType::Text);
  d.commit();
  char name[32];
  for (int i = 0; i < 3000; ++i) {
    std::snprintf(name, sizeof name, "author-%03d", (i * 7) % 300);
    d.set_actor(name);
    (void)d.splice_text(t, static_cast<std::size_t>(i % 5 == 4 ? i / 2 : i), 0,
                        i % 3 ? "x" : "\u00e9");
    d.commit();
  }
  return d;
}

// One paste of more characters than ops a load hashes aside from, then a few edits.
Bytes pasted_document() {
  Document d("paster");
  const ObjId t = *d.put_object(kRoot, "t", ObjType::Text);
  std::string text;
  for (int i = 0; i < 70000; ++i) text.push_back(static_cast<char>('a' + i % 26));
  (void)d.splice_text(t, 0, 0, text);
  d.commit();
  (void)d.splice_text(t, 10, 5, "ünïcode");
  d.commit();
  (void)d.put(kRoot, "k", std::string("v"));
  d.commit();
  return d.save();
}

// A saved file taken apart into its tables and columns, to be changed and written again with
// its body stored raw.
struct Parts {
  std::uint8_t version = 0;
  std::string tables;  // the actor and key tables, as stored
  std::uint64_t changes = 0, ops = 0;
  std::array<std::string, kChangeSetColumns> cols;

  static std::uint64_t varint(const std::string& s, std::size_t& at) {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<std::uint8_t>(s.at(at++));
      v |= std::uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) return v;
    }
  }
  static void put_varint(std::string& out, std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    out.push_back(static_cast<char>(v));
  }

  explicit Parts(const Bytes& file) {
    version = file.at(5);
    std::string body(file.begin() + 7, file.end());
    if (file.at(6) == 1) {
      std::string out(ZSTD_getFrameContentSize(body.data(), body.size()), '\0');
      const std::size_t n = ZSTD_decompress(out.data(), out.size(), body.data(), body.size());
      EXPECT_EQ(n, out.size());
      body = out;
    }
    std::size_t at = 0;
    for (int table = 0; table < 2; ++table) {
      const std::uint64_t n = varint(body, at);
      for (std::uint64_t i = 0; i < n; ++i) at += varint(body, at);
    }
    tables = body.substr(0, at);
    changes = varint(body, at);
    ops = varint(body, at);
    EXPECT_EQ(varint(body, at), kChangeSetColumns);
    std::array<std::uint64_t, kChangeSetColumns> lens{};
    for (auto& len : lens) len = varint(body, at);
    for (std::size_t c = 0; c < kChangeSetColumns; ++c) {
      cols[c] = body.substr(at, lens[c]);
      at += lens[c];
    }
    EXPECT_EQ(at, body.size());
  }

  Bytes bytes() const {
    std::string body = tables;
    put_varint(body, changes);
    put_varint(body, ops);
    put_varint(body, kChangeSetColumns);
    for (const auto& c : cols) put_varint(body, c.size());
    for (const auto& c : cols) body += c;
    Bytes out = {'P', 'C', 'R', 'D', 'T', version, 0};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  // Where the `k`-th varint of column `c` starts.
  std::size_t varint_at(std::size_t c, std::uint64_t k) const {
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < k; ++i) varint(cols[c], at);
    return at;
  }
};

// Column numbers (see docs/crdt-format.md).
constexpr std::size_t kSeq = 1, kNDeps = 6, kDeps = 7, kDepHash = 8, kAction = 10, kStr = 23;

// The position among all deps of the first dep of change `c`.
std::uint64_t first_dep_of(const Parts& p, std::uint64_t c) {
  std::size_t at = 0;
  std::uint64_t deps = 0;
  for (std::uint64_t i = 0; i < c; ++i) deps += Parts::varint(p.cols[kNDeps], at);
  EXPECT_GT(Parts::varint(p.cols[kNDeps], at), 0u) << "change " << c << " has no deps";
  return deps;
}

// Names the first dep of change `c` by a hash instead of its place in the set: its own hash
// (`hashes` in set order), or `instead`.
Bytes with_dep_by_hash(const Bytes& file, std::uint64_t c, const std::vector<ChangeHash>& hashes,
                       std::optional<ChangeHash> instead = std::nullopt) {
  Parts p(file);
  EXPECT_TRUE(p.cols[kDepHash].empty());
  const std::size_t at = p.varint_at(kDeps, first_dep_of(p, c));
  std::size_t end = at;
  const std::uint64_t back = Parts::varint(p.cols[kDeps], end);
  EXPECT_TRUE(back > 0 && back <= c);
  const ChangeHash hash = instead ? *instead : hashes.at(c - back);
  p.cols[kDeps].replace(at, end - at, std::string(1, '\0'));
  p.cols[kDepHash].assign(reinterpret_cast<const char*>(hash.bytes.data()), 32);
  return p.bytes();
}

TEST(CrdtWholeLoad, HashingOnASecondThreadGivesTheSameDocument) {
  Document authors = authors_in_turn_document();
  const struct {
    const char* name;
    Bytes file;
    const Document* writer = nullptr;  // the document saved, when at hand
  } cases[] = {
      {"many small changes, merges", edited_document()},
      {"one long paste", pasted_document()},
      {"small", small_document(false)},
      {"more changes than a block of hashes", typed_document()},
      {"many authors in turn", authors.save(), &authors},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome serial = load_with(c.file, HashThread::Never);
    ASSERT_TRUE(serial.ok) << serial.error;
    EXPECT_EQ(serial.saved, c.file);
    EXPECT_EQ(load_with(c.file, HashThread::Always), serial);
    EXPECT_EQ(load_with(c.file, HashThread::WhenItPays), serial);
    // The same as the hashes the writer computed as it committed (or, without the writer,
    // as a public load gives them).
    auto doc = Document::load(c.file);
    ASSERT_TRUE(doc.has_value());
    std::vector<ChangeHash> written;
    for (const auto& info : (c.writer ? *c.writer : *doc).get_changes({}))
      written.push_back(info.hash);
    std::vector<ChangeHash> loaded = serial.hashes;
    std::sort(written.begin(), written.end());
    std::sort(loaded.begin(), loaded.end());
    EXPECT_EQ(loaded, written);
  }
  // The big sets are past the size that takes a second thread on its own.
  ChangeReader edited, pasted;
  ASSERT_TRUE(edited.open(cases[0].file).has_value());
  ASSERT_TRUE(pasted.open(cases[1].file).has_value());
  EXPECT_GE(edited.change_count(), 512u);
  EXPECT_GE(pasted.op_count(), 65536u);
  ChangeReader typed;
  ASSERT_TRUE(typed.open(cases[3].file).has_value());
  EXPECT_GT(typed.change_count(), detail::HashStore::kBlock);
}

// Each file is loaded both ways: the same outcome, and a bad one loads nothing through the
// public call either.
TEST(CrdtWholeLoad, FailuresFoundOnEitherSideAreTheSameFailures) {
  const Bytes good = edited_document();
  const Outcome original = load_with(good, HashThread::Never);
  ASSERT_TRUE(original.ok) << original.error;
  const Parts parts(good);
  const std::uint64_t n = parts.changes;
  ASSERT_GE(n, 512u);
  const std::uint64_t late = n - 3;  // a change with a dep, near the end of the set

  auto edit = [&](auto change) {
    Parts p = parts;
    change(p);
    return p.bytes();
  };
  const auto& hashes = original.hashes;
  auto flipped = [](ChangeHash h) {
    h.bytes[31] ^= 1;
    return h;
  };
  const struct {
    const char* name;
    Bytes file;
    const char* error;  // empty: loads, to the original document
  } cases[] = {
      {"stored raw", edit([](Parts&) {}), ""},
      {"a late dep by its hash", with_dep_by_hash(good, late, hashes), ""},
      {"an early dep by its hash", with_dep_by_hash(good, 1, hashes), ""},
      {"a dep by a wrong hash", with_dep_by_hash(good, late, hashes, flipped(hashes[late - 1])),
       "depends on changes it does not contain"},
      {"a dep by the hash of a later change",
       with_dep_by_hash(good, late, hashes, hashes[late + 1]),
       "depends on changes it does not contain"},
      {"the last op's action broken",
       edit([](Parts& p) { p.cols[kAction].back() = 7; }), "bad op action"},
      {"the last character not UTF-8",
       edit([](Parts& p) { p.cols[kStr].back() = static_cast<char>(0xff); }), "bad character"},
      {"the last character a stray continuation byte",
       edit([](Parts& p) { p.cols[kStr].back() = static_cast<char>(0x80); }), "bad character"},
      {"the last character a lead byte with nothing after it",
       edit([](Parts& p) { p.cols[kStr].back() = static_cast<char>(0xc3); }), "bad character"},
      {"a late change skipping a seq",
       edit([&](Parts& p) {
         const std::size_t at = p.varint_at(kSeq, late);
         ASSERT_EQ(p.cols[kSeq][at], 0);
         p.cols[kSeq][at] = 1;
       }),
       "earlier changes by its actor are missing"},
      {"the last op cut off", edit([](Parts& p) { p.cols[kAction].pop_back(); }), "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome serial = load_with(c.file, HashThread::Never);
    const Outcome aside = load_with(c.file, HashThread::Always);
    EXPECT_EQ(aside, serial);
    const std::string expected = c.error;
    if (expected.empty()) {
      ASSERT_TRUE(serial.ok) << serial.error;
      EXPECT_EQ(serial.hashes, original.hashes);
      EXPECT_EQ(serial.heads, original.heads);
      EXPECT_EQ(serial.saved, good);
    } else {
      EXPECT_FALSE(serial.ok);
      EXPECT_NE(serial.error.find(expected), std::string::npos) << serial.error;
    }
    EXPECT_EQ(Document::load(c.file).has_value(), expected.empty());
  }
}

// Every truncation and a spread of byte changes of small files, stored raw and compressed:
// with a second thread the load fails with the same error or gives the same document.
TEST(CrdtWholeLoad, DamagedFilesFailAlikeWithAndWithoutTheSecondThread) {
  Document d("writer");
  const ObjId t = *d.put_object(kRoot, "t", ObjType::Text);
  (void)d.splice_text(t, 0, 0, "ab");
  d.commit();
  const Bytes tiny = d.save();
  ASSERT_EQ(tiny[6], 0) << "stored raw";
  const Bytes compressed = small_document(true);
  ASSERT_EQ(compressed[6], 1);
  for (const Bytes& good : {tiny, compressed, Parts(compressed).bytes()}) {
    auto same = [&](const Bytes& file, std::size_t where) {
      ASSERT_EQ(load_with(file, HashThread::Always), load_with(file, HashThread::Never))
          << "size " << good.size() << " at " << where;
    };
    for (std::size_t len = 0; len < good.size(); ++len)
      same(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len)), len);
    for (std::size_t i = 0; i < good.size(); ++i) {
      for (int delta : {1, 2, 0x40, 0x7f, 0x80, 0xff}) {
        Bytes bad = good;
        bad[i] = static_cast<std::uint8_t>(bad[i] + delta);
        same(bad, i);
        if (HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace pelm::crdt
