// The one table from the tools' words to a user's. Each row names the error code the file
// system gives and the phrases ffmpeg 5.1 and ffprobe 5.1 write for the same trouble (they
// print the C library's strerror text for system errors, so the two meet in one row). Rows are
// tried in order and the first that matches wins: a failed write prints its cause (a full
// disk) and then its consequences, so causes come first.
#include "reelkit/media/reasons.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "reelkit/util/fs.h"
#include "reelkit/util/text.h"

namespace reelkit::media {

namespace {

// A file that could not be opened as media: what it is decides the sentence.
constexpr std::string_view kNotMedia = "it isn't a video or sound file Tavelin can read";
constexpr std::string_view kDamaged = "the file is damaged or incomplete";
constexpr std::string_view kUnknown = "ffmpeg couldn't process it (the agent's log has the details)";

struct Row {
  std::vector<int> codes;
  std::vector<std::string_view> phrases;  // matched without regard to case
  std::string_view sentence;              // empty: a damaged file or not media at all (see above)
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {{ENOSPC, EDQUOT}, {"no space left on device", "disk quota exceeded", "database or disk is full"}, "the disk is full"},
      {{EROFS}, {"read-only file system"}, "that drive is read-only"},
      {{EACCES, EPERM}, {"permission denied", "operation not permitted"},
       "Tavelin isn't allowed to use that file or folder"},
      {{ENOTDIR}, {"not a directory"}, "part of that folder path is a file, not a folder"},
      {{EISDIR}, {"is a directory"}, "that path is a folder, not a file"},
      {{ENAMETOOLONG}, {"file name too long"}, "the name is too long for that drive"},
      {{ENOENT},
       {"no such file or directory"},
       "it isn't there (moved, deleted, or on a drive that isn't connected)"},
      {{EEXIST}, {"file exists"}, "something of that name is already there"},
      {{EFBIG}, {"file too large"}, "the file would be larger than that drive allows"},
      {{EINVAL}, {}, "that name or path can't be used there"},
      {{EIO}, {"input/output error"}, "the drive couldn't be read or written (it may be failing or unplugged)"},
      {{}, {"not a regular file"}, "it's not a regular file but a pipe or a device"},
      {{}, {"timed out after"}, "reading it took too long (a slow or sleeping drive, or a badly damaged file)"},
      {{},
       {"matches no streams", "does not contain any stream", "output file is empty", "stream specifier"},
       "there is no sound at that point in the file"},
      {{},
       {"decoder not found", "unknown decoder", "unsupported codec", "no decoder for"},
       "Tavelin can't decode the kind of picture or sound it holds"},
      {{},
       {"moov atom not found", "ebml header parsing failed", "invalid data found when processing input",
        "error reading header", "end of file", "file ended prematurely", "failed to read frame size",
        "truncating packet", "invalid nal unit", "partial file", "corrupt", "header missing",
        "could not find codec parameters", "error while decoding", "invalid frame", "unreadable ffprobe output",
        "failed to read"},
       ""},
  };
  return table;
}

bool contains_phrase(const std::string& lowered, std::string_view phrase) {
  return lowered.find(phrase) != std::string::npos;
}

void erase_all(std::string& text, const std::string& part) {
  if (part.empty()) return;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
}

// Whether `tail`, lower-cased, is one whole phrase of the table: what the C library's strerror
// and ffmpeg's av_strerror write after "<file>: ".
bool whole_phrase(std::string tail) {
  while (!tail.empty() && (tail.back() == '.' || tail.back() == ' ')) tail.pop_back();
  for (const Row& row : rows())
    for (auto phrase : row.phrases)
      if (tail == phrase) return true;
  return false;
}

// One line of a tool's text without the names of files in it. ffmpeg and ffprobe print a
// failure to open or write a file as "<path>: <strerror>", quote paths in their stream lists
// ("from '<path>':") and name them after words of their own ("Error writing trailer of <path>:
// ..."). A user's file is called whatever they like ("Permission denied.mp4", "Corrupt
// take.mov"), so the phrases are looked for only in what is left.
std::string without_names(std::string line) {
  // "<anything>: <a whole phrase>": the phrase alone, whatever the name before it holds.
  const size_t colon = line.rfind(": ");
  if (colon != std::string::npos && whole_phrase(util::ascii_lower(line.substr(colon + 2)))) return line.substr(colon + 2);
  // Quoted names.
  for (size_t open = line.find('\''); open != std::string::npos; open = line.find('\'', open)) {
    const size_t close = line.find('\'', open + 1);
    if (close == std::string::npos) break;
    line.erase(open, close - open + 1);
  }
  // An absolute path after words of the tool's own runs to the end of its line: a name may hold
  // ": " itself, and a phrase after a path was taken above.
  for (size_t i = 0; i < line.size(); ++i)
    if (line[i] == '/' && (i == 0 || line[i - 1] == ' ')) {
      line.erase(i);
      break;
    }
  return line;
}

// The tool's own words in its text: the input's path and name taken out, then each line as
// without_names leaves it.
std::string tool_words(std::string text, const std::string& input_path) {
  if (!input_path.empty()) {
    erase_all(text, input_path);
    erase_all(text, std::filesystem::path(input_path).filename().string());
  }
  std::string out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out += without_names(text.substr(pos, end - pos));
    out += '\n';
    pos = end + 1;
  }
  return out;
}

