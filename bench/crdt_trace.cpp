// crdt_trace: replays a keystroke editing trace through pelm::crdt::Document.
//
//   crdt_trace --trace FILE.json.gz [--mode per-edit|one-txn|remote] [--out SAVED_FILE]
//   crdt_trace --mode load --trace SAVED_FILE
//
// Only sequential traces: a concurrent one (several agents, transactions with parents) is
// refused, as replaying its patches in file order gives another text; the crdt tests replay
// friendsforever_concurrent with forks and merges.
//
// per-edit commits one change per patch (how peers and the agent edit); one-txn commits once;
// remote builds the per-edit document and ships its changes to a second replica through
// save_incremental/load_incremental in chunks of 1,000 changes (apply_ms times the receiving
// side only). Prints one JSON line: mode, edits, apply_ms, save_ms, bytes, load_ms, ok,
// doc_mb, loaded_mb, peak_rss_mb. `ok` is true when the text (live, and after load) equals the
// trace's endContent.
//
// Memory: peak_rss_mb is the whole process at its peak. The edited document and the parsed
// patches are dropped once the document is saved (its heads are kept to check the load), so
// the peak is the trace and one document at a time, as when an editor saves and reopens;
// the saved bytes are live throughout. doc_mb is the resident memory the
// edited document added (measured after handing freed heap back), loaded_mb what the loaded
// copy added; `--mode load --trace SAVED_FILE` measures a load alone.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "pelm/base/json.hpp"
#include "pelm/base/text.hpp"
#include "pelm/crdt/document.hpp"

namespace {

// A patch, 16 bytes: the inserted texts of all patches share one string, so the harness's own
// memory stays small next to the document's.
struct Patch {
  std::uint32_t pos = 0;
  std::uint32_t del = 0;
  std::uint32_t ins_begin = 0;
  std::uint32_t ins_size = 0;
};

struct Trace {
  std::string kind;  // "concurrent" for several agents' transactions with parents
  std::string start, end;
  std::vector<Patch> patches;
  std::string inserted;
  std::string_view ins(const Patch& p) const {
    return std::string_view(inserted).substr(p.ins_begin, p.ins_size);
  }
};

bool read_gzip(const std::string& path, std::string& out) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return n == 0;
}

// SAX reader: keeps only the patches and the two texts, so the trace's JSON tree never
// sits in memory.
struct TraceSax : nlohmann::json_sax<pelm::Json> {
  Trace& t;
  std::vector<bool> is_array;  // container stack
  std::vector<std::string> keys;
  std::string current_key;
  int field = -1;  // index inside the current patch, -1 outside a patch
  explicit TraceSax(Trace& trace) : t(trace) {}

