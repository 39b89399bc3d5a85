// The identity space: a linear projection of face fingerprints, learned on this PC from the
// faces that already have trusted names (regularised linear discriminant analysis), that keeps
// the directions telling people apart and drops what every face of one drawing style shares.
// Compares faces with faces only. Stateless: the caller keeps the space and refits when the
// signature or its face cache changes. Thread-safe (each call on its caller's connection).
#pragma once

#include <optional>
#include <utility>

#include "reelkit/people/characters.h"

namespace reelkit::people::identity {

inline constexpr int MIN_PEOPLE = 3;
inline constexpr int MIN_FACES = 20;
inline constexpr int DIMENSIONS = 128;
inline constexpr double REGULARISE = 1.0;
inline constexpr int SAMPLE = 20000;
extern const char* const TRUSTED;

struct Space {
  Vec mean;        // dim
  Mat projection;  // dim x k
};

// (trusted named faces, distinct characters having one).
std::pair<int64_t, int64_t> signature(index::Connection& conn);
// None while fewer than MIN_PEOPLE characters have MIN_FACES usable trusted faces. Throws when
// the within-person spread cannot be factorised (no class has any spread).
std::optional<Space> fit(index::Connection& conn, int dim, const Mat* faces = nullptr);
// Rows mapped into the space, each scaled to unit length.
Mat project(const Mat& x, const Space& space);
Vec project(const Vec& x, const Space& space);
std::optional<Vec> _vec(const std::optional<std::string>& blob, int dim);

}  // namespace reelkit::people::identity
