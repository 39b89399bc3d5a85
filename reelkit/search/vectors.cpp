#include "reelkit/search/vectors.h"

#include <cpuid.h>
#include <fcntl.h>
#include <immintrin.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Eigen/Core>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "reelkit/settings/storage.h"
#include "reelkit/util/crypto.h"
#include "reelkit/util/float16.h"
#include "reelkit/util/fs.h"
#include "reelkit/util/thread_group.h"
#include "reelkit/util/threads.h"

// Invariants: a VectorMatrix never changes after construction; `data_` points either into
// `owned_` or into the read-only mapping `map_`, which lives exactly as long as the object, or
// is null for a joined matrix, whose parts (`base_`, `live_`, `tail_`) are plain matrices.

namespace reelkit::search {
namespace {

// Rows x columns below which one thread scores faster than starting more.
constexpr size_t kParallelFloats = size_t(1) << 22;
constexpr size_t kMaxThreads = 8;

// F16C is read from CPUID directly: clang 14's __builtin_cpu_supports does not know "f16c".
bool has_f16c() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_F16C) != 0;
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && has_f16c();
  return yes;
}

__attribute__((target("avx2,fma"))) void dot_rows_avx2(const float* m, size_t cols, const float* q, float* out,
                                                       size_t from, size_t to) {
  const size_t wide = cols / 32 * 32;
  for (size_t i = from; i < to; ++i) {
    const float* r = m + i * cols;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    size_t j = 0;
    for (; j < wide; j += 32) {
      a0 = _mm256_fmadd_ps(_mm256_loadu_ps(r + j), _mm256_loadu_ps(q + j), a0);
      a1 = _mm256_fmadd_ps(_mm256_loadu_ps(r + j + 8), _mm256_loadu_ps(q + j + 8), a1);
      a2 = _mm256_fmadd_ps(_mm256_loadu_ps(r + j + 16), _mm256_loadu_ps(q + j + 16), a2);
      a3 = _mm256_fmadd_ps(_mm256_loadu_ps(r + j + 24), _mm256_loadu_ps(q + j + 24), a3);
    }
    __m256 s = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
    float total = _mm_cvtss_f32(h);
    for (; j < cols; ++j) total += r[j] * q[j];
    out[i] = total;
  }
}

void dot_rows_eigen(const float* m, size_t cols, const float* q, float* out, size_t from, size_t to) {
  using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  Eigen::Map<const RowMajor> block(m + from * cols, Eigen::Index(to - from), Eigen::Index(cols));
  Eigen::Map<const Eigen::VectorXf> vec(q, Eigen::Index(cols));
  Eigen::Map<Eigen::VectorXf> res(out + from, Eigen::Index(to - from));
  res.noalias() = block * vec;
}

void dot_rows(const float* m, size_t cols, const float* q, float* out, size_t from, size_t to) {
  if (has_avx2())
    dot_rows_avx2(m, cols, q, out, from, to);
  else
    dot_rows_eigen(m, cols, q, out, from, to);
}

__attribute__((target("avx2,f16c"))) void halves_to_floats_f16c(const uint8_t* in, float* out, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  for (; i < n; ++i) out[i] = util::half_to_float(uint16_t(in[2 * i] | (in[2 * i + 1] << 8)));
}

void halves_to_floats(std::string_view bytes, float* out) {
  const size_t n = bytes.size() / 2;
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  if (has_avx2()) {
    halves_to_floats_f16c(in, out, n);
    return;
  }
  for (size_t i = 0; i < n; ++i) out[i] = util::half_to_float(uint16_t(in[2 * i] | (in[2 * i + 1] << 8)));
}

// A slice of a released file, and the pause after it: small enough that the drive's discard
// of it is over before a waiting read notices, large enough that 1.5 GB goes in a few seconds.
constexpr off_t kReleaseSlice = off_t(64) << 20;
constexpr auto kReleasePause = std::chrono::milliseconds(20);

// Shortens the open file `fd` to nothing a slice at a time from its end, then closes it.
void release_blocks(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    for (off_t size = st.st_size; size > 0;) {
      size = std::max<off_t>(0, size - kReleaseSlice);
      if (::ftruncate(fd, size) != 0) break;
      if (size > 0) std::this_thread::sleep_for(kReleasePause);
    }
  }
  ::close(fd);
}

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& p) {
  throw std::system_error(errno, std::generic_category(), what + " " + p.string());
}

}  // namespace

