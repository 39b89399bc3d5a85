#include "reelkit/media/wavmeta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <expat.h>

#include <iterator>
#include <utility>
#include <system_error>

#include "reelkit/media/media_text.h"
#include "reelkit/media/media_text.h"

namespace reelkit::media {

namespace {

uint64_t le(std::string_view b, size_t off, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(b[off + i])) << (8 * i);
  return v;
}

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::system_category(), what);
}

class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() { ::close(fd_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Up to n bytes; fewer only at the end of the file.
  std::string read(size_t n) {
    std::string buf(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd_, buf.data() + got, n - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        throw_errno("cannot read the WAV file");
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    buf.resize(got);
    return buf;
  }

  // Skips a chunk body and its pad byte.
  void skip_chunk(uint64_t size) {
    if (size == UINT64_MAX) {
      errno = EOVERFLOW;
      throw_errno("cannot position in the WAV file");
    }
    skip(size + (size & 1));
  }

  void skip(uint64_t n) {
    off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    if (pos < 0) throw_errno("cannot position in the WAV file");
    if (n > static_cast<uint64_t>(LLONG_MAX) - static_cast<uint64_t>(pos)) {
      errno = EOVERFLOW;
      throw_errno("cannot position in the WAV file");
    }
    if (::lseek(fd_, static_cast<off_t>(static_cast<uint64_t>(pos) + n), SEEK_SET) < 0)
      throw_errno("cannot position in the WAV file");
  }

 private:
  int fd_;
};

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Expat reports a name in a namespace as "uri}local"; only names without one are plain.
constexpr XML_Char kNsSeparator = '}';

// What one iXML document gives, kept apart from the record until the whole document parsed:
// a malformed document must set nothing.
struct IxmlFields {
  std::optional<std::string> project, scene, take, tape, note;
  std::vector<WavTrack> tracks;
};

// Streaming reader over expat. Only the few paths the record needs are followed, each by its
// depth, so no tree is built and nesting costs nothing beyond expat's own element stack.
class IxmlReader {
 public:
  IxmlReader() : parser_(XML_ParserCreateNS(nullptr, kNsSeparator)) {}
  ~IxmlReader() {
    if (parser_) XML_ParserFree(parser_);
  }
  IxmlReader(const IxmlReader&) = delete;
  IxmlReader& operator=(const IxmlReader&) = delete;

  // False when the document is not well-formed, brings a DTD, or uses an encoding expat does
  // not know.
  bool parse(std::string_view doc) {
    if (!parser_) return false;
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &IxmlReader::on_start, &IxmlReader::on_end);
    XML_SetCharacterDataHandler(parser_, &IxmlReader::on_text);
    // No DTD at all: internal subsets could declare entities (expansion bombs) and external
    // ones would name files. Refusing the declaration refuses both.
    XML_SetStartDoctypeDeclHandler(parser_, &IxmlReader::on_doctype);
    XML_SetEntityDeclHandler(parser_, &IxmlReader::on_entity_decl);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    if (doc.size() > static_cast<size_t>(INT_MAX)) return false;
    if (XML_Parse(parser_, doc.data(), static_cast<int>(doc.size()), XML_TRUE) != XML_STATUS_OK) return false;
    return !refused_;
  }

  IxmlFields fields;

 private:
  // Own text of an element (its character data before the first child element).
  struct Capture {
    std::optional<std::string>* target = nullptr;
    int depth = 0;
    bool open = false;  // still before the first child element
  };

  static void on_doctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<IxmlReader*>(self)->refuse();
  }
  static void on_entity_decl(void* self, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                             const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<IxmlReader*>(self)->refuse();
  }
  void refuse() {
    refused_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  static void on_start(void* p, const XML_Char* name, const XML_Char**) {
    auto* self = static_cast<IxmlReader*>(p);
    self->start(std::string_view(name));
  }
  static void on_end(void* p, const XML_Char*) { static_cast<IxmlReader*>(p)->end(); }
  static void on_text(void* p, const XML_Char* s, int len) {
    auto* self = static_cast<IxmlReader*>(p);
    if (self->capture_.open && self->depth_ == self->capture_.depth) {
      auto& t = *self->capture_.target;
      t = t.value_or("") + std::string(s, static_cast<size_t>(len));
    }
  }

  void begin_capture(std::optional<std::string>* target) {
    capture_ = Capture{target, depth_, true};
  }

  void start(std::string_view name) {
    capture_.open = false;  // a child element ends the parent's own text
    ++depth_;
    const bool plain = name.find(kNsSeparator) == std::string_view::npos;
    if (depth_ == 2) {
      in_track_list_ = plain && name == "TRACK_LIST";
      if (!plain) return;
      static constexpr std::pair<const char*, std::optional<std::string> IxmlFields::*> labels[] = {
          {"PROJECT", &IxmlFields::project}, {"SCENE", &IxmlFields::scene}, {"TAKE", &IxmlFields::take},
          {"TAPE", &IxmlFields::tape},       {"NOTE", &IxmlFields::note}};
      for (size_t i = 0; i < std::size(labels); ++i) {
        if (name != labels[i].first || label_seen_[i]) continue;
        label_seen_[i] = true;
        label_text_[i].reset();
        begin_capture(&label_text_[i]);
      }
    } else if (depth_ == 3 && in_track_list_) {
      in_track_ = plain && name == "TRACK";
      if (in_track_) track_ = TrackTexts{};
    } else if (depth_ == 4 && in_track_ && plain) {
      static constexpr std::pair<const char*, size_t> parts[] = {
          {"INTERLEAVE_INDEX", 0}, {"CHANNEL_INDEX", 1}, {"NAME", 2}, {"FUNCTION", 3}};
      for (const auto& [part, i] : parts) {
        if (name != part || track_.seen[i]) continue;
        track_.seen[i] = true;
        begin_capture(&track_.text[i]);
      }
    }
  }

  void end() {
    capture_.open = false;
    if (depth_ == 3 && in_track_) {
      finish_track();
      in_track_ = false;
    } else if (depth_ == 2) {
      in_track_list_ = false;
    } else if (depth_ == 1) {
      fields.project = label(0);
      fields.scene = label(1);
      fields.take = label(2);
      fields.tape = label(3);
      fields.note = label(4);
    }
    --depth_;
  }

  std::optional<std::string> label(size_t i) const {
    std::string t = label_text_[i] ? util::strip(*label_text_[i]) : std::string();
    return t.empty() ? std::nullopt : std::optional<std::string>(t);
  }

  void finish_track() {
    std::optional<std::string> index = track_.text[0];
    if (!index || index->empty()) index = track_.text[1];
    if (!index) return;
    std::string t = util::strip(*index);
    std::string_view digits = t;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty()) return;
    auto n = util::py_int(t);
    if (!n) return;
    auto trimmed = [](const std::optional<std::string>& s) { return s ? util::strip(*s) : std::string(); };
    fields.tracks.push_back(WavTrack{*n - 1, trimmed(track_.text[2]), trimmed(track_.text[3])});
  }