bool at(const unsigned char* b, size_t n, size_t offset, std::string_view magic) {
  return offset + magic.size() <= n && std::memcmp(b + offset, magic.data(), magic.size()) == 0;
}

}  // namespace

bool looks_like_media(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  unsigned char b[200] = {};
  const long got = util::read_at_most(fd, b, sizeof b, 0);
  ::close(fd);
  if (got <= 0) return false;
  const size_t n = static_cast<size_t>(got);
  // ISO base media and QuickTime: a box size, then the box type.
  for (std::string_view box : {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot", "uuid"})
    if (at(b, n, 4, box)) return true;
  for (std::string_view magic : {std::string_view("\x1a\x45\xdf\xa3", 4), std::string_view("RIFF"),
                                 std::string_view("RF64"), std::string_view("BW64"), std::string_view("FORM"),
                                 std::string_view("\x06\x0e\x2b\x34", 4), std::string_view("\x00\x00\x01\xba", 4),
                                 std::string_view("fLaC"), std::string_view("OggS"), std::string_view("ID3")})
    if (at(b, n, 0, magic)) return true;
  // MPEG transport streams: a sync byte every 188 bytes, or every 192 behind a time stamp (.m2ts).
  if (n > 188 && b[0] == 0x47 && b[188] == 0x47) return true;
  if (n > 196 && b[4] == 0x47 && b[196] == 0x47) return true;
  // An MPEG audio frame header: 11 set sync bits, a layer other than 0.
  if (n >= 2 && b[0] == 0xFF && (b[1] & 0xE0) == 0xE0 && (b[1] & 0x06) != 0) return true;
  return false;
}

std::string plain_reason(const std::string& tool_text, const std::string& input_path) {
  // The runner's own sentence for a missing program already says what to do.
  if (tool_text.find("not found. Install ffmpeg") != std::string::npos) return util::strip(tool_text);
  const std::string lowered = util::ascii_lower(tool_words(tool_text, input_path));
  for (const Row& row : rows()) {
    bool hit = false;
    for (auto phrase : row.phrases) hit = hit || contains_phrase(lowered, phrase);
    if (!hit) continue;
    if (!row.sentence.empty()) return std::string(row.sentence);
    if (!input_path.empty() && !looks_like_media(input_path)) return std::string(kNotMedia);
    return std::string(kDamaged);
  }
  return std::string(kUnknown);
}

std::string plain_reason(const FFmpegError& error, const std::string& input_path) {
  if (error.tool_text.empty()) return error.what();
  return plain_reason(error.tool_text, input_path);
}

std::string plain_reason(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    for (const Row& row : rows())
      for (int code : row.codes)
        if (ec.value() == code) return std::string(row.sentence);
  }
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text.empty() ? std::string(kUnknown) : text;
}

}  // namespace reelkit::media
