#include "reelkit/ingest/looks_cache.h"

#include <zip.h>

#include <cerrno>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "reelkit/util/cache_file.h"
#include "reelkit/util/pyjson.h"
#include "reelkit/util/text.h"

namespace reelkit::ingest::looks_cache {

namespace fs = std::filesystem;

namespace {

// The largest archive read back: hours of a film's shots, each with its few frames, are a few
// hundred megabytes at most.
constexpr uint64_t MAX_ARCHIVE_BYTES = uint64_t(4) << 30;

std::string num(double v) { return util::py_float_repr(v); }

// "<start> <end>|<pe time or ->|<video frame times, comma-separated>"
std::string record_line(const ShotSpan& span, const LooksFrames& f) {
  std::string line = num(span.first) + " " + num(span.second) + "|";
  line += f.pe.jpeg ? num(f.pe.t) : "-";
  line += "|";
  for (size_t k = 0; k < f.vle.size(); ++k) line += (k ? "," : "") + num(f.vle[k].t);
  return line;
}

struct ParsedLine {
  std::string span;  // "<start> <end>" as written
  std::optional<double> pe;
  std::vector<double> vle;
};

std::optional<ParsedLine> parse_line(const std::string& line) {
  size_t a = line.find('|');
  size_t b = a == std::string::npos ? a : line.find('|', a + 1);
  if (b == std::string::npos) return std::nullopt;
  ParsedLine p;
  p.span = line.substr(0, a);
  std::string pe = line.substr(a + 1, b - a - 1);
  if (pe != "-") {
    p.pe = util::py_float(pe);
    if (!p.pe) return std::nullopt;
  }
  std::string rest = line.substr(b + 1);
  size_t at = 0;
  while (!rest.empty() && at <= rest.size()) {
    size_t c = rest.find(',', at);
    auto t = util::py_float(rest.substr(at, c == std::string::npos ? std::string::npos : c - at));
    if (!t) return std::nullopt;
    p.vle.push_back(*t);
    if (c == std::string::npos) break;
    at = c + 1;
  }
  return p;
}

struct ZipCloser {
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);
  }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

[[noreturn]] void fail(zip_t* z, const std::string& what) {
  zip_error_t* e = zip_get_error(z);
  int sys = zip_error_code_system(e);
  std::string msg = what + ": " + zip_error_strerror(e);
  if (zip_error_system_type(e) == ZIP_ET_SYS && sys != 0) throw std::system_error(sys, std::generic_category(), msg);
  throw std::runtime_error(msg);
}

void add_stored(zip_t* z, const std::string& name, const std::string& data) {
  zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
  if (!src) fail(z, "adding " + name);
  zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    zip_source_free(src);
    fail(z, "adding " + name);
  }
  if (zip_set_file_compression(z, zip_uint64_t(idx), ZIP_CM_STORE, 0) != 0) fail(z, "storing " + name);
}

// An archive open for reading, and how many bytes its entries may still give: stored entries
// hold no more than the file, so a damaged directory that names huge or overlapping entries is
// refused before their memory is taken.
struct Reading {
  zip_t* z;
  uint64_t left;
};

// The entry's bytes; none when it is absent, not stored, larger than what is left of the file,
// or fails to read (a CRC mismatch included).
std::optional<std::string> entry(Reading& r, const std::string& name) {
  zip_t* z = r.z;
  zip_int64_t idx = zip_name_locate(z, name.c_str(), 0);
  if (idx < 0) return std::nullopt;
  zip_stat_t st;
  if (zip_stat_index(z, zip_uint64_t(idx), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
      !(st.valid & ZIP_STAT_COMP_METHOD) || st.comp_method != ZIP_CM_STORE || st.size > r.left)
    return std::nullopt;
  r.left -= st.size;
  zip_file_t* f = zip_fopen_index(z, zip_uint64_t(idx), 0);
  if (!f) return std::nullopt;
  std::string out(size_t(st.size), '\0');
  zip_int64_t got = st.size ? zip_fread(f, out.data(), st.size) : 0;
  // Reading past the end is what makes libzip compare the CRC.
  char extra;
  zip_int64_t more = zip_fread(f, &extra, 1);
  zip_fclose(f);
  if (got != zip_int64_t(st.size) || more != 0) return std::nullopt;
  return out;
}

}  // namespace

