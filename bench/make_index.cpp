// Makes a stand-in index for the serve benchmarks (bench/serve_start.sh): the files, shots and
// lines of the shape asked for, with the search benchmarks' fixture, at the current schema or at
// an earlier one (--version N: the first N steps only, as an index of an earlier release).
// Usage: bench_make_index OUT.db [--files N] [--shots N] [--lines N] [--cjk-every N] [--version N]
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/index_fixture.h"
#include "reelkit/index/database.h"
#include "reelkit/index/migrations.h"

int main(int argc, char** argv) {
  using namespace reelkit;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT.db [--files N] [--shots N] [--lines N] [--cjk-every N] [--version N]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  bench::IndexShape shape;
  int version = index::SCHEMA_VERSION;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const size_t v = std::stoul(argv[i + 1]);
    if (a == "--files") shape.files = v;
    else if (a == "--shots") shape.shots = v;
    else if (a == "--lines") shape.lines = v;
    else if (a == "--cjk-every") shape.cjk_every = v;
    else if (a == "--version") version = int(v);
  }
  shape.shots_per_file = std::max<size_t>(1, shape.shots / shape.files);
  shape.lines_per_file = std::max<size_t>(1, shape.lines / shape.files);
  shape.line_sources = true;
  const std::vector<index::Migration> steps(index::MIGRATIONS.begin(), index::MIGRATIONS.begin() + version);
  if (version != index::SCHEMA_VERSION) shape.steps = &steps;
  bench::make_index(out, shape);
  // An index of an earlier version as the agent of that version left it: the lookup indexes
  // every start makes were there since before the first of the current steps that fills.
  if (version != index::SCHEMA_VERSION) {
    index::Connection conn = index::connect(out);
    index::make_read_indexes(conn);
  }
  std::printf("%s: %zu files, %zu shots, %zu lines, schema version %d\n", out.c_str(), shape.files, shape.shots,
              shape.lines, version);
  return 0;
}
