/*
 * Checks data against a minisign signature and decodes the base64 that the key and signature texts
 * carry. The steps run in order: parse the key, parse the four signature lines, match key ids,
 * check the signature over the data, then the one over the trusted comment. Each refusal throws
 * SignatureError, so a normal return means both signatures held. Both public functions call
 * sodium_init first, which may be repeated.
 */
#include "desktop/update/minisign.h"

#include <sodium.h>

#include <sstream>
#include <vector>

namespace reelkit::update {

namespace {

const char* const BAD_ENCODING = "Invalid encoding in minisign data";

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::string decode_minisign_line(const std::string& line) {
  try {
    return decode_base64(trim(line), "");
  } catch (const SignatureError&) {
    throw SignatureError(BAD_ENCODING);
  }
}

}  // namespace

std::string decode_base64(const std::string& text, const std::string& what) {
  if (sodium_init() < 0) throw SignatureError("the signature checker could not start");
  // Four characters give three bytes, and the extra 3 covers an incomplete last group: a
  // 56-character key line gets 45 bytes of room and uses 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first foreign character and still succeeds, so
  // comparing `end` with the end of the text is what refuses trailing characters. Nothing is
  // skipped, not even spaces, hence the trim in decode_minisign_line.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    throw SignatureError(what.empty() ? BAD_ENCODING : what + " is not valid base64 text");
  out.resize(len);
  return out;
}

void verify_minisign(const std::string& data, const std::string& signature_file, const std::string& public_key_file) {
  if (sodium_init() < 0) throw SignatureError("the signature checker could not start");
  // Public key: an "untrusted comment:" line, then "Ed" + key id (8) + key (32).
  std::string key_line;
  // With no such line key_line stays empty, decodes to zero bytes and fails the length check of
  // 42.
  for (const auto& line : lines_of(public_key_file))
    if (!trim(line).empty() && line.rfind("untrusted comment:", 0) != 0) {
      key_line = line;
      break;
    }
  std::string key = decode_minisign_line(key_line);
  if (key.size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || key.compare(0, 2, "Ed") != 0)
    throw SignatureError(BAD_ENCODING);

  // Signature: untrusted comment, algorithm (2) + key id (8) + signature (64), trusted comment,
  // global signature (64).
  auto lines = lines_of(signature_file);
  while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
  // Only trailing blank lines were dropped; one in between makes the count five and is refused.
  if (lines.size() != 4 || lines[0].rfind("untrusted comment:", 0) != 0) throw SignatureError(BAD_ENCODING);
  const std::string trusted_prefix = "trusted comment: ";
  if (lines[2].rfind(trusted_prefix, 0) != 0) throw SignatureError(BAD_ENCODING);
  std::string sig = decode_minisign_line(lines[1]);
  std::string global = decode_minisign_line(lines[3]);
  if (sig.size() != 2 + 8 + crypto_sign_BYTES || global.size() != crypto_sign_BYTES) throw SignatureError(BAD_ENCODING);
  std::string algorithm = sig.substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") throw SignatureError("Unexpected signature algorithm");
  // Bytes 2 to 9 hold the key id, an unproven label: a match only gives a clearer error early, and
  // the signature checks below decide.
  if (sig.compare(2, 8, key, 2, 8) != 0)
    throw SignatureError("The signature was created with a different key than the one provided");

  const auto* pk = reinterpret_cast<const unsigned char*>(key.data() + 10);
  const auto* signature = reinterpret_cast<const unsigned char*>(sig.data() + 10);
  bool ok;
  if (algorithm == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(signature, digest, sizeof digest, pk) == 0;
  } else {
    ok = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(), pk) == 0;
  }
  if (!ok) throw SignatureError("The signature verification failed");
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // prefix, so the comment must stay untrimmed here.
  std::string signed_comment = sig.substr(10) + lines[2].substr(trusted_prefix.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  pk) != 0)
    throw SignatureError("The signature verification failed");
}

}  // namespace reelkit::update
