// The photos catalogue of a large shared library: 10,000 photographs with 50 labels each
// (a folder, 8 people, 24 tags, 12 objects and 5 pets drawn from shared vocabularies), half
// of them located, all with capture times over three years. The catalogue is rebuilt for
// every planning request, so building it must not read what it will not list.
//
//   ./run bench photos_catalogue
// Reports the median of the repetitions (target: under 20 ms).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "pelm/actions/door.hpp"
#include "pelm/folio/blobstore.hpp"
#include "pelm/photos/catalogue.hpp"
#include "pelm/photos/doc.hpp"

namespace {

using namespace pelm;
using namespace pelm::photos;

constexpr int kPhotos = 10'000;

std::string pick(std::string_view kind, int n) {
  return std::string(kind) + " " + std::to_string(n);
}

LibraryPhoto make_photo(int i) {
  OpenImage image{"/library/" + std::to_string(i) + ".jpg", std::to_string(i) + ".jpg", 4000, 3000,
                  folio::blobstore::hash_bytes("photo " + std::to_string(i))};
  LibraryPhoto p = new_photo(image);
  p.favorite = i % 10 == 0;
  p.folder = pick("folder", i % 20);
  for (int k = 0; k < 8; ++k) p.people.push_back(pick("person", (i * 7 + k * 13) % 200));
  for (int k = 0; k < 24; ++k) p.tags.push_back(pick("tag", (i * 11 + k * 17) % 500));
  ImageAnalysis a;
  a.description = "a scene";
  for (int k = 0; k < 12; ++k) a.objects.push_back(pick("object", (i * 5 + k * 19) % 300));
  for (int k = 0; k < 5; ++k) a.pets.push_back(pick("pet", (i * 3 + k * 7) % 40));
  for (auto* labels : {&p.people, &p.tags, &a.objects, &a.pets}) {
    std::sort(labels->begin(), labels->end());
    labels->erase(std::unique(labels->begin(), labels->end()), labels->end());
  }
  p.analysis = a;
  char time[32];
  std::snprintf(time, sizeof time, "%04d-%02d-%02dT%02d:00:00Z", 2021 + i % 3, 1 + i % 12,
                1 + i % 28, i % 24);
  p.captured_at = time;
  if (i % 2 == 0)
    p.location = PhotoLocation{-40 + (i % 300) * 0.25, 100 - (i % 300) * 0.5,
                               pick("place", i % 300), LocationProvenance{}};
  return p;
}

crdt::Document& library() {
  static crdt::Document doc = [] {
    crdt::Document d("bench");
    PhotoLibrary lib;
    std::size_t labels = 0;
    for (int i = 0; i < kPhotos; ++i) {
      lib.photos.push_back(make_photo(i));
      const auto& p = lib.photos.back();
      labels += 1 + p.people.size() + p.tags.size() + p.analysis->objects.size() +
                p.analysis->pets.size();
    }
    if (!save(d, PhotoLibrary{}, lib)) std::abort();
    d.commit();
    std::fprintf(stderr, "library: %d photographs, %zu labels in all\n", kPhotos, labels);
    return d;
  }();
  return doc;
}

std::optional<gateway::ProviderProfile> ready_profile() {
  gateway::ProviderProfile p;
  p.id = "local";
  p.endpoint = "http://127.0.0.1:8080/v1/chat/completions";
  p.local.enabled = true;
  p.image_analysis_model = "vision";
  p.models.push_back({"vision", "", true, std::string(40, 'a')});
  return p;
}

void BM_PhotosCatalogue(benchmark::State& state) {
  const crdt::Document& doc = library();
  std::size_t actions = 0;
  for (auto _ : state) {
    auto roots = resources(actions::CatalogueContext{}, doc, ready_profile);
    benchmark::DoNotOptimize(roots);
    actions = roots.back().children().size();
  }
  state.counters["library_children"] = static_cast<double>(actions);
}
BENCHMARK(BM_PhotosCatalogue)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

// What the catalogue reads of the library, without building resources.
void BM_PhotosSummary(benchmark::State& state) {
  const crdt::Document& doc = library();
  for (auto _ : state) {
    auto summary = summarize(doc, kListedPhotos);
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_PhotosSummary)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The catalogue and its flat listing, as the agent's catalogue view asks for it.
void BM_PhotosCatalogueSurvey(benchmark::State& state) {
  const crdt::Document& doc = library();
  for (auto _ : state) {
    auto roots = resources(actions::CatalogueContext{}, doc, ready_profile);
    auto listing = actions::door::survey(roots);
    benchmark::DoNotOptimize(listing);
  }
}
BENCHMARK(BM_PhotosCatalogueSurvey)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
