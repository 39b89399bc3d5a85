// One read transaction for a run of statements, when the connection has none open: they then
// read one state of the index, and do not each take and drop the file's read lock. Nothing is
// written inside it; it ends with a rollback. With a transaction already open, it does nothing.
#pragma once

#include "reelkit/index/sqlite.h"

namespace reelkit::index {

class ReadSnapshot {
 public:
  explicit ReadSnapshot(Connection& conn) : conn_(conn), own_(!conn.in_transaction()) {
    if (own_) conn_.begin();
  }
  ~ReadSnapshot() {
    if (!own_) return;
    try {
      conn_.rollback();
    } catch (...) {
      // Ending a read transaction only fails with the connection itself; its next use says so.
    }
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  Connection& conn_;
  bool own_;
};

}  // namespace reelkit::index
