// Cast portraits: each stored cast member's picture downloaded once into the cast folder and
// turned, through the scan's own face detector, crop and identity model, into a vector that
// compares with face fingerprints. Commits after each member, so nothing is pending while a
// picture downloads or a model runs, and a later failure keeps every finished portrait.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "reelkit/image/image.h"
#include "reelkit/people/anilist.h"
#include "reelkit/people/casts.h"
#include "reelkit/util/float16.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/log.h"

namespace reelkit::people {
namespace {

namespace fs = std::filesystem;

constexpr const char* TODO =
    "image_url IS NOT NULL AND (portrait_model IS NULL OR (portrait_model != ? AND portrait_model != ?) "
    "OR (portrait_model = ? AND portrait_vec IS NULL))";

util::Logger& log() {
  static util::Logger l = util::get_logger("reelkit.people.cast");
  return l;
}

std::vector<index::Value> todo_params(const std::string& model_id) {
  return {model_id, model_id + NO_FACE, model_id};
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("can't read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int missing_portraits(index::Connection& conn, const std::string& model_id) {
  return static_cast<int>(
      conn.query_one(std::string("SELECT COUNT(*) FROM cast_members WHERE ") + TODO, todo_params(model_id))->integer(0));
}

std::optional<std::vector<float>> _portrait_vector(const std::string& jpeg, const PortraitDetector& detect,
                                                   const PortraitIdentity& identity, double margin) {
  const util::RgbImage img = util::decode_rgb(jpeg);
  std::vector<PortraitFace> faces = detect(jpeg);
  int ox = 0, oy = 0;
  if (faces.empty()) {
    const int side = 2 * std::max(img.width, img.height);
    ox = (side - img.width) / 2;
    oy = (side - img.height) / 2;
    const uint8_t* corner = img.at(0, 0);
    util::RgbImage canvas = util::canvas(side, side, util::Rgb{corner[0], corner[1], corner[2]});
    util::paste(canvas, img, ox, oy);
    faces = detect(util::encode_jpeg(canvas, {.quality = 92}));
  }
  if (faces.empty()) return std::nullopt;
  const PortraitFace* best = &faces[0];
  for (const auto& f : faces)
    if ((f.x1 - f.x0) * (f.y1 - f.y0) > (best->x1 - best->x0) * (best->y1 - best->y0)) best = &f;
  const double x0 = best->x0 - ox, y0 = best->y0 - oy, x1 = best->x1 - ox, y1 = best->y1 - oy;
  const double mw = (x1 - x0) * margin, mh = (y1 - y0) * margin;
  const int left = static_cast<int>(std::max(0.0, x0 - mw));
  const int top = static_cast<int>(std::max(0.0, y0 - mh));
  const int right = static_cast<int>(std::min(static_cast<double>(img.width), x1 + mw));
  const int bottom = static_cast<int>(std::min(static_cast<double>(img.height), y1 + mh));
  const auto crop = util::encode_jpeg(util::crop(img, left, top, right, bottom), {.quality = 90});
  const auto rows = identity.embed_images({crop});
  if (rows.empty()) throw std::runtime_error("the identity model gave no vector");
  std::vector<float> v = rows[0];
  double norm = 0;
  for (float x : v) norm += double(x) * x;
  const double scale = std::max(std::sqrt(norm), 1e-9);
  for (float& x : v) x = static_cast<float>(x / scale);
  return v;
}

int add_portraits(index::Connection& conn, const fs::path& folder, const PortraitFetch& fetch,
                  const PortraitDetector& detect, const PortraitIdentity& identity, double face_margin) {
  fs::create_directories(folder);
  const auto todo = conn.query(std::string("SELECT id, image_url FROM cast_members WHERE ") + TODO,
                               todo_params(identity.model_id));
  int done = 0;
  for (const auto& r : todo) {
    const std::string cid = r.text(0), url = r.text(1);
    std::string name = cid;
    std::replace(name.begin(), name.end(), ':', '_');
    const fs::path path = folder / (name + ".jpg");
    std::optional<std::vector<float>> vec;
    try {
      if (!fs::exists(path)) {
        // Decoding goes through the toolkit's format allow-list and pixel cap; only a picture
        // that decoded whole is saved, so a broken download never leaves a half file.
        const auto picture = util::encode_jpeg(util::decode_rgb(fetch(url)), {.quality = 92});
        util::write_file_atomic(path, picture);
      }
      vec = _portrait_vector(read_file(path), detect, identity, face_margin);
    } catch (const AniListStopped&) {
      // The agent is stopping: what is stored stays, the rest waits for the next update.
      if (!todo.empty()) log()->info("cast portraits: {} of {} done before the stop", done, todo.size());
      throw;
    } catch (const std::exception& e) {
      log()->warn("portrait for {} couldn't be used: {}", cid, e.what());
      continue;
    }
    conn.execute("UPDATE cast_members SET portrait = ?, portrait_vec = ?, portrait_model = ? WHERE id = ?",
                 {path.filename().string(),
                  vec ? index::Value(index::Blob{util::to_float16_bytes(*vec)}) : index::Value(index::Null{}),
                  vec ? identity.model_id : identity.model_id + NO_FACE, cid});
    conn.commit();
    ++done;
  }
  if (!todo.empty()) log()->info("cast portraits: {} of {} done", done, todo.size());
  return done;
}

}  // namespace reelkit::people
