// Download and extraction of the llama.cpp release archive. The archive comes from the
// network, so every entry is checked before anything is written: no absolute path, no "..",
// no entry below a link, no link or hard link whose target leaves the extraction folder, no
// device, pipe or socket. Files are created exclusively (never written through an existing
// name), with owner read/write and execute only where the archive gave the owner execute.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "reelkit/models/file_download.h"
#include "reelkit/models/llama.h"

namespace reelkit::models::llama::detail {

namespace fs = std::filesystem;

namespace {

std::runtime_error refused(const std::string& entry, const std::string& why) {
  return std::runtime_error("llama.cpp archive entry \"" + entry + "\" refused: " + why);
}

// The entry's path as parts, or a refusal. Leading "./" parts are dropped.
std::vector<std::string> parts_of(const std::string& name) {
  if (name.empty()) throw refused(name, "empty name");
  if (name[0] == '/' || name[0] == '\\' || (name.size() > 1 && name[1] == ':'))
    throw refused(name, "absolute path");
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find_first_of("/\\", start);
    std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") throw refused(name, "leaves the folder");
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// True when `target`, read from the folder `from` (parts relative to the root), stays inside.
bool stays_inside(const std::vector<std::string>& from, const std::string& target) {
  if (target.empty() || target[0] == '/' || target[0] == '\\' || (target.size() > 1 && target[1] == ':'))
    return false;
  std::vector<std::string> at = from;
  size_t start = 0;
  while (start <= target.size()) {
    size_t slash = target.find_first_of("/\\", start);
    std::string part = target.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else if (!part.empty() && part != ".") {
      at.push_back(part);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return true;
}

fs::path join(const fs::path& root, const std::vector<std::string>& parts, size_t n) {
  fs::path p = root;
  for (size_t i = 0; i < n; ++i) p /= parts[i];
  return p;
}

// Creates the folders above the entry, refusing to pass through a link.
void make_parents(const fs::path& root, const std::vector<std::string>& parts, const std::string& name) {
  for (size_t i = 1; i < parts.size(); ++i) {
    fs::path p = join(root, parts, i);
    std::error_code ec;
    auto st = fs::symlink_status(p, ec);
    if (fs::is_symlink(st)) throw refused(name, "lies below a link");
    if (!fs::exists(st)) fs::create_directory(p);
    else if (!fs::is_directory(st)) throw refused(name, "lies below a file");
  }
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

void extract_archive(const fs::path& archive_path, const fs::path& dest, bool zip) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) throw std::runtime_error("couldn't read the llama.cpp archive");
  if (zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_filter_all(a.get());
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
  }
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 65536) != ARCHIVE_OK)
    throw std::runtime_error(std::string("couldn't read the llama.cpp archive: ") + archive_error_string(a.get()));
  fs::create_directories(dest.parent_path());
  fs::create_directory(dest);

  archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN)
      throw std::runtime_error(std::string("couldn't read the llama.cpp archive: ") + archive_error_string(a.get()));
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    auto parts = parts_of(name);
    if (parts.empty()) continue;  // "./" itself
    make_parents(dest, parts, name);
    fs::path out = join(dest, parts, parts.size());
    std::vector<std::string> folder(parts.begin(), parts.end() - 1);

    if (const char* hard = archive_entry_hardlink(entry)) {
      auto target_parts = parts_of(hard);
      fs::path target = join(dest, target_parts, target_parts.size());
      std::error_code ec;
      if (!fs::is_regular_file(fs::symlink_status(target, ec))) throw refused(name, "links to a missing file");
      fs::create_hard_link(target, out);
      continue;
    }
    mode_t type = archive_entry_filetype(entry);
    mode_t mode = archive_entry_perm(entry);
    if (type == AE_IFDIR) {
      std::error_code ec;
      auto st = fs::symlink_status(out, ec);
      if (fs::is_symlink(st)) throw refused(name, "lies below a link");
      if (!fs::exists(st)) fs::create_directory(out);
      continue;
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      std::string t = target ? target : "";
      if (!stays_inside(folder, t)) throw refused(name, "links outside the folder");
      fs::create_symlink(t, out);
      continue;
    }
    if (type != AE_IFREG) throw refused(name, "not a file or folder");

    mode_t perms = S_IRUSR | S_IWUSR;
    if (mode & S_IXUSR) perms |= S_IXUSR | (mode & (S_IXGRP | S_IXOTH));
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perms);
    if (fd < 0) throw refused(name, "couldn't be written");
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    la_int64_t written = 0;
    while (true) {
      int r = archive_read_data_block(a.get(), &buf, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) {
        ::close(fd);
        throw std::runtime_error(std::string("couldn't read the llama.cpp archive: ") + archive_error_string(a.get()));
      }
      if (offset != written && ::lseek(fd, offset, SEEK_SET) < 0) {
        ::close(fd);
        throw refused(name, "couldn't be written");
      }
      const char* p = static_cast<const char*>(buf);
      size_t left = size;
      while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) {
          ::close(fd);
          throw refused(name, "couldn't be written");
        }
        p += n;
        left -= static_cast<size_t>(n);
      }
      written = offset + static_cast<la_int64_t>(size);
    }
    if (::close(fd) != 0) throw refused(name, "couldn't be written");
    ::chmod(out.c_str(), perms);  // the umask may have taken bits the rule allows
  }
}

void download(const std::string& url, const fs::path& target) {
  // A redirect may only lead to https: the archive's address is https and stays so.
  auto failed = download_file(url, target, "https");
  if (!failed) return;
  switch (failed->step) {
    case DownloadStep::start:
      throw std::runtime_error("couldn't start the llama.cpp download");
    case DownloadStep::transfer:
      throw std::runtime_error("couldn't download llama.cpp: " + failed->detail);
    case DownloadStep::open_target:
    case DownloadStep::close_target:
      break;
  }
  throw std::runtime_error("couldn't write " + target.string());
}

}  // namespace reelkit::models::llama::detail
