// libcurl, opened on the first call instead of linked. Debian's libcurl brings 23 more shared
// libraries (TLS twice, Kerberos, LDAP, SSH, RTMP...) whose loading every start of the agent
// paid, while most runs download nothing. The agent's code calls libcurl as usual; these
// definitions of the functions it uses forward to the library, which is looked up once.
//
// A libcurl that cannot be opened makes every call fail the way libcurl reports failures
// (null handles, CURLE_FAILED_INIT) with the reason in curl_easy_strerror's text, so each
// caller's own error path tells the user; nothing here stops the agent.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <string>

namespace {

struct Curl {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  void (*easy_reset)(CURL*);
  char* (*easy_escape)(CURL*, const char*, int);
  void (*free)(void*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
  void (*url_cleanup)(CURLU*);
};

std::string g_failure;

template <class F>
bool bind(void* lib, F& slot, const char* name) {
  slot = reinterpret_cast<F>(dlsym(lib, name));
  if (!slot && g_failure.empty()) g_failure = std::string("libcurl has no ") + name;
  return slot != nullptr;
}

// The library's functions, or null (with g_failure saying why) when it cannot be opened.
const Curl* curl() {
  static Curl c{};
  static bool ok = false;
  static std::once_flag once;
  std::call_once(once, [] {
    // RTLD_LOCAL: the functions are reached through this table only; the names stay ours.
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      g_failure = std::string("libcurl could not be loaded: ") + (why ? why : "libcurl.so.4 not found");
      return;
    }
    ok = bind(lib, c.global_init, "curl_global_init") && bind(lib, c.easy_init, "curl_easy_init") &&
         bind(lib, c.easy_setopt, "curl_easy_setopt") && bind(lib, c.easy_perform, "curl_easy_perform") &&
         bind(lib, c.easy_cleanup, "curl_easy_cleanup") && bind(lib, c.easy_getinfo, "curl_easy_getinfo") &&
         bind(lib, c.easy_strerror, "curl_easy_strerror") && bind(lib, c.easy_reset, "curl_easy_reset") &&
         bind(lib, c.easy_escape, "curl_easy_escape") && bind(lib, c.free, "curl_free") &&
         bind(lib, c.slist_append, "curl_slist_append") && bind(lib, c.slist_free_all, "curl_slist_free_all") &&
         bind(lib, c.url, "curl_url") && bind(lib, c.url_set, "curl_url_set") && bind(lib, c.url_get, "curl_url_get") &&
         bind(lib, c.url_cleanup, "curl_url_cleanup");
  });
  return ok ? &c : nullptr;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const Curl* c = curl();
  return c ? c->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  const Curl* c = curl();
  return c ? c->easy_init() : nullptr;
}

// The value's type follows from the option's number range, as libcurl itself reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const Curl* c = curl();
  if (!c) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode r;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    r = c->easy_setopt(handle, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    r = c->easy_setopt(handle, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    r = c->easy_setopt(handle, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    r = c->easy_setopt(handle, option, va_arg(ap, curl_off_t));
  } else {
    r = c->easy_setopt(handle, option, va_arg(ap, void*));
  }
  va_end(ap);
  return r;
}

CURLcode curl_easy_perform(CURL* handle) {
  const Curl* c = curl();
  return c ? c->easy_perform(handle) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* handle) {
  if (const Curl* c = curl()) c->easy_cleanup(handle);
}

// Every CURLINFO is read through a pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const Curl* c = curl();
  if (!c) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return c->easy_getinfo(handle, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
  const Curl* c = curl();
  return c ? c->easy_strerror(code) : g_failure.c_str();
}

void curl_easy_reset(CURL* handle) {
  if (const Curl* c = curl()) c->easy_reset(handle);
}

char* curl_easy_escape(CURL* handle, const char* text, int length) {
  const Curl* c = curl();
  return c ? c->easy_escape(handle, text, length) : nullptr;
}

void curl_free(void* p) {
  if (const Curl* c = curl()) c->free(p);
}

curl_slist* curl_slist_append(curl_slist* list, const char* data) {
  const Curl* c = curl();
  return c ? c->slist_append(list, data) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const Curl* c = curl()) c->slist_free_all(list);
}

CURLU* curl_url(void) {
  const Curl* c = curl();
  return c ? c->url() : nullptr;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  const Curl* c = curl();
  return c ? c->url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  const Curl* c = curl();
  return c ? c->url_get(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_url_cleanup(CURLU* handle) {
  if (const Curl* c = curl()) c->url_cleanup(handle);
}

}  // extern "C"
