// What kind of pictures a file holds: drawn animation ("drawn"), 3D / CGI ("3d") or live action
// ("live"), judged from the shot picture vectors the scan already stored against short text
// descriptions of each kind, and kept in media_assets.footage. The kind decides whether faces
// may be named automatically: live action is only grouped and named by hand.
//
// A FootageCheck is fixed after construction and serves every scan thread; every function that
// takes a connection works inside the caller's unit of work and lets errors through.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/index/sqlite.h"
#include "reelkit/models/base.h"

namespace reelkit::ingest::footage {

inline constexpr double LIVE_SHARE = 0.4;
inline const std::array<const char*, 3> LIVE_TAGS = {"realistic", "photorealistic", "photo (medium)"};

// Kinds in tie-break order, each with its four descriptions.
struct Kind {
  const char* name;
  std::array<const char*, 4> descriptions;
};
const std::array<Kind, 3>& KINDS();

class FootageCheck {
 public:
  explicit FootageCheck(models::ImageEmbedder& embedder);
  // Prototypes given directly (12 rows, four per kind in KINDS order); for tests and benches.
  FootageCheck(std::string model_id, models::Matrix protos);

  const std::string& model_id() const { return model_id_; }
  // The file's kind from one vector per shot; none without rows.
  std::optional<std::string> kind_of_vectors(const models::Matrix& vectors) const;
  // Stores and returns the file's kind; none (and nothing stored) without vectors of this model.
  std::optional<std::string> classify(index::Connection& conn, const std::string& asset_id) const;
  // Classifies every file with shots and no kind (one library, or all); how many got one.
  int classify_missing(index::Connection& conn, const std::optional<std::string>& library_id = std::nullopt) const;

 private:
  std::string model_id_;
  models::Matrix protos_;
};

}  // namespace reelkit::ingest::footage