VectorMatrix::VectorMatrix(size_t rows, size_t cols, std::vector<float> values)
    : rows_(rows), cols_(cols), owned_(std::move(values)) {
  if (owned_.size() != rows * cols) throw std::invalid_argument("matrix values do not fill rows x cols");
  data_ = owned_.data();
}

std::shared_ptr<const VectorMatrix> VectorMatrix::map_file(const std::filesystem::path& file, size_t rows,
                                                           size_t cols) {
  return map_file(file, rows, cols, nullptr);
}

std::shared_ptr<const VectorMatrix> VectorMatrix::map_file(const std::filesystem::path& file, size_t rows, size_t cols,
                                                           const FileId* written) {
  auto m = std::shared_ptr<VectorMatrix>(new VectorMatrix());
  const auto refused = [&] {
    return std::runtime_error("matrix file " + file.string() + " does not hold " + std::to_string(rows) + " x " +
                              std::to_string(cols) + " values");
  };
  if (cols != 0 && rows > std::numeric_limits<size_t>::max() / sizeof(float) / cols) throw refused();
  const size_t len = rows * cols * sizeof(float);
  if (len == 0) throw refused();
  // Not through a link at the name, and never waiting on a FIFO put there.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) fail("cannot open matrix file", file);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 || uint64_t(st.st_size) != len ||
      (written && (uint64_t(st.st_dev) != written->dev || uint64_t(st.st_ino) != written->ino))) {
    ::close(fd);
    throw refused();
  }
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    const int err = errno;
    ::close(fd);
    errno = err;
    fail("cannot map matrix file", file);
  }
  m->fd_ = fd;
  m->rows_ = rows;
  m->cols_ = cols;
  m->map_ = p;
  m->map_len_ = len;
  m->data_ = static_cast<const float*>(p);
  m->file_ = file;
  return m;
}

std::shared_ptr<const VectorMatrix> VectorMatrix::joined(std::shared_ptr<const VectorMatrix> base, Positions live,
                                                         std::shared_ptr<const VectorMatrix> tail) {
  if (!base) base = std::make_shared<const VectorMatrix>();
  if (!tail) tail = std::make_shared<const VectorMatrix>();
  if (!live) live = std::make_shared<const std::vector<uint32_t>>();
  if (base->base_ || tail->base_) throw std::invalid_argument("a joined matrix joins plain matrices");
  if (!live->empty() && live->back() >= base->rows()) throw std::invalid_argument("a kept row is past the matrix");
  const size_t cols = !live->empty() ? base->cols() : tail->cols();
  if (!live->empty() && !tail->empty() && base->cols() != tail->cols())
    throw std::invalid_argument("the joined matrices differ in width");
  auto m = std::shared_ptr<VectorMatrix>(new VectorMatrix());
  m->rows_ = live->size() + tail->rows();
  m->cols_ = m->rows_ ? cols : 0;
  m->base_ = std::move(base);
  m->live_ = std::move(live);
  m->tail_ = std::move(tail);
  return m;
}

bool add_halves(std::string_view f16, size_t width, std::vector<float>& values) {
  if (width == 0 || f16.size() != width * 2) return false;
  const size_t at = values.size();
  values.resize(at + width);
  halves_to_floats(f16, values.data() + at);
  return true;
}

VectorMatrix::~VectorMatrix() {
  if (map_) ::munmap(map_, map_len_);
  if (fd_ < 0) return;
  // A file whose name is gone is this matrix's alone (a file is mapped by one matrix): its
  // blocks go back slowly. A file still named is the current one or a leftover for the sweep.
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && st.st_nlink == 0) {
    release_blocks(fd_);
    return;
  }
  ::close(fd_);
}

MatrixWriter::MatrixWriter(std::optional<std::filesystem::path> store, std::string name, size_t width,
                           double reserve_gb)
    : store_(std::move(store)), name_(std::move(name)), reserve_gb_(reserve_gb), d_(width) {}

MatrixWriter::~MatrixWriter() {
  if (out_) std::fclose(out_);
  if (!finished_ && !tmp_.empty()) {
    std::error_code ec;
    std::filesystem::remove(tmp_, ec);
  }
}

