// The vector matrices behind the picture and meaning indexes, and the scoring kernel over them.
//
// A `VectorMatrix` is an immutable n x d float32 matrix, row-major: contiguous in ordinary
// memory or a read-only mapping of a matrix file, or joined (kept rows of one such matrix, then
// the rows of another, neither copied: how an index set updated for a scan's files is held),
// which `row` and `score_rows` read as one. A matrix file holds raw little-endian float32, row
// after row, no header, in a store folder. Matrix files are caches of one process: named
// "<name>-<12 hex>.f32", written as ".tmp" first, and removed by the next build of the same
// name or, for those an earlier process left, by a sweep after start-up (`list_old_vectors`
// names them at once; removing a large file costs far more than listing it). A mapping stays valid after its file is
// removed, so a search that still holds an old matrix keeps reading it safely.
//
// `MatrixWriter` builds one from float16 vector bytes, converting and writing `VECTOR_CHUNK`
// rows at a time, so a load never holds every vector twice. When the store's drive has too
// little space left the matrix is kept in memory instead: a search writes nothing the user
// waits on, and a full drive must not keep it from answering.
//
// Thread-safety: a finished `VectorMatrix` is read-only and may be shared by any number of
// threads; `score_rows` may run on many threads at once. A writer belongs to one thread.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace reelkit::search {

inline constexpr size_t VECTOR_CHUNK = 4096;
// Space kept free on the store's drive while matrix files are written (the default of the
// min_free_gb setting; the agent passes its setting).
inline constexpr double MATRIX_RESERVE_GB = 1.0;

class VectorMatrix {
 public:
  // An empty 0 x 0 matrix.
  VectorMatrix() = default;
  // In ordinary memory; values.size() must be rows * cols.
  VectorMatrix(size_t rows, size_t cols, std::vector<float> values);
  // Maps `file` read-only as rows x cols float32 values. Throws when it is not a regular file
  // of exactly that size (a link at the name is not followed, a FIFO not waited on).
  static std::shared_ptr<const VectorMatrix> map_file(const std::filesystem::path& file, size_t rows, size_t cols);
  // The rows `live` of `base` (ascending positions), then every row of `tail`, as one matrix
  // that copies neither: an update of an index keeps its large matrix and adds a small one.
  // `base` and `tail` are plain matrices (not joined); a side may be empty.
  static std::shared_ptr<const VectorMatrix> joined(std::shared_ptr<const VectorMatrix> base,
                                                    std::shared_ptr<const std::vector<uint32_t>> live,
                                                    std::shared_ptr<const VectorMatrix> tail);
  ~VectorMatrix();
  VectorMatrix(const VectorMatrix&) = delete;
  VectorMatrix& operator=(const VectorMatrix&) = delete;

  size_t rows() const { return rows_; }
  size_t cols() const { return cols_; }
  bool empty() const { return rows_ == 0; }
  // The contiguous values; null for a joined matrix, which `row` reads instead.
  const float* data() const { return data_; }
  const float* row(size_t i) const {
    if (!base_) return data_ + i * cols_;
    return i < live_->size() ? base_->row((*live_)[i]) : tail_->row(i - live_->size());
  }
  // The mapped file, when the matrix is one (a joined matrix is none). The matrix holds the
  // file open: once its name is gone (a newer build replaced it) the destructor gives its blocks
  // back a slice at a time (`release_file`).
  const std::optional<std::filesystem::path>& file() const { return file_; }
  size_t bytes() const { return rows_ * cols_ * sizeof(float); }
  // The parts of a joined matrix: null base for a plain one.
  const std::shared_ptr<const VectorMatrix>& base() const { return base_; }
  const std::shared_ptr<const std::vector<uint32_t>>& live() const { return live_; }
  const std::shared_ptr<const VectorMatrix>& tail() const { return tail_; }

