// Checking a minisign signature with libsodium: the public key and the signature are the texts
// of minisign's own files. Both the legacy ("Ed", signature over the bytes) and the pre-hashed
// ("ED", signature over the BLAKE2b-512 of the bytes) forms are read; the trusted comment is
// checked with its global signature, so a signature file whose comment was edited is refused.
//
// Pure functions; thread-safe.
#pragma once

#include <stdexcept>
#include <string>

namespace reelkit::update {

// Refusal of a package, with the sentence the user reads.
class SignatureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws SignatureError: "Invalid encoding in minisign data", "Unexpected signature algorithm",
// "The signature was created with a different key than the one provided", "The signature
// verification failed".
void verify_minisign(const std::string& data, const std::string& signature_file, const std::string& public_key_file);

// Strict standard base64 (with padding); throws SignatureError naming `what` otherwise.
std::string decode_base64(const std::string& text, const std::string& what);

}  // namespace reelkit::update
