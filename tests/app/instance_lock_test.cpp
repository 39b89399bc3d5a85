// The data folder's instance lock is one of the agent's own files, written in place: a hard link
// to it (a `cp -al` copy or a snapshot backup of the data folder, made before a start or while an
// agent runs) must never have the lock record written into the backup's file, and replacing it
// must never leave the folder unlocked.
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "reelkit/app/launcher.h"
#include "tests/support/odd_files.h"
#include "tests/support/support.h"

namespace reelkit {
namespace {

namespace fs = std::filesystem;
using launcher::InstanceLock;
using testing::Odd;
using testing::OddFile;

nlink_t names_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_nlink : 0;
}

TEST(InstanceLockLinks, ALockFileWithAnotherNameIsReplacedBeforeTheRecordIsWritten) {
  testing::Scratch dir;
  const fs::path data = dir / "data";
  OddFile odd(data / "agent.lock", Odd::hard_link, dir / "backup");
  InstanceLock lock(data);
  ASSERT_EQ(lock.state(), InstanceLock::State::Held) << lock.error();
  EXPECT_TRUE(odd.victim_unchanged());
  EXPECT_TRUE(odd.regular_now());
  EXPECT_TRUE(odd.set_aside());
  EXPECT_NE(lock.note().find("agent.lock was a file of "), std::string::npos) << lock.note();
  auto rec = launcher::read_lock_record(data);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->pid, ::getpid());
  EXPECT_TRUE(launcher::instance_lock_held(data));
}

// Linked while the agent holds it: the next record replaces the file first, and at no moment can
// a second start take the folder.
TEST(InstanceLockLinks, ALockLinkedWhileHeldStaysHeldAndTheLinkUnchanged) {
  testing::Scratch dir;
  const fs::path data = dir / "data";
  InstanceLock lock(data);
  ASSERT_EQ(lock.state(), InstanceLock::State::Held) << lock.error();
  fs::create_directories(dir / "snapshot");
  fs::create_hard_link(data / "agent.lock", dir / "snapshot" / "agent.lock");
  const std::string backed_up = testing::read_text(dir / "snapshot" / "agent.lock");
  lock.record("serving", "127.0.0.1", 47321);
  EXPECT_EQ(testing::read_text(dir / "snapshot" / "agent.lock"), backed_up);
  EXPECT_EQ(names_of(data / "agent.lock"), 1u);
  // The old file is set aside under the data folder's copy name, beside the snapshot's name.
  EXPECT_EQ(names_of(data / "agent.lock.refused"), 2u);
  auto rec = launcher::read_lock_record(data);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->phase, "serving");
  EXPECT_EQ(rec->port, 47321);
  InstanceLock second(data);
  EXPECT_EQ(second.state(), InstanceLock::State::Busy);
  EXPECT_TRUE(launcher::instance_lock_held(data));
}

}  // namespace
}  // namespace reelkit
