// Untrusted bytes and real editing traces.
//
// The corruption sweep loads every truncation and every single-byte change of small saved
// documents (one stored raw, one compressed) into a document that already has content and a
// queued change: each load either fails and leaves the target exactly as it was (value, heads,
// queue, save bytes), or succeeds with a document that saves and reloads.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "../src/engine.hpp"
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

  struct Case {
    const char* what;
    std::function<void(RawSet&)> change;
    const char* message;
  };
  const std::vector<Case> cases = {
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
  Document target = make_target();
  const Snapshot before(target);
  for (const Case& c : cases) {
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

  struct Case {
    const char* what;
    std::function<void(RawSet&)> change;
    const char* message;
  };
  const std::vector<Case> cases = {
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
  Document target = make_target();
  const Snapshot before(target);
  for (const Case& c : cases) {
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

}  // namespace
}  // namespace pelm::crdt