bool MatrixWriter::add(std::string_view f16) {
  if (f16.empty() || f16.size() % 2 != 0 || (d_ != 0 && f16.size() != d_ * 2)) {
    ++refused_;
    return false;
  }
  if (d_ == 0) d_ = f16.size() / 2;
  if (pending_.capacity() == 0) pending_.reserve(VECTOR_CHUNK * f16.size());
  pending_.append(f16);
  if (++pending_rows_ == VECTOR_CHUNK) flush();
  return true;
}

void MatrixWriter::flush() {
  if (pending_rows_ == 0) return;
  if (!store_) {
    const size_t at = values_.size();
    values_.resize(at + pending_rows_ * d_);
    halves_to_floats(pending_, values_.data() + at);
  } else {
    if (!out_) {
      std::filesystem::create_directories(*store_);
      const std::string hex = [] {
        std::string u = util::uuid4();
        u.erase(std::remove(u.begin(), u.end(), '-'), u.end());
        return u.substr(0, 12);
      }();
      final_ = *store_ / (name_ + "-" + hex + ".f32");
      tmp_ = *store_ / (name_ + "-" + hex + ".tmp");
      // A new file of its own: nothing already at the name is written through.
      const int fd = ::open(tmp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      struct stat st {};
      if (fd < 0 || ::fstat(fd, &st) != 0 || !(out_ = ::fdopen(fd, "wb"))) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        errno = err;
        fail("cannot write matrix file", tmp_);
      }
      written_ = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
    }
    std::vector<float> chunk(pending_rows_ * d_);
    try {
      ensure_free(*store_, int64_t(chunk.size() * sizeof(float)), reserve_gb_, "the search index's vectors");
    } catch (const LowDiskSpace&) {
      move_to_memory();
      flush();
      return;
    }
    halves_to_floats(pending_, chunk.data());
    if (std::fwrite(chunk.data(), sizeof(float), chunk.size(), out_) != chunk.size())
      fail("cannot write matrix file", tmp_);
  }
  rows_ += pending_rows_;
  pending_rows_ = 0;
  pending_.clear();
}

void MatrixWriter::move_to_memory() {
  // The rows already in the file come back first, in order, so the matrix is the one the file
  // would have held.
  values_.resize(rows_ * d_);
  if (out_) {
    // From the file as this writer holds it open, not by its name.
    const bool flushed = std::fflush(out_) == 0;
    const size_t bytes = values_.size() * sizeof(float);
    const bool read = flushed && util::read_at_most(fileno(out_), values_.data(), bytes, 0) == long(bytes);
    std::fclose(out_);
    out_ = nullptr;
    std::error_code ec;
    std::filesystem::remove(tmp_, ec);
    if (!read) fail("cannot read back matrix file", tmp_);
  }
  tmp_.clear();
  store_.reset();
  for_space_ = true;
}

MatrixPtr MatrixWriter::finish() {
  flush();
  finished_ = true;
  if (!store_) {
    if (rows_ == 0) return std::make_shared<const VectorMatrix>();
    return std::make_shared<const VectorMatrix>(rows_, d_, std::move(values_));
  }
  if (rows_ == 0) {
    if (out_) std::fclose(out_);
    out_ = nullptr;
    std::error_code ec;
    if (!tmp_.empty()) std::filesystem::remove(tmp_, ec);
    return std::make_shared<const VectorMatrix>();
  }
  // No sync: the file is a cache of this process, never read after a crash (the sweep removes
  // it), and syncing a million lines' matrix at a start put searches' reads behind 1.5 GB of
  // writes.
  const bool closed = std::fflush(out_) == 0;
  std::fclose(out_);
  out_ = nullptr;
  if (!closed) {
    finished_ = false;  // the destructor removes the partial file
    fail("cannot write matrix file", tmp_);
  }
  std::filesystem::rename(tmp_, final_);
  remove_old_vectors(*store_, name_, final_);
  // Only the file this writer wrote: anything put at its name since is refused.
  return VectorMatrix::map_file(final_, rows_, d_, &written_);
}

bool release_file(const std::filesystem::path& file) {
  // O_NONBLOCK: a FIFO in the store is never waited on (with no reader it does not open and is
  // removed by name below).
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    std::error_code ec;
    return std::filesystem::remove(file, ec);
  }
  if (::unlink(file.c_str()) != 0) {
    ::close(fd);
    return false;
  }
  // Only a regular file that was the store's alone is shortened: one with another name
  // elsewhere (a hard link) belongs to someone else too and only loses this name.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 0) {
    release_blocks(fd);
  } else {
    ::close(fd);
  }
  return true;
}

