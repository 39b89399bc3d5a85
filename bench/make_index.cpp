// Makes a stand-in index for the serve benchmarks (bench/serve_start.sh): the files, shots and
// lines of the shape asked for, with the search benchmarks' fixture, at the current schema or at
// an earlier one (--version N: the first N steps only, as an index of an earlier release).
// Usage: bench_make_index OUT.db [--files N] [--shots N] [--lines N] [--cjk-every N] [--version N]
#include <cstdio>
#include <string>
#include <vector>

#include "bench/support/args.h"
#include "bench/support/index_fixture.h"
#include "reelkit/index/database.h"
#include "reelkit/index/migrations.h"

int main(int argc, char** argv) {
  using namespace reelkit;
  std::filesystem::path out;
  bench::IndexShape shape;
  int version = index::SCHEMA_VERSION;
  bench::Args("Makes a stand-in index for the serve benchmarks.")
      .positional("OUT.db", out, "the index to write", true)
      .option("--files", shape.files, "files in the index")
      .option("--shots", shape.shots, "shots in the index")
      .option("--lines", shape.lines, "dialogue lines in the index")
      .option("--cjk-every", shape.cjk_every, "every Nth line in Japanese (0: none)")
      .option("--version", version, "schema version: the first N steps only")
      .read(argc, argv);
  if (version < 1 || version > index::SCHEMA_VERSION || shape.files == 0) {
    std::fprintf(stderr, "%s: --version is 1 to %d and --files at least 1\n", argv[0], index::SCHEMA_VERSION);
    return 2;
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