 private:
  friend class MatrixWriter;
  // A file's device and inode: a writer maps only the very file it wrote.
  struct FileId {
    uint64_t dev = 0, ino = 0;
  };
  static std::shared_ptr<const VectorMatrix> map_file(const std::filesystem::path& file, size_t rows, size_t cols,
                                                      const FileId* written);
  size_t rows_ = 0;
  size_t cols_ = 0;
  const float* data_ = nullptr;
  std::vector<float> owned_;
  void* map_ = nullptr;
  size_t map_len_ = 0;
  int fd_ = -1;
  std::optional<std::filesystem::path> file_;
  std::shared_ptr<const VectorMatrix> base_;
  std::shared_ptr<const std::vector<uint32_t>> live_;
  std::shared_ptr<const VectorMatrix> tail_;
};

using MatrixPtr = std::shared_ptr<const VectorMatrix>;
using Positions = std::shared_ptr<const std::vector<uint32_t>>;

// The rows of an index set: either a list of its own, or the rows `live` of an earlier set's
// list (shared, not copied: a million lines' entries took longer to copy than to read the few
// files a scan changed) followed by a list of its own. Indexing, iteration and size behave as
// one list; `push_back` adds to the set's own rows. Read-only once published.
template <class T>
class RowList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;
    const_iterator() = default;
    const_iterator(const RowList* list, size_t i) : list_(list), i_(i) {}
    reference operator*() const { return (*list_)[i_]; }
    pointer operator->() const { return &(*list_)[i_]; }
    reference operator[](difference_type n) const { return (*list_)[size_t(difference_type(i_) + n)]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      auto t = *this;
      ++i_;
      return t;
    }
    const_iterator& operator--() {
      --i_;
      return *this;
    }
    const_iterator operator--(int) {
      auto t = *this;
      --i_;
      return t;
    }
    const_iterator& operator+=(difference_type n) {
      i_ = size_t(difference_type(i_) + n);
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      i_ = size_t(difference_type(i_) - n);
      return *this;
    }
    friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
    friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
    friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return difference_type(a.i_) - difference_type(b.i_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.i_ <=> b.i_; }

   private:
    const RowList* list_ = nullptr;
    size_t i_ = 0;
  };
  using value_type = T;
  using iterator = const_iterator;

  RowList() = default;
  RowList(std::shared_ptr<const std::vector<T>> base, Positions live, std::vector<T> own)
      : base_(std::move(base)), live_(std::move(live)), own_(std::move(own)) {
    if (!base_ || !live_) base_ = nullptr, live_ = nullptr;
  }

  size_t size() const { return shared() + own_.size(); }
  bool empty() const { return size() == 0; }
  const T& operator[](size_t i) const {
    const size_t n = shared();
    return i < n ? (*base_)[(*live_)[i]] : own_[i - n];
  }
  const T& at(size_t i) const {
    if (i >= size()) throw std::out_of_range("row " + std::to_string(i) + " of " + std::to_string(size()));
    return (*this)[i];
  }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }
  void push_back(T v) { own_.push_back(std::move(v)); }
  void reserve(size_t n) { own_.reserve(n); }
  // The rows this list holds itself (all of them when it shares none).
  const std::vector<T>& own() const { return own_; }
  // How many rows come from the shared list.
  size_t shared() const { return live_ ? live_->size() : 0; }
  friend bool operator==(const RowList& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  std::shared_ptr<const std::vector<T>> base_;
  Positions live_;
  std::vector<T> own_;
};

// Builds a matrix from float16 vectors (2 bytes per value, little-endian) added one by one.
// The width d is the first vector's byte length / 2; a later vector of another length (a
// damaged row) is refused, so the caller leaves its record out too.
class MatrixWriter {
 public:
  // With a store the matrix becomes a matrix file named after `name` in that folder (created
  // when missing); without, it stays in memory. A non-zero `width` fixes d in advance (extra
  // frames must match their shots), so a damaged first row cannot set it. Each chunk written
  // to a store first checks that `reserve_gb` stays free (LowDiskSpace otherwise).
  MatrixWriter(std::optional<std::filesystem::path> store, std::string name, size_t width = 0,
               double reserve_gb = MATRIX_RESERVE_GB);
  ~MatrixWriter();  // an unfinished writer removes its ".tmp" file
  MatrixWriter(const MatrixWriter&) = delete;
  MatrixWriter& operator=(const MatrixWriter&) = delete;

