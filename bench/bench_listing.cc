// Listing a site folder as each cycle does (ListFiles "*.ini" by name) for
// 10, 1000 and 10000 entries, next to the floor: readdir with a case-blind
// mask match and a sort, on the same folder in the same run. Half of the
// entries match the mask.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/FolderWalk.h"

namespace velm {
namespace {

// One folder per size, made once and removed at exit.
class Folders {
 public:
  ~Folders() {
    for (const auto& [size, path] : paths_) std::filesystem::remove_all(path);
  }
  const std::string& Get(int entries) {
    auto it = paths_.find(entries);
    if (it != paths_.end()) return it->second;
    const char* base = getenv("VELM_BENCH_DIR");
    if (!base || !*base) base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/velm-list-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    const std::string folder = pattern + "/";
    for (int i = 0; i < entries; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "r%d.%s", i, i % 2 ? "INI" : "dat");
      std::ofstream(folder + name) << "x";
    }
    return paths_[entries] = folder;
  }

 private:
  std::map<int, std::string> paths_;
};

Folders& TheFolders() {
  static Folders folders;
  return folders;
}

void BM_ListFiles(benchmark::State& state) {
  const std::string& folder = TheFolders().Get(static_cast<int>(state.range(0)));
  std::vector<std::string> list;
  for (auto _ : state) {
    ListFiles(folder, "*.ini", "NAME", false, list);
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["found"] = static_cast<double>(list.size());
}

void BM_ReaddirFloor(benchmark::State& state) {
  const std::string& folder = TheFolders().Get(static_cast<int>(state.range(0)));
  std::vector<std::string> list;
  for (auto _ : state) {
    list.clear();
    DIR* dir = opendir(folder.c_str());
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_type == DT_REG && fnmatch("*.ini", entry->d_name, FNM_CASEFOLD) == 0)
        list.emplace_back(entry->d_name);
    }
    closedir(dir);
    std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
      return strcasecmp(a.c_str(), b.c_str()) < 0;
    });
    benchmark::DoNotOptimize(list.data());
  }
  state.counters["found"] = static_cast<double>(list.size());
}

BENCHMARK(BM_ListFiles)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReaddirFloor)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velm

BENCHMARK_MAIN();