  bool in_patches_list() const {
    return is_array.size() >= 1 && is_array.back() && keys.size() >= 1 && keys.back() == "patches";
  }
  bool number(std::uint64_t v) {
    if (field == 0) t.patches.back().pos = static_cast<std::uint32_t>(v);
    if (field == 1) t.patches.back().del = static_cast<std::uint32_t>(v);
    if (field >= 0) ++field;
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t v) override { return number(static_cast<std::uint64_t>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(v); }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t& v) override {
    if (field == 2) {
      t.patches.back().ins_begin = static_cast<std::uint32_t>(t.inserted.size());
      t.patches.back().ins_size = static_cast<std::uint32_t>(v.size());
      t.inserted += v;
      ++field;
    } else if (is_array.size() == 1 && current_key == "startContent") {
      t.start = std::move(v);
    } else if (is_array.size() == 1 && current_key == "endContent") {
      t.end = std::move(v);
    } else if (is_array.size() == 1 && current_key == "kind") {
      t.kind = std::move(v);
    }
    return true;
  }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys.push_back(current_key);
    is_array.push_back(false);
    return true;
  }
  bool end_object() override {
    is_array.pop_back();
    current_key = keys.back();
    keys.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (in_patches_list()) {
      t.patches.emplace_back();
      field = 0;
    }
    keys.push_back(current_key);
    is_array.push_back(true);
    return true;
  }
  bool end_array() override {
    is_array.pop_back();
    current_key = keys.back();
    keys.pop_back();
    field = -1;
    return true;
  }
  bool key(string_t& k) override {
    current_key = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Process CPU time: under a loaded machine it tells the work done apart from the waiting.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Resident memory now, in MiB (freed heap handed back first, so it counts live data).
double rss_mb() {
  malloc_trim(0);
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

double peak_rss_mb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

int usage() {
  std::cerr << "usage: crdt_trace --trace FILE.json.gz [--mode per-edit|one-txn|remote] "
               "[--out SAVED_FILE]\n"
               "       crdt_trace --mode load --trace SAVED_FILE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path, mode = "per-edit", out_path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--trace" && i + 1 < argc) {
      path = argv[++i];
    } else if (a == "--mode" && i + 1 < argc) {
      mode = argv[++i];
    } else if (a == "--out" && i + 1 < argc) {
      out_path = argv[++i];
    } else {
      return usage();
    }
  }
  if (mode == "load" && !path.empty()) {
    // Loads a saved document (from --out) and reports only the load.
    std::ifstream in(path, std::ios::binary);
    pelm::crdt::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const double before = rss_mb();
    auto t0 = std::chrono::steady_clock::now();
    double load_cpu = cpu_ms();
    auto doc = pelm::crdt::Document::load(bytes);
    double load_ms = ms_since(t0);
    load_cpu = cpu_ms() - load_cpu;
    pelm::Json line = {{"mode", mode},
                       {"bytes", bytes.size()},
                       {"load_ms", load_ms},
                       {"load_cpu_ms", load_cpu},
                       {"ok", doc.has_value()},
                       {"doc_mb", rss_mb() - before},
                       {"peak_rss_mb", peak_rss_mb()}};
    std::cout << pelm::json::dump(line) << std::endl;
    return doc ? 0 : 1;
  }
  if (path.empty() || (mode != "per-edit" && mode != "one-txn" && mode != "remote")) return usage();

  Trace trace;
  {
    std::string raw;
    if (!read_gzip(path, raw)) {
      std::cerr << "Error: cannot read " << path << "\n";
      return 1;
    }
    TraceSax sax(trace);
    if (!pelm::Json::sax_parse(raw, &sax)) {
      std::cerr << "Error: " << path << " is not a trace\n";
      return 1;
    }
  }
  if (trace.kind == "concurrent") {
    std::cerr << "Error: " << path
              << " is a concurrent trace; crdt_trace replays sequential traces only\n";
    return 2;
  }

  using pelm::crdt::Document;
  using pelm::crdt::ObjType;
  const std::size_t edits = trace.patches.size();
  const double rss_before_doc = rss_mb();
  Document doc("crdt-trace-author");
  auto text = doc.put_object(pelm::crdt::kRoot, "text", ObjType::Text);
  if (!text) return 1;
  if (!trace.start.empty()) (void)doc.splice_text(*text, 0, 0, trace.start);
  doc.commit();

  bool ok = true;
  double apply_ms = 0;
  double apply_cpu = cpu_ms();
  Document remote("crdt-trace-remote");
  auto t0 = std::chrono::steady_clock::now();
  if (mode == "remote") {
    (void)remote.load_incremental(doc.save_incremental());
  }
  if (mode == "per-edit" || mode == "remote") {
    t0 = std::chrono::steady_clock::now();
    std::size_t since_chunk = 0;
    for (const Patch& p : trace.patches) {
      if (!doc.splice_text(*text, p.pos, p.del, trace.ins(p))) {
        ok = false;
        break;
      }
      doc.commit(std::nullopt, 0);
      if (mode == "remote" && ++since_chunk == 1000) {
        since_chunk = 0;
        auto bytes = doc.save_incremental();
        auto r0 = std::chrono::steady_clock::now();
        if (!remote.load_incremental(bytes)) ok = false;
        apply_ms += ms_since(r0);
      }
    }
    if (mode == "per-edit") apply_ms = ms_since(t0);
    if (mode == "remote") {
      auto bytes = doc.save_incremental();
      auto r0 = std::chrono::steady_clock::now();
      if (!remote.load_incremental(bytes)) ok = false;
      apply_ms += ms_since(r0);
      auto rt = remote.text(*text);
      ok = ok && rt && *rt == trace.end && remote.heads() == doc.heads();
    }
  } else {
    for (const Patch& p : trace.patches) {
      if (!doc.splice_text(*text, p.pos, p.del, trace.ins(p))) {
        ok = false;
        break;
      }
    }
    doc.commit(std::nullopt, 0);
    apply_ms = ms_since(t0);
  }
  apply_cpu = cpu_ms() - apply_cpu;
  auto live = doc.text(*text);
  ok = ok && live && *live == trace.end;

  const double doc_mb = rss_mb() - rss_before_doc;
  t0 = std::chrono::steady_clock::now();
  pelm::crdt::Bytes saved = doc.save();
  double save_ms = ms_since(t0);
  if (!out_path.empty()) {
    std::ofstream(out_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(saved.data()),
               static_cast<std::streamsize>(saved.size()));
  }

  // One document at a time: what the load is checked against is kept, the rest is dropped.
  const std::vector<pelm::crdt::ChangeHash> edited_heads = doc.heads();
  doc = Document();
  std::vector<Patch>().swap(trace.patches);
  std::string().swap(trace.inserted);

  const double rss_before_load = rss_mb();
  t0 = std::chrono::steady_clock::now();
  double load_cpu = cpu_ms();
  auto loaded = Document::load(saved);
  double load_ms = ms_since(t0);
  load_cpu = cpu_ms() - load_cpu;
  if (!loaded) {
    std::cerr << "Error: " << loaded.error().display() << "\n";
    ok = false;
  } else {
    auto lt = loaded->text(*text);
    ok = ok && lt && *lt == trace.end && loaded->heads() == edited_heads;
  }

  pelm::Json line = {{"mode", mode},
                     {"edits", edits},
                     {"apply_ms", apply_ms},
                     {"apply_cpu_ms", apply_cpu},
                     {"save_ms", save_ms},
                     {"bytes", saved.size()},
                     {"load_ms", load_ms},
                     {"load_cpu_ms", load_cpu},
                     {"ok", ok},
                     {"doc_mb", doc_mb},
                     {"loaded_mb", rss_mb() - rss_before_load},
                     {"peak_rss_mb", peak_rss_mb()}};
  std::cout << pelm::json::dump(line) << std::endl;
  return ok ? 0 : 1;
}