  struct TrackTexts {
    bool seen[4] = {false, false, false, false};
    std::optional<std::string> text[4];
  };

  XML_Parser parser_;
  bool refused_ = false;
  int depth_ = 0;
  bool in_track_list_ = false;
  bool in_track_ = false;
  bool label_seen_[5] = {false, false, false, false, false};
  std::optional<std::string> label_text_[5];
  TrackTexts track_;
  Capture capture_;
};

}  // namespace

std::optional<double> WavMeta::tc_start_sec() const {
  if (!time_reference || !sample_rate || *sample_rate == 0) return std::nullopt;
  return static_cast<double>(*time_reference) / static_cast<double>(*sample_rate);
}

std::string _text(std::string_view field) {
  field = field.substr(0, field.find('\0'));
  auto space = [](unsigned char c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0;
  };
  size_t b = 0, e = field.size();
  while (b < e && space(static_cast<unsigned char>(field[b]))) ++b;
  while (e > b && space(static_cast<unsigned char>(field[e - 1]))) --e;
  std::string out;
  for (unsigned char c : field.substr(b, e - b)) util::append_utf8(out, c);  // ISO 8859-1
  return out;
}

void _parse_bext(std::string_view body, WavMeta& meta) {
  if (body.size() < 346) return;
  meta.description = _text(body.substr(0, 256));
  std::string date = _text(body.substr(320, 10));
  for (char& c : date)
    if (c == ':' || c == '/') c = '-';
  meta.origination_date = date.empty() ? std::nullopt : std::optional<std::string>(date);
  meta.time_reference = le(body, 338, 8);
}

void _parse_ixml(std::string_view body, WavMeta& meta) {
  body = body.substr(0, body.find('\0'));
  while (!body.empty() && is_ascii_space(body.front())) body.remove_prefix(1);
  while (!body.empty() && is_ascii_space(body.back())) body.remove_suffix(1);

  // Expat reads the declared encoding itself (UTF-8, UTF-16, ISO-8859-1, US-ASCII; anything
  // else fails) and hands back UTF-8, so every label it gives is valid UTF-8. Invalid bytes,
  // control characters, undefined entities and other malformations fail the whole document.
  IxmlReader reader;
  if (!reader.parse(body)) return;
  IxmlFields& f = reader.fields;
  meta.project = std::move(f.project);
  meta.scene = std::move(f.scene);
  meta.take = std::move(f.take);
  meta.tape = std::move(f.tape);
  meta.note = std::move(f.note);
  for (auto& t : f.tracks) meta.tracks.push_back(std::move(t));
}

std::optional<WavMeta> read_wav_metadata(const std::filesystem::path& path) {
  // Only regular files: a FIFO or device named like a WAV would block the open or the reads
  // forever. The type is checked before opening, the open never blocks, and the opened file
  // is checked again.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  File f(fd);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  std::string header = f.read(12);
  if (header.size() < 12) return std::nullopt;
  std::string_view magic = std::string_view(header).substr(0, 4);
  if ((magic != "RIFF" && magic != "RF64" && magic != "BW64") || header.substr(8, 4) != "WAVE")
    return std::nullopt;

  WavMeta meta;
  std::optional<uint64_t> ds64_size;
  for (;;) {
    std::string ch = f.read(8);
    if (ch.size() < 8) break;
    std::string_view id = std::string_view(ch).substr(0, 4);
    uint64_t size = le(ch, 4, 4);
    if (id == "data") {
      if (size == 0xFFFFFFFFu && ds64_size) size = *ds64_size;
      f.skip_chunk(size);
      continue;
    }
    if ((id == "ds64" || id == "fmt " || id == "bext" || id == "iXML") && size <= MAX_META_CHUNK) {
      std::string body = f.read(size);
      if (id == "ds64") {
        if (body.size() >= 16) ds64_size = le(body, 8, 8);
      } else if (id == "fmt ") {
        if (body.size() >= 8) {
          meta.channels = static_cast<int64_t>(le(body, 2, 2));
          meta.sample_rate = static_cast<int64_t>(le(body, 4, 4));
        }
      } else if (id == "bext") {
        _parse_bext(body, meta);
      } else {
        _parse_ixml(body, meta);
      }
      if (size & 1) f.skip(1);
      continue;
    }
    f.skip_chunk(size);
  }
  return meta;
}

}  // namespace reelkit::media