  // False (and nothing stored) when the vector is empty, of odd length or not d values wide.
  bool add(std::string_view f16_bytes);
  size_t rows() const { return rows_ + pending_rows_; }
  size_t refused() const { return refused_; }
  // Whether the matrix went to memory for want of disk space.
  bool in_memory_for_space() const { return for_space_; }
  // The finished matrix; 0 x 0 with no rows (a store then keeps no file of this build). With
  // rows and a store: renames the file into place, removes older files of the name, maps it.
  MatrixPtr finish();

 private:
  void flush();
  void move_to_memory();
  std::optional<std::filesystem::path> store_;
  std::string name_;
  double reserve_gb_;
  std::filesystem::path tmp_, final_;
  std::FILE* out_ = nullptr;
  size_t d_ = 0;
  size_t rows_ = 0;  // converted rows
  std::string pending_;
  size_t pending_rows_ = 0;
  std::vector<float> values_;  // in-memory matrix (no store)
  size_t refused_ = 0;
  bool finished_ = false;
  bool for_space_ = false;
  VectorMatrix::FileId written_;  // of the ".tmp" file, once made
};

// Appends the float16 vector `f16` as `width` float32 values; false (nothing added) when it is
// not `width` values long.
bool add_halves(std::string_view f16, size_t width, std::vector<float>& values);

// Removes `file`, giving its blocks back to the file system a slice at a time with a pause
// between: freeing a million lines' matrix (1.5 GB) at once held every read of the drive for
// a second where the file system discards freed blocks, and a search read behind it. Only for
// files no mapping of this process uses. False when it was not there or could not be removed.
bool release_file(const std::filesystem::path& file);

// Removes every file of `store` named `name` + "-" + anything except `keep`; files that cannot
// be removed are left for a later build. A file still mapped by a matrix loses only its name
// here; the matrix gives its blocks back when it goes.
void remove_old_vectors(const std::filesystem::path& store, const std::string& name,
                        const std::optional<std::filesystem::path>& keep = std::nullopt);

// The files of `store` named `name` + "-" + anything, as `remove_old_vectors` would remove them
// with nothing kept; none for a missing folder.
std::vector<std::filesystem::path> list_old_vectors(const std::filesystem::path& store, const std::string& name);

// The matrix files an earlier process left in an index's store, named when the index is made
// and removed later by `remove`, off the start-up path. Files written since are not touched.
// Thread-safe.
class Leftovers {
 public:
  Leftovers() = default;
  Leftovers(const std::optional<std::filesystem::path>& store, const std::vector<std::string>& names);
  // Removes the files named at construction (those already gone are fine) and forgets them;
  // the number removed now.
  size_t remove();
  // How many are still waiting.
  size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> files_;
};

// Why matrix files can't be written to the folder `store`, as the rest of a left-out part's
// sentence ("its index can't be written to <store>: ..."), or none when they can. Creates the
// folder when it is missing, and tells by creating and removing a file of its own there (named
// as util::unique_temporary_for names them, so the sweep of temporaries clears what a killed
// check left).
std::optional<std::string> store_problem(const std::filesystem::path& store);

// How long what a look at a store found stands while its folder stays as it was.
inline constexpr double STORE_RECHECK_SEC = 5;

// What keeps an index from writing its store, as its last check found it; none while nothing
// does. An index whose first build would run beside the searches checks first: a build into a
// store it can't write fails only after reading every row, and the searches would say the index
// is loading for ever. A check writes a file, so it looks again only when something can have
// changed: the folder itself (its identity, owner, mode or times; a file put at its place), or
// STORE_RECHECK_SEC gone by (a disk given room); until then what it found stands.
// A search on an index the checks can't help (no model to build with) writes nothing at all.
// Thread-safe.
class StoreCheck {
 public:
  explicit StoreCheck(std::function<double()> clock = {});
  // Whether `store` can be written, as checked now or, see above, at the last look.
  bool passes(const std::filesystem::path& store);
  std::optional<std::string> problem() const;

