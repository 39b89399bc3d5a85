// Anime face detector: a YOLOv3-family network converted once into one ONNX graph (grid
// decoding included) for a fixed 608 x 608 input. This module prepares the input exactly as the
// network was trained (keep-ratio point-sampled bilinear resize into the top-left corner of a
// black canvas, values 0..1) and post-processes the candidates: confidence filter,
// non-maximum suppression, the cap of 30, mapping back to picture pixels, clipping, and the
// default filter that keeps confident faces of at least 24 px.
//
// The model file is not downloaded: it lies in <models>/anime-face-yolov3/ when installed.
// Ownership: the detector owns its session (made on the first detect, dropped by unload).
// Thread safety: detect may run on several threads; only the session look-up and the run hold
// the detector's lock (not re-entrant), so pictures are prepared in parallel.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "reelkit/models/onnx_runtime.h"
#include "reelkit/util/errors.h"

namespace reelkit::models::faces {

inline constexpr const char* MODEL_ID = "anime-face-yolov3";
inline constexpr const char* MODEL_FILE = "anime-face-yolov3.onnx";
inline constexpr int SIZE = 608;
inline constexpr float CONF_THR = 0.005f;
inline constexpr float SCORE_THR = 0.05f;
inline constexpr float NMS_IOU = 0.45f;
inline constexpr size_t MAX_FACES = 30;
inline constexpr double MIN_CONFIDENCE = 0.5;
inline constexpr double MIN_FACE_PX = 24;

// The model file is not where the detector looks for it.
class FaceModelMissing : public Error {
 public:
  explicit FaceModelMissing(const std::string& message) : Error(ErrorKind::not_found, message) {}
};

// Candidate boxes in input pixels, row-major N x 4 (x0, y0, x1, y1).
// Greedy suppression: indices best first; a box overlapping a kept one by more than `iou` goes.
std::vector<size_t> nms(const std::vector<float>& boxes, const std::vector<float>& scores, float iou);

}  // namespace reelkit::models::faces

namespace reelkit::models {

// One detected face, in pixels of the picture given to detect.
struct Face {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  double score = 0;
  double size() const { return std::min(x1 - x0, y1 - y0); }
  bool operator==(const Face&) const = default;
};

// The candidate filter, suppression, cap, clip and (unless all_faces) the default filter, for
// the network's three outputs on a W x H picture scaled by `scale` into the input.
std::vector<Face> faces_from_candidates(const std::vector<float>& boxes, const std::vector<float>& objectness,
                                        const std::vector<float>& scores, int width, int height, double scale,
                                        bool all_faces);

class AnimeFaceDetector {
 public:
  AnimeFaceDetector(const std::filesystem::path& models_dir, int threads);

  std::string model_id() const { return faces::MODEL_ID; }
  const std::filesystem::path& path() const { return path_; }
  // Whether the model file is there, asked of the file system on every call.
  bool available() const;
  // Faces best first, at most 30. Throws FaceModelMissing when the file is absent, the
  // decoder's error for bytes that are not a picture, std::invalid_argument for a picture whose
  // short side would scale to 0 pixels.
  std::vector<Face> detect(std::string_view jpeg, bool all_faces = false);
  void unload();
  bool loaded() const;

 private:
  std::shared_ptr<Session> load();  // with lock_ held

  std::filesystem::path path_;
  int threads_;
  mutable std::mutex lock_;
  std::shared_ptr<Session> session_;
};

}  // namespace reelkit::models
