#include "runner/api/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace lk::api {
namespace {

// Cipher suites in order of preference: TLS 1.3 first, then the TLS 1.2 ECDHE suites.
constexpr const char* kTls13Suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:P-256:P-384";

constexpr std::size_t kLargeBody = 64 << 10;

std::once_flag g_global_init;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The first non-empty value among the lower- and upper-case forms of a variable. curl
// itself ignores upper-case HTTP_PROXY, so the client resolves every variable here.
std::string env_proxy(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<UrlParts> url_parts(std::string_view url) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    UrlParts p;
    auto part = [&](CURLUPart which, unsigned flags) {
      char* s = nullptr;
      std::string r;
      if (curl_url_get(u, which, &s, flags) == CURLUE_OK && s) r = s;
      curl_free(s);
      return r;
    };
    p.scheme = part(CURLUPART_SCHEME, 0);
    p.host = part(CURLUPART_HOST, 0);
    p.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    std::transform(p.scheme.begin(), p.scheme.end(), p.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    out = std::move(p);
  }
  curl_url_cleanup(u);
  return out;
}

struct Transfer {
  const HttpRequest* request = nullptr;
  const std::atomic<bool>* aborted = nullptr;
  HttpResponse response;
  bool head_done = false;
  bool too_large = false;
  std::uint64_t body_bytes = 0;  // of a 2xx body, as they arrive
  std::string_view upload;       // a large request body, handed to curl piece by piece
  std::size_t uploaded = 0;      // how much of it curl has taken

  bool success() const { return response.status >= 200 && response.status <= 299; }
  bool capped() const { return request->max_body && success(); }
};

std::optional<std::uint64_t> parse_length(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new reply head (an interim 1xx reply comes before the real one).
    t->response.headers.clear();
    t->head_done = false;
    t->response.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      unsigned code = 0;
      auto digits = line.substr(sp + 1, 3);
      std::from_chars(digits.data(), digits.data() + digits.size(), code);
      t->response.status = static_cast<std::uint16_t>(code);
    }
    return n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    if (t->response.status >= 100 && t->response.status < 200) return n;
    t->head_done = true;
    if (t->capped()) {
      if (const std::string* len = t->response.header("Content-Length")) {
        auto declared = parse_length(*len);
        if (declared && *declared > *t->request->max_body) {
          t->too_large = true;
          return 0;  // ends the transfer before any body byte is read
        }
      }
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->capped() && t->body_bytes + n > *t->request->max_body) {
    t->too_large = true;
    return 0;
  }
  if (t->success()) t->body_bytes += n;
  if (t->request->body_sink && t->success())
    return t->request->body_sink(std::string_view(data, n)) ? n : 0;
  t->response.body.append(data, n);
  return n;
}

size_t on_read(char* out, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = std::min(size * count, t->upload.size() - t->uploaded);
  std::memcpy(out, t->upload.data() + t->uploaded, n);
  t->uploaded += n;
  return n;
}

// curl rewinds the body when it sends the request again, on a fresh connection after a reused
// one turned out to be closed.
int on_seek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->upload.size()) return CURL_SEEKFUNC_FAIL;
  t->uploaded = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->aborted->load() ? 1 : 0;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct HttpClient::Shared {
  HttpSettings settings;
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::atomic<bool> aborted{false};

  ~Shared() {
    if (share) curl_share_cleanup(share);
  }
};

namespace {

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpClient::Shared*>(user)->locks[data].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClient::Shared*>(user)->locks[data].unlock();
}

}  // namespace

const std::string* HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

void install_tls_provider() {
  std::call_once(g_global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string display_url(std::string_view url) {
  CURLU* u = curl_url();
  std::string out = "<invalid address>";
  if (u && curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    curl_url_set(u, CURLUPART_USER, nullptr, 0);
    curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u, CURLUPART_OPTIONS, nullptr, 0);
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &s, 0) == CURLUE_OK && s) out = s;
    curl_free(s);
  }
  curl_url_cleanup(u);
  return out;
}

bool is_loopback_host(std::string_view host) {
  return iequals(host, "localhost") || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

Result<HttpClient> HttpClient::create(HttpSettings settings) {
  install_tls_provider();
  auto s = std::make_shared<Shared>();
  s->settings = std::move(settings);
  const std::string all = env_proxy("all_proxy", "ALL_PROXY");
  s->http_proxy = env_proxy("http_proxy", "HTTP_PROXY");
  if (s->http_proxy.empty()) s->http_proxy = all;
  s->https_proxy = env_proxy("https_proxy", "HTTPS_PROXY");
  if (s->https_proxy.empty()) s->https_proxy = all;
  s->no_proxy = env_proxy("no_proxy", "NO_PROXY");
  s->share = curl_share_init();
  if (!s->share) return fail("cannot create the HTTP connection pool");
  curl_share_setopt(s->share, CURLSHOPT_LOCKFUNC, share_lock);
  curl_share_setopt(s->share, CURLSHOPT_UNLOCKFUNC, share_unlock);
  curl_share_setopt(s->share, CURLSHOPT_USERDATA, s.get());
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    CURLSHcode rc = curl_share_setopt(s->share, CURLSHOPT_SHARE, data);
    if (rc != CURLSHE_OK) return fail(std::string("cannot set up the HTTP connection pool: ") + curl_share_strerror(rc));
  }
  return HttpClient(std::move(s));
}

void HttpClient::abort() const { shared_->aborted.store(true); }
bool HttpClient::aborted() const { return shared_->aborted.load(); }