fs::path path_for(const fs::path& cache_dir, const std::string& asset_id) {
  return cache_dir / "looks" / (asset_id + ".zip");
}

fs::path temp_path(const fs::path& path) {
  fs::path tmp = path;
  tmp.replace_extension(".tmp");
  return tmp;
}

void write(const fs::path& path, const std::vector<ShotLooks>& shots) {
  fs::create_directories(path.parent_path());
  fs::path tmp = temp_path(path);
  // Whatever a killed write or another program left at the temporary name (a FIFO, a link) is
  // removed, not opened; a folder there stays and fails the write below.
  std::error_code gone;
  if (!fs::is_directory(fs::symlink_status(tmp, gone))) fs::remove(tmp, gone);
  int err = 0;
  ZipPtr z(zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err));
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, err);
    std::string msg = std::string("writing ") + tmp.string() + ": " + zip_error_strerror(&e);
    zip_error_fini(&e);
    throw std::runtime_error(msg);
  }
  // Buffers handed to libzip must outlive zip_close; the JPEGs are kept by the caller's list.
  std::string count = std::to_string(shots.size());
  std::string record;
  for (const auto& s : shots) record += record_line(s.span, s.frames) + "\n";
  add_stored(z.get(), "shots", count);
  add_stored(z.get(), "record", record);
  for (size_t i = 0; i < shots.size(); ++i) {
    const auto& f = shots[i].frames;
    if (f.pe.jpeg) add_stored(z.get(), std::to_string(i) + "/pe", *f.pe.jpeg);
    for (size_t k = 0; k < f.vle.size(); ++k)
      add_stored(z.get(), std::to_string(i) + "/v" + std::to_string(k), *f.vle[k].jpeg);
  }
  if (zip_close(z.get()) != 0) fail(z.get(), "writing " + tmp.string());
  z.release();
  fs::rename(tmp, path);
}

std::optional<std::vector<LooksFrames>> read(const fs::path& path, const std::vector<ShotSpan>& shots) {
  // A regular file of its own at the name (no link followed, no FIFO waited on), no larger than
  // a whole file's frames can be.
  auto file = util::CacheFile::open(path, MAX_ARCHIVE_BYTES);
  if (!file) return std::nullopt;
  const uint64_t size = file->size();
  int err = 0;
  ZipPtr z(zip_fdopen(file->fd(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!z) return std::nullopt;
  file->release();  // the archive owns the descriptor now
  Reading r{z.get(), size};
  auto count = entry(r, "shots");
  if (!count || !util::is_valid_utf8(*count) || *count != std::to_string(shots.size())) return std::nullopt;
  auto record = entry(r, "record");
  if (!record || !util::is_valid_utf8(*record)) return std::nullopt;

  std::vector<ParsedLine> lines;
  std::istringstream in(*record);
  for (std::string line; std::getline(in, line);) {
    auto p = parse_line(line);
    if (!p) return std::nullopt;
    lines.push_back(std::move(*p));
  }
  if (lines.size() != shots.size()) return std::nullopt;

  std::vector<LooksFrames> out;
  for (size_t i = 0; i < shots.size(); ++i) {
    const ParsedLine& p = lines[i];
    if (p.span != num(shots[i].first) + " " + num(shots[i].second)) return std::nullopt;
    LooksFrames f;
    std::string prefix = std::to_string(i) + "/";
    if (p.pe) {
      auto bytes = entry(r, prefix + "pe");
      if (!bytes) return std::nullopt;
      f.pe = {*p.pe, make_jpeg(std::move(*bytes))};
    }
    for (size_t k = 0; k < p.vle.size(); ++k) {
      auto bytes = entry(r, prefix + "v" + std::to_string(k));
      if (!bytes) return std::nullopt;
      f.vle.push_back({p.vle[k], make_jpeg(std::move(*bytes))});
    }
    out.push_back(std::move(f));
  }
  return out;
}

void remove(const fs::path& path) {
  std::error_code ec;
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
    throw fs::filesystem_error("removing the looks frames", path, ec);
}

}  // namespace reelkit::ingest::looks_cache