void remove_old_vectors(const std::filesystem::path& store, const std::string& name,
                        const std::optional<std::filesystem::path>& keep) {
  std::error_code ec;
  std::filesystem::directory_iterator it(store, ec), end;
  if (ec) return;
  const std::string prefix = name + "-";
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string fname = it->path().filename().string();
    if (fname.rfind(prefix, 0) != 0) continue;
    if (keep && it->path().filename() == keep->filename()) continue;
    std::error_code rm;
    std::filesystem::remove(it->path(), rm);
  }
}

std::vector<std::filesystem::path> list_old_vectors(const std::filesystem::path& store, const std::string& name) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(store, ec), end;
  if (ec) return out;
  const std::string prefix = name + "-";
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().filename().string().rfind(prefix, 0) == 0) out.push_back(it->path());
  }
  return out;
}

Leftovers::Leftovers(const std::optional<std::filesystem::path>& store, const std::vector<std::string>& names) {
  if (!store) return;
  for (const auto& name : names)
    for (auto& f : list_old_vectors(*store, name)) files_.push_back(std::move(f));
}

size_t Leftovers::remove() {
  std::vector<std::filesystem::path> files;
  {
    std::lock_guard<std::mutex> g(mutex_);
    files.swap(files_);
  }
  size_t removed = 0;
  for (const auto& f : files)
    if (release_file(f)) ++removed;
  return removed;
}

size_t Leftovers::waiting() const {
  std::lock_guard<std::mutex> g(mutex_);
  return files_.size();
}

std::optional<std::string> store_problem(const std::filesystem::path& store) {
  const std::string head = "its index can't be written to " + store.string();
  std::error_code ec;
  const auto st = std::filesystem::status(store, ec);
  if (std::filesystem::exists(st) && !std::filesystem::is_directory(st))
    return head + ": a file stands where that folder should be; move it away";
  std::filesystem::create_directories(store, ec);
  if (ec) return head + " (" + ec.message() + ")";
  const std::filesystem::path probe = util::unique_temporary_for(store / ".write-check");
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return head + " (" + std::generic_category().message(errno) + ")";
  ::close(fd);
  ::unlink(probe.c_str());
  return std::nullopt;
}

namespace {

// The state of `folder` a look depends on, as one text (stat, following a link at the name): a
// folder replaced, chmod or chown, a file made or removed in it, or a file at its place, all
// change it.
std::string folder_state(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return "absent " + std::to_string(errno);
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_mode) + " " +
         std::to_string(st.st_uid) + " " + std::to_string(st.st_gid) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

StoreCheck::StoreCheck(std::function<double()> clock)
    : clock_(clock ? std::move(clock) : std::function<double()>(steady_now)) {}

bool StoreCheck::passes(const std::filesystem::path& store) {
  const double now = clock_();
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (last_ && last_->store == store && now - last_->at < STORE_RECHECK_SEC && folder_state(store) == last_->folder)
      return !problem_;
  }
  std::optional<std::string> found = store_problem(store);
  const bool ok = !found;
  // Seen after the look, which made the folder when it was missing and changed its times.
  std::string folder = folder_state(store);
  std::lock_guard<std::mutex> g(mutex_);
  problem_ = std::move(found);
  last_ = Look{store, std::move(folder), now};
  return ok;
}

std::optional<std::string> StoreCheck::problem() const {
  std::lock_guard<std::mutex> g(mutex_);
  return problem_;
}

void score_rows_plain(const VectorMatrix& m, std::span<const float> q, std::span<float> out) {
  const size_t d = m.cols();
  for (size_t i = 0; i < m.rows(); ++i) {
    const float* r = m.row(i);
    float s = 0.0f;
    for (size_t j = 0; j < d; ++j) s += r[j] * q[j];
    out[i] = s;
  }
}

