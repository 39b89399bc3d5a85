// Request bodies: the first byte picks a record and a content type, the rest is the body.
// A body is either accepted or refused with 400/422; nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "reelkit/api/schemas.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto& records = reelkit::api::all_body_records();
  const reelkit::api::Record& record = *records[data[0] % records.size()];
  reelkit::api::Request request;
  request.method = "POST";
  request.path = "/api/fuzz";
  if (data[0] & 0x80) request.headers.emplace_back("Content-Type", "text/plain");
  request.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    (void)reelkit::api::validate_body(record, request);
  } catch (const reelkit::api::HttpError& e) {
    if (e.status != 400 && e.status != 422) std::abort();
    (void)e.detail.dump();  // the answer the client would get
  }
  return 0;
}
