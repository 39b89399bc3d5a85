// The data files the agent reads at run time (the query-intent examples, the character-to-
// franchise table, Resolve's menu script template, the licence, privacy and third-party notice
// pages the panel shows). An installed agent keeps them beside its
// program; a program running from its build tree, which has no copy beside it, reads the source
// tree's. An installed program never reads the source tree, whatever path was compiled in.
//
// Thread-safety: every call is independent; the program folder is read once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace reelkit::util {

struct DataFile {
  const char* name;         // the file name beside the program
  const char* source_path;  // where it lives in the source tree, from its root
  // Written by the build (into the build tree's bin/, beside the programs) rather than kept in
  // the source tree; source_path is then unused.
  bool generated = false;
};

// Every data file, in the order self-test lists them.
const std::vector<DataFile>& data_files();

// Where a data file of `data_files()` is read from (it need not exist): beside the program,
// else the source tree's copy when the program runs from inside the build tree it was built in.
std::filesystem::path data_file_path(const std::string& name);

// The same rule with its places given: the program's folder (none when unknown), the build tree
// and the source tree.
std::filesystem::path data_file_path(const DataFile& file, const std::optional<std::filesystem::path>& program_dir,
                                     const std::filesystem::path& build_root, const std::filesystem::path& source_root);

// One sentence naming every data file that is missing (and where it belongs), none when all are
// there.
std::optional<std::string> missing_data_files();

}  // namespace reelkit::util