 private:
  struct Look {
    std::filesystem::path store;
    std::string folder;  // the folder's state as seen after the look
    double at = 0;
  };
  std::function<double()> clock_;
  mutable std::mutex mutex_;
  std::optional<std::string> problem_;
  std::optional<Look> last_;
};

// Reads one value of every page of `m`, so that the searches on a newly built matrix file do
// not take the page faults of its first reading (a second, for a million lines' vectors).
void fault_in(const VectorMatrix& m);

// Lets go of `what` on a thread of its own (one for the process). The search that let go of a
// replaced index set last spent a second freeing its million rows and unmapping its file.
void free_later(std::shared_ptr<const void> what);
// Ends the freeing thread for the agent's stop: what it holds is freed by the caller, and so is
// whatever is let go of from then on, until resume_freeing (the next start in this process).
void stop_freeing();
void resume_freeing();
// `set` as a pointer whose last holder hands the set to `free_later` instead of freeing it.
template <class T>
std::shared_ptr<const T> freed_later(std::shared_ptr<const T> set) {
  const T* raw = set.get();
  return std::shared_ptr<const T>(raw, [keep = std::move(set)](const T*) mutable { free_later(std::move(keep)); });
}

// What a vector index build throws when the agent is stopping: it is asked between chunks of
// rows, so a stop waits for one chunk, not for a million rows.
class BuildStopped : public std::runtime_error {
 public:
  BuildStopped() : std::runtime_error("the index build stopped: the agent is stopping") {}
};

// One rebuild of an index at a time, on a thread of its own: a search that finds the index
// stale starts it and goes on with the published set instead of waiting for a build of every
// row (seconds on a large index). Thread-safe; the destructor waits for a running build.
// An owner that outlives its user (the process-wide shows cache outlives the agent) closes it
// at the user's end: the build is joined while what it uses is still there.
class BackgroundBuild {
 public:
  BackgroundBuild() = default;
  ~BackgroundBuild();
  BackgroundBuild(const BackgroundBuild&) = delete;
  BackgroundBuild& operator=(const BackgroundBuild&) = delete;

  // Runs `work` on the build thread unless a build is running or the builds are closed; false
  // (and nothing run) then. Throws util::ThreadUnavailable when no thread can be had: nothing
  // runs and no build counts as running.
  bool start(std::function<void()> work);
  // Waits for a running build, joins its thread and refuses builds until `reopen`. A build
  // ends sooner when its work was told to stop first.
  void close();
  void reopen();
  // A build is running.
  bool running();
  // Waits until no build is running, then rethrows the error of the last build that failed
  // since the previous call, if any.
  void settle();

 private:
  std::mutex m_;
  std::condition_variable idle_;
  bool running_ = false;
  bool closed_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

// out[i] = row i of m . q for every row; q has m.cols() values. Large matrices are split
// across threads; the AVX2 path is taken on processors that have it.
void score_rows(const VectorMatrix& m, std::span<const float> q, std::span<float> out);
std::vector<float> score_rows(const VectorMatrix& m, std::span<const float> q);
// The same product on one thread with a plain loop: the reference the benchmark compares with.
void score_rows_plain(const VectorMatrix& m, std::span<const float> q, std::span<float> out);

// Row positions in descending order of score, produced lazily: the first batch is one linear
// pass with a small heap; later batches come from a partial selection over the rows not yet
// given, each sorting only that batch, so a walk that stops after a few dozen rows never sorts
// the whole index. Equal scores come in no fixed order; a NaN sorts last.
class DescendingOrder {
 public:
  explicit DescendingOrder(std::span<const float> scores, size_t first_batch = 256);
  // The next position, or none when every row has been given.
  std::optional<uint32_t> next();

 private:
  void extend();
  float key(uint32_t i) const;
  std::span<const float> scores_;
  std::vector<uint32_t> order_;  // positions given or ready to give, in final order
  std::vector<uint32_t> rest_;   // positions not in order_ (built on the second batch)
  size_t rest_from_ = 0;
  bool rest_built_ = false;
  size_t pos_ = 0;
  size_t batch_;
};

}  // namespace reelkit::search
