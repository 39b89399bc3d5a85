// libcurl opened on first use: every kind of option value (number, pointer, callback, large
// size) and every answer passes intact through the forwarding functions.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/support.h"

namespace {

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

TEST(CurlLoader, OptionsOfEveryKindAndAnswersPassThrough) {
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  reelkit::testing::Scratch scratch("rk-curl");
  const auto file = scratch / "page.txt";
  std::ofstream(file) << "twelve bytes";

  CURL* c = curl_easy_init();
  ASSERT_NE(c, nullptr);
  std::string body;
  curl_slist* headers = curl_slist_append(nullptr, "X-Test: 1");
  ASSERT_NE(headers, nullptr);
  const std::string url = "file://" + file.string();
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_URL, url.c_str()), CURLE_OK);                   // pointer
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L), CURLE_OK);                       // number
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect), CURLE_OK);             // callback
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_WRITEDATA, &body), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{1} << 40), CURLE_OK);  // large
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers), CURLE_OK);
  EXPECT_EQ(curl_easy_perform(c), CURLE_OK);
  EXPECT_EQ(body, "twelve bytes");
  curl_off_t got = 0;
  EXPECT_EQ(curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &got), CURLE_OK);
  EXPECT_EQ(got, 12);

  // A start offset (a large-size option) is applied; a missing file is the library's own
  // refusal, in its own words.
  curl_easy_reset(c);
  body.clear();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  EXPECT_EQ(curl_easy_setopt(c, CURLOPT_RESUME_FROM_LARGE, curl_off_t{7}), CURLE_OK);
  EXPECT_EQ(curl_easy_perform(c), CURLE_OK);
  EXPECT_EQ(body, "bytes");
  curl_easy_reset(c);
  const std::string missing = "file://" + (scratch / "none.txt").string();
  curl_easy_setopt(c, CURLOPT_URL, missing.c_str());
  const CURLcode refused = curl_easy_perform(c);
  EXPECT_EQ(refused, CURLE_FILE_COULDNT_READ_FILE);
  EXPECT_NE(std::string(curl_easy_strerror(refused)).find("file"), std::string::npos)
      << curl_easy_strerror(refused);

  char* escaped = curl_easy_escape(c, "a b/ü", 0);
  ASSERT_NE(escaped, nullptr);
  EXPECT_STREQ(escaped, "a%20b%2F%C3%BC");
  curl_free(escaped);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);

  CURLU* u = curl_url();
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(curl_url_set(u, CURLUPART_URL, "https://Example.org:8443/a?b=1", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(curl_url_get(u, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "Example.org");
  curl_free(host);
  curl_url_cleanup(u);
}

}  // namespace
