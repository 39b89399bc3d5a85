#include "reelkit/media/wavmeta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <pugixml.hpp>
#include <system_error>

#include "reelkit/media/media_text.h"
#include "reelkit/util/text.h"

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

// ElementTree's names: an element in a namespace (prefixed, or under a non-empty default
// namespace) does not match a plain name.
bool plain_named(const pugi::xml_node& node, const char* name) {
  if (std::strcmp(node.name(), name) != 0) return false;
  for (pugi::xml_node n = node; n && n.type() == pugi::node_element; n = n.parent()) {
    if (pugi::xml_attribute a = n.attribute("xmlns")) return a.value()[0] == '\0';
  }
  return true;
}

pugi::xml_node first_child(const pugi::xml_node& parent, const char* name) {
  for (pugi::xml_node c : parent.children())
    if (c.type() == pugi::node_element && plain_named(c, name)) return c;
  return {};
}

// Character data before the first child element (ElementTree's .text).
std::optional<std::string> own_text(const pugi::xml_node& node) {
  if (!node) return std::nullopt;
  std::optional<std::string> text;
  for (pugi::xml_node c : node.children()) {
    if (c.type() == pugi::node_element) break;
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) text = text.value_or("") + c.value();
  }
  return text;
}

std::string trimmed(const std::optional<std::string>& s) { return s ? strip_text(*s) : std::string(); }

// The encoding the document declares, lower-cased; empty when it declares none.
std::string declared_encoding(std::string_view doc) {
  if (doc.substr(0, 5) != "<?xml") return "";
  size_t end = doc.find("?>");
  std::string_view decl = doc.substr(0, end);
  size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return "";
  size_t q = decl.find_first_of("\"'", at);
  if (q == std::string_view::npos) return "";
  size_t q2 = decl.find(decl[q], q + 1);
  if (q2 == std::string_view::npos) return "";
  return ascii_lower(decl.substr(q + 1, q2 - q - 1));
}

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
  for (unsigned char c : field.substr(b, e - b)) append_utf8(out, c);  // ISO 8859-1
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

  pugi::xml_encoding encoding = pugi::encoding_utf8;
  const std::string declared = declared_encoding(body);
  if (body.size() >= 2 && ((body[0] == '\xFF' && body[1] == '\xFE') || (body[0] == '\xFE' && body[1] == '\xFF'))) {
    encoding = pugi::encoding_auto;
  } else if (declared == "iso-8859-1" || declared == "latin-1" || declared == "latin1") {
    encoding = pugi::encoding_latin1;
  } else if (!declared.empty() && declared != "utf-8" && declared != "utf8" && declared != "us-ascii" &&
             declared != "ascii") {
    return;  // an encoding we cannot read: the chunk counts as unreadable
  }

  pugi::xml_document doc;
  // Entities stay unexpanded (the parser knows only the five predefined ones), and a document
  // that brings a DTD is refused outright.
  // Fragment mode keeps what stands outside the root element; pugixml would otherwise drop a
  // second root or stray text silently and call the document well-formed.
  pugi::xml_parse_result ok = doc.load_buffer(
      body.data(), body.size(),
      pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype | pugi::parse_fragment, encoding);
  if (!ok) return;
  int elements = 0;
  for (pugi::xml_node n : doc.children()) {
    if (n.type() == pugi::node_doctype) return;
    if (n.type() == pugi::node_element && ++elements > 1) return;
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
      std::string_view t = n.value();
      if (n.type() == pugi::node_cdata || t.find_first_not_of(" \t\r\n") != std::string_view::npos) return;
    }
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return;

  auto label = [&](const char* name) -> std::optional<std::string> {
    std::string t = trimmed(own_text(first_child(root, name)));
    return t.empty() ? std::nullopt : std::optional<std::string>(t);
  };
  meta.project = label("PROJECT");
  meta.scene = label("SCENE");
  meta.take = label("TAKE");
  meta.tape = label("TAPE");
  meta.note = label("NOTE");

  for (pugi::xml_node list : root.children()) {
    if (list.type() != pugi::node_element || !plain_named(list, "TRACK_LIST")) continue;
    for (pugi::xml_node track : list.children()) {
      if (track.type() != pugi::node_element || !plain_named(track, "TRACK")) continue;
      std::optional<std::string> index = own_text(first_child(track, "INTERLEAVE_INDEX"));
      if (!index || index->empty()) index = own_text(first_child(track, "CHANNEL_INDEX"));
      if (!index) continue;
      std::string t = strip_text(*index);
      std::string_view digits = t;
      if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
      if (digits.empty()) continue;
      auto n = py_int(t);
      if (!n) continue;
      meta.tracks.push_back(WavTrack{*n - 1, trimmed(own_text(first_child(track, "NAME"))),
                                     trimmed(own_text(first_child(track, "FUNCTION")))});
    }
  }
}

std::optional<WavMeta> read_wav_metadata(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  File f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;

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