void score_rows(const VectorMatrix& m, std::span<const float> q, std::span<float> out) {
  if (q.size() != m.cols())
    throw std::invalid_argument("query vector has " + std::to_string(q.size()) + " values, the index rows " +
                                std::to_string(m.cols()));
  if (out.size() < m.rows()) throw std::invalid_argument("score buffer is shorter than the matrix");
  const size_t n = m.rows();
  if (n == 0) return;
  if (m.base()) {
    // Each row's product does not depend on where the row sits, so a joined matrix scores the
    // same values as one built whole; the rows left out of the base are scored and dropped.
    const auto& live = *m.live();
    if (!live.empty()) {
      const VectorMatrix& base = *m.base();
      if (live.size() == base.rows()) {
        score_rows(base, q, out.subspan(0, live.size()));
      } else {
        std::vector<float> all(base.rows());
        score_rows(base, q, all);
        for (size_t i = 0; i < live.size(); ++i) out[i] = all[live[i]];
      }
    }
    if (!m.tail()->empty()) score_rows(*m.tail(), q, out.subspan(live.size()));
    return;
  }
  const size_t work = n * m.cols();
  size_t threads =
      std::min<size_t>({kMaxThreads, std::max(1u, std::thread::hardware_concurrency()), work / kParallelFloats + 1});
  if (threads <= 1) {
    dot_rows(m.data(), m.cols(), q.data(), out.data(), 0, n);
    return;
  }
  // Beside the caller at its priority: a search's scan at the serving threads', a build's at
  // the background's.
  std::deque<util::Beside> helpers;
  const size_t per = (n + threads - 1) / threads;
  for (size_t t = 1; t < threads; ++t) {
    const size_t from = t * per, to = std::min(n, from + per);
    if (from >= to) break;
    helpers.emplace_back("vector-scan", [&, from, to] { dot_rows(m.data(), m.cols(), q.data(), out.data(), from, to); });
  }
  dot_rows(m.data(), m.cols(), q.data(), out.data(), 0, std::min(n, per));
  for (auto& h : helpers) h.wait();
}

std::vector<float> score_rows(const VectorMatrix& m, std::span<const float> q) {
  std::vector<float> out(m.rows());
  score_rows(m, q, out);
  return out;
}

DescendingOrder::DescendingOrder(std::span<const float> scores, size_t first_batch)
    : scores_(scores), batch_(std::max<size_t>(first_batch, 1)) {}

float DescendingOrder::key(uint32_t i) const {
  // A NaN (a damaged stored vector) sorts last instead of breaking the ordering.
  const float x = scores_[i];
  return x == x ? x : -std::numeric_limits<float>::infinity();
}

void DescendingOrder::extend() {
  const size_t n = scores_.size();
  auto greater = [this](uint32_t a, uint32_t b) { return key(a) > key(b); };
  if (!rest_built_ && order_.empty()) {
    // The top batch in one pass: a min-heap of the best seen so far.
    const size_t k = std::min(batch_, n);
    std::vector<uint32_t> heap;
    heap.reserve(k);
    for (uint32_t i = 0; i < uint32_t(n); ++i) {
      if (heap.size() < k) {
        heap.push_back(i);
        std::push_heap(heap.begin(), heap.end(), greater);
      } else if (key(i) > key(heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), greater);
        heap.back() = i;
        std::push_heap(heap.begin(), heap.end(), greater);
      }
    }
    std::sort(heap.begin(), heap.end(), greater);
    order_ = std::move(heap);
    batch_ *= 4;
    return;
  }
  if (!rest_built_) {
    std::vector<bool> taken(n);
    for (uint32_t i : order_) taken[i] = true;
    rest_.reserve(n - order_.size());
    for (uint32_t i = 0; i < uint32_t(n); ++i)
      if (!taken[i]) rest_.push_back(i);
    rest_built_ = true;
  }
  const size_t take = std::min(batch_, rest_.size() - rest_from_);
  auto first = rest_.begin() + std::ptrdiff_t(rest_from_);
  auto mid = first + std::ptrdiff_t(take);
  if (mid != rest_.end()) std::nth_element(first, mid, rest_.end(), greater);
  std::sort(first, mid, greater);
  order_.insert(order_.end(), first, mid);
  rest_from_ += take;
  batch_ *= 4;  // a walk that needs more usually needs many more
}

std::optional<uint32_t> DescendingOrder::next() {
  if (pos_ == scores_.size()) return std::nullopt;
  if (pos_ == order_.size()) extend();
  return order_[pos_++];
}