std::expected<HttpResponse, TransportError> HttpClient::send(const HttpRequest& request) const {
  using clock = std::chrono::steady_clock;
  const HttpSettings& cfg = shared_->settings;
  const auto deadline = clock::now() + request.timeout.value_or(cfg.total_timeout);

  std::string url = request.url;
  std::string method = request.method;
  std::shared_ptr<const std::string> body = request.body;
  HeaderList headers = request.headers;
  HttpRequest hop = request;  // what the current hop sends (the cap travels with it)

  auto transport = [](TransportError::Kind kind, std::string text) {
    return std::unexpected(TransportError{kind, std::move(text)});
  };

  for (int redirects = 0;;) {
    if (shared_->aborted.load()) return transport(TransportError::Kind::Aborted, "request aborted: the runner is stopping");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0)
      return transport(TransportError::Kind::Failed,
                       "error sending request for url (" + display_url(url) + "): operation timed out");
    auto parts = url_parts(url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
      return transport(TransportError::Kind::Failed, "builder error: unsupported address " + display_url(url));

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return transport(TransportError::Kind::Failed, "builder error: cannot create an HTTP request");
    CURL* e = easy.get();
    Transfer t;
    hop.method = method;
    t.request = &hop;
    t.aborted = &shared_->aborted;
    char errbuf[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, cfg.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(cfg.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    curl_easy_setopt(e, CURLOPT_SSL_CIPHER_LIST, kTls12Suites);
    curl_easy_setopt(e, CURLOPT_TLS13_CIPHERS, kTls13Suites);
    curl_easy_setopt(e, CURLOPT_SSL_EC_CURVES, kGroups);
    curl_easy_setopt(e, CURLOPT_SSL_ENABLE_ALPN, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!cfg.test_ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, cfg.test_ca_file.c_str());
    const std::string& proxy = parts->scheme == "https" ? shared_->https_proxy : shared_->http_proxy;
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" means no proxy, whatever the environment says
    curl_easy_setopt(e, CURLOPT_NOPROXY, shared_->no_proxy.c_str());
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

    // Headers: the request's own in order; curl's form-type default and its 100-continue
    // wait are turned off.
    std::unique_ptr<curl_slist, SlistDeleter> list;
    auto add = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      if (next) {
        (void)list.release();
        list.reset(next);
      }
    };
    bool has_type = false;
    for (const auto& [name, value] : headers) {
      if (iequals(name, "Content-Type")) has_type = true;
      add(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!has_type) add("Content-Type:");
    add("Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

    static const std::string kEmpty;
    const std::string& payload = body ? *body : kEmpty;
    if (method == "GET" && !body) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD" && !body) {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
      if (payload.size() > kLargeBody) {
        // A large body is handed over through the read callback, a buffer at a time, as curl
        // sends a file: on 4 MiB chunks over loopback that took about a twentieth less time
        // than giving curl the body whole.
        t.upload = payload;
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(e, CURLOPT_READDATA, &t);
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, on_seek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
      } else {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, payload.data());
      }
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    const CURLcode rc = curl_easy_perform(e);
    std::string redirect_to;
    if (char* r = nullptr; curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &r) == CURLE_OK && r) redirect_to = r;
    easy.reset();

    if (t.too_large) return transport(TransportError::Kind::TooLarge, "reply is larger than the cap");
    if (rc == CURLE_ABORTED_BY_CALLBACK || shared_->aborted.load())
      return transport(TransportError::Kind::Aborted, "request aborted: the runner is stopping");
    if (rc != CURLE_OK) {
      std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
      // The scheme was checked above, so an unsupported protocol here is a reply without an
      // HTTP status line (curl's "HTTP/0.9").
      const bool not_http = rc == CURLE_WEIRD_SERVER_REPLY || rc == CURLE_UNSUPPORTED_PROTOCOL;
      if (!t.head_done)
        return transport(not_http ? TransportError::Kind::NotHttp : TransportError::Kind::Failed,
                         "error sending request for url (" + display_url(url) + "): " + detail);
      t.response.body_error = "error reading response body: " + detail;
      return std::move(t.response);
    }

    if (is_redirect(t.response.status) && !redirect_to.empty()) {
      if (++redirects > cfg.max_redirects)
        return transport(TransportError::Kind::Failed, "error following redirect for url (" + display_url(url) +
                                                           "): too many redirects (more than " +
                                                           std::to_string(cfg.max_redirects) + ")");
      auto target = url_parts(redirect_to);
      const bool allowed =
          target && (target->scheme == "https" ||
                     (target->scheme == "http" && is_loopback_host(parts->host) && is_loopback_host(target->host)));
      if (!allowed)
        return transport(TransportError::Kind::Failed, "error following redirect for url (" + display_url(url) +
                                                           "): refused redirect to " + display_url(redirect_to) +
                                                           " (only https is followed)");
      const std::uint16_t st = t.response.status;
      if ((st == 303 && method != "HEAD") || ((st == 301 || st == 302) && method == "POST")) {
        method = "GET";
        body.reset();
        std::erase_if(headers, [](const auto& h) { return iequals(h.first, "Content-Type"); });
      }
      if (target->scheme != parts->scheme || !iequals(target->host, parts->host) || target->port != parts->port)
        std::erase_if(headers, [](const auto& h) { return iequals(h.first, "Authorization"); });
      url = std::move(redirect_to);
      continue;
    }
    return std::move(t.response);
  }
}

}  // namespace lk::api
