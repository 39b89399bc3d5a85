// The shows of every file of an anime library among its picked shows, as a rebuild of the show
// map asks for them: files whose names are unclear and whose faces vote strongly for one show,
// so that each needs the folder check (a file of the same folder that names clearly place).
//
// Prints the time of one look-up per file on its own (shows_for_file: the folder check reads
// the library's files for every such file) and of the same look-ups through one ShowsForFiles
// (the library's folders read once), and whether both gave the same shows.
//
//   bench_show_map [files] [files per folder]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/support/args.h"
#include "reelkit/index/database.h"
#include "reelkit/people/casts.h"
#include "reelkit/util/float16.h"

namespace {

using namespace reelkit;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string unit(int axis, float lean = 0) {
  std::vector<float> v(8, 0.0f);
  v[size_t(axis)] = 1.0f;
  v[size_t((axis + 1) % 8)] = lean;
  return util::to_float16_bytes(v);
}

}  // namespace

int main(int argc, char** argv) {
  int files = 1000, per_folder = 25;
  bench::Args("The map of files to shows, on a generated index.")
      .positional("files", files, "files in the index")
      .positional("per-folder", per_folder, "files in each folder")
      .read(argc, argv);
  per_folder = std::max(1, per_folder);
  const auto dir = std::filesystem::temp_directory_path() / ("rk-show-map-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  index::Database db(dir / "index.db");

  std::vector<std::string> paths;
  db.session([&](index::Connection& c) {
    c.execute("INSERT INTO libraries (id, name, root_path) VALUES ('lib', 'lib', '/m')");
    c.execute("INSERT INTO cast_shows (id, title, other_titles) VALUES ('A', 'Alpha', '[]'), ('B', 'Beta', '[]')");
    c.execute("INSERT INTO library_shows (library_id, show_id, confirmed) VALUES ('lib', 'A', 1), ('lib', 'B', 1)");
    c.execute("INSERT INTO cast_members (id, show_id, name, other_names, portrait_vec) VALUES "
              "('anilist:1', 'A', 'Oren Talvik', '[]', ?), ('anilist:2', 'B', 'Tam Vey', '[]', ?)",
              {index::Blob{unit(0)}, index::Blob{unit(1)}});
    c.execute("INSERT INTO characters (id, name, source) VALUES ('oren', 'Oren', 'tag')");
    index::Statement face(c,
                          "INSERT INTO faces (id, shot_id, asset_id, x0, y0, x1, y1, score, crop_path, fingerprint, "
                          "character_id, assigned_by) VALUES (?, ?, ?, 0, 0, 64, 64, 0.9, 'x.jpg', ?, ?, ?)");
    int faces = 0;
    for (int f = 0; f < files; ++f) {
      const std::string a = "a" + std::to_string(f), s = "s" + std::to_string(f);
      const std::string path = "/m/folder" + std::to_string(f / per_folder) + "/ep" + std::to_string(f) + ".mkv";
      c.execute("INSERT INTO media_assets (id, library_id, path, fingerprint, size_bytes) VALUES (?, 'lib', ?, ?, 1)",
                {a, path, a});
      c.execute("INSERT INTO shots (id, asset_id, idx, start_sec, end_sec, keyframe_sec, thumb_path) "
                "VALUES (?, ?, 0, 0, 1, 0, 't')",
                {s, a});
      // The first file of each folder names Oren; the others only look like Alpha.
      const bool named = f % per_folder == 0;
      for (int i = 0; i < 6; ++i) {
        face.bind(1, "f" + std::to_string(faces++)).bind(2, s).bind(3, a).bind(4, index::Blob{unit(0, 0.05f * float(i))});
        if (named && i == 0)
          face.bind(5, std::string("oren")).bind(6, std::string("tag"));
        else
          face.bind(5, index::Null{}).bind(6, index::Null{});
        face.step();
        face.reset();
      }
      paths.push_back(path);
    }
  });
  std::printf("%d files in folders of %d, 6 faces each\n", files, per_folder);

  std::vector<std::set<std::string>> alone, together;
  auto t = Clock::now();
  db.session([&](index::Connection& c) {
    for (const auto& p : paths) alone.push_back(people::shows_for_file(c, p, "lib"));
  });
  const double each = seconds_since(t);
  t = Clock::now();
  db.session([&](index::Connection& c) {
    people::ShowsForFiles shows(c);
    for (const auto& p : paths) together.push_back(shows(p, "lib", std::nullopt));
  });
  const double once = seconds_since(t);
  size_t placed = 0;
  for (const auto& s : together) placed += s.size();
  std::printf("one look-up per file:     %8.3f s\n", each);
  std::printf("through one ShowsForFiles: %8.3f s  (%.1fx)\n", once, each / once);
  std::printf("same shows: %s, files placed: %zu of %d\n", alone == together ? "yes" : "NO", placed, files);
  std::filesystem::remove_all(dir);
  return alone == together ? 0 : 1;
}
