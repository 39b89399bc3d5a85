// The files scans left for later because they were still being downloaded, looked at again
// while the agent runs, so that "scanned once complete" holds without a rescan.
//
// Every `every` seconds each such file is examined by its size and modification time only. A
// file that changed since its last download test and has then been left alone for `every`
// seconds gets that test again (the scan's own: at most 16 reads of 64 KiB). A write sets the
// modification time before its bytes land, so a test can read a write's place blank while the
// time it set never moves again: a file the test found still downloading is tested again,
// unchanged, once its age has doubled since (a file left half downloaded: a few reads an hour).
// Once the test answers that the file is no longer being downloaded, or once the file has been
// left unmodified for media::SETTLED_SEC (which the scan takes as it is), the file's library is
// queued for a scan,
// unless the library has a job of any kind already. A library's list comes from its latest scan
// in this process (IngestRunner::left_waiting), which replaces whatever was watched before.
// After a start, the libraries whose newest completed scan says it left files downloading have
// their folders listed (no file is read) for media files the index does not hold, which are
// watched the same way: the list itself is not kept anywhere.
//
// Ownership: made by the agent's start-up with references to the runner and the index, which
// outlive it. `run` is the body of one agent thread ("download-watch") and returns at its next
// wait, or between two files, once the stop event is set; the agent joins it before the runner
// goes. All state belongs to the thread that calls `run` (or, in tests, `rediscover` and
// `pass`); no call is thread-safe against another.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "reelkit/index/database.h"
#include "reelkit/ingest/pipeline.h"
#include "reelkit/ingest/scan_files.h"
#include "reelkit/media/discover.h"
#include "reelkit/util/threads.h"

namespace reelkit::ingest {

// A file as the file system describes it, without reading it.
struct FileLook {
  int64_t size_bytes = 0;
  int64_t modified_ns = 0;
  bool operator==(const FileLook&) const = default;
};

// The file system and the clock as the watch sees them; tests replace them.
struct WatchProbes {
  // A regular file's size and modification time (links followed); none when it is missing or
  // not a regular file.
  std::function<std::optional<FileLook>(const std::filesystem::path&)> look;
  // The scan's download test.
  std::function<media::DownloadCheck(const std::filesystem::path&, int64_t size)> check;
  // The media files under a library folder, by listing alone (nothing is read or resolved).
  std::function<std::vector<std::filesystem::path>(const std::filesystem::path& root)> list_media;
  std::function<std::chrono::system_clock::time_point()> now;
  static WatchProbes real();
};

class DownloadWatch {
 public:
  // `every_sec`: the period between two looks, and how long a changed file must be left alone
  // before it is tested (at most a day).
  DownloadWatch(IngestRunner& runner, const index::Database& db, double every_sec,
                WatchProbes probes = WatchProbes::real());

  // Waits `every`, finds the files an earlier run left waiting, then passes every `every`
  // seconds until `stop` is set. Errors of a pass are logged and the next pass comes.
  void run(const util::Event& stop);
  // The libraries whose newest completed scan left files downloading and that no scan of this
  // process has looked at: their media files the index does not hold (or holds at another
  // size) are watched from now.
  void rediscover();
  // One look at every watched file; the libraries queued for a scan, in library order. Ends
  // early, between two files, when `stop` is set.
  std::vector<std::string> pass(const util::Event* stop = nullptr);
  // How many files are watched now.
  size_t watched() const;

 private:
  struct Watched {
    WaitingFile file;
    std::optional<FileLook> tested;  // the file when the download test last looked at it
    std::optional<double> tested_age;  // its age then, in seconds (none: the scan tested it)
    bool complete = false;           // that test (or the file's age) says it is downloaded
    std::optional<FileLook> queued;  // the file when its library was queued for it
  };
  struct Watching {
    uint64_t scan = 0;  // the runner's number of the scan the list came from; 0: rediscovered
    std::vector<Watched> files;
  };
  // Whether the file is complete now and its library not yet queued for it as it is.
  bool due(Watched& w, const FileLook& look, std::chrono::system_clock::time_point now);

  IngestRunner& runner_;
  const index::Database& db_;
  const double every_;
  WatchProbes probes_;
  std::map<std::string, Watching> libs_;  // by library id
};

}  // namespace reelkit::ingest