void fault_in(const VectorMatrix& m) {
  if (m.base()) {
    fault_in(*m.base());
    fault_in(*m.tail());
    return;
  }
  const auto* p = reinterpret_cast<const volatile unsigned char*>(m.data());
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  unsigned char sum = 0;
  for (size_t at = 0; p && at < m.bytes(); at += page) sum = static_cast<unsigned char>(sum + p[at]);
  (void)sum;
}

namespace {

// The one freeing thread and what waits for it. Never destroyed: a set let go of during the
// process's exit still finds the queue; its thread is joined by stop_freeing, not by a
// destructor after main.
struct Freer {
  std::mutex m;
  std::condition_variable ready;
  std::deque<std::shared_ptr<const void>> queue;
  std::thread worker;
  bool stopped = false;
};

Freer& freer() {
  static Freer* f = new Freer;
  return *f;
}

}  // namespace

void free_later(std::shared_ptr<const void> what) {
  Freer& f = freer();
  {
    std::lock_guard<std::mutex> g(f.m);
    if (!f.stopped && !f.worker.joinable()) {
      try {
        f.worker = util::start_thread("vectors-free", [&f] {
          std::unique_lock<std::mutex> lock(f.m);
          for (;;) {
            f.ready.wait(lock, [&] { return !f.queue.empty() || f.stopped; });
            if (f.stopped) return;
            auto next = std::move(f.queue.front());
            f.queue.pop_front();
            lock.unlock();
            next.reset();
            lock.lock();
          }
        });
      } catch (const util::ThreadUnavailable&) {
        // Called by a set's last holder, from a deleter that must not throw: the set is freed
        // below instead.
      }
    }
    if (!f.stopped && f.worker.joinable()) {
      f.queue.push_back(std::move(what));
      what = nullptr;
    }
  }
  if (what) {
    what.reset();  // stopped, or no thread to be had: freed here and now
  } else {
    f.ready.notify_one();
  }
}

void stop_freeing() {
  Freer& f = freer();
  std::thread worker;
  std::deque<std::shared_ptr<const void>> left;
  {
    std::lock_guard<std::mutex> g(f.m);
    f.stopped = true;
    worker = std::move(f.worker);
  }
  f.ready.notify_all();
  if (worker.joinable()) worker.join();
  {
    std::lock_guard<std::mutex> g(f.m);
    left.swap(f.queue);
  }
  left.clear();
}

void resume_freeing() {
  Freer& f = freer();
  std::lock_guard<std::mutex> g(f.m);
  f.stopped = false;
}

BackgroundBuild::~BackgroundBuild() {
  if (thread_.joinable()) thread_.join();
}

bool BackgroundBuild::start(std::function<void()> work) {
  std::lock_guard<std::mutex> g(m_);
  if (running_ || closed_) return false;
  if (thread_.joinable()) thread_.join();  // finished: it clears running_ last
  // Named and listed for the stuck-thread dump, and at the background priority although a
  // search starts it: it is no part of the search's answer. Running only once the thread is
  // there (it cannot clear the mark before: it needs `m_`, held here): a stop waits for no
  // build that never began.
  thread_ = util::start_thread("index-rebuild", [this, work = std::move(work)] {
    util::idle_disk_priority();
    std::exception_ptr failed;
    try {
      work();
    } catch (...) {
      failed = std::current_exception();
    }
    std::lock_guard<std::mutex> done(m_);
    if (failed) error_ = failed;
    running_ = false;
    idle_.notify_all();
  });
  running_ = true;
  return true;
}

void BackgroundBuild::close() {
  std::thread ending;
  {
    std::unique_lock<std::mutex> g(m_);
    closed_ = true;
    idle_.wait(g, [&] { return !running_; });
    ending = std::move(thread_);
    error_ = nullptr;  // a stopped build's error is no one's to see
  }
  if (ending.joinable()) ending.join();
}

void BackgroundBuild::reopen() {
  std::lock_guard<std::mutex> g(m_);
  closed_ = false;
}

bool BackgroundBuild::running() {
  std::lock_guard<std::mutex> g(m_);
  return running_;
}

void BackgroundBuild::settle() {
  std::unique_lock<std::mutex> g(m_);
  idle_.wait(g, [&] { return !running_; });
  if (auto e = std::exchange(error_, nullptr)) std::rethrow_exception(e);
}

}  // namespace reelkit::search
