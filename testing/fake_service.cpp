/*
 * Runs an httplib server on a loopback port in its own thread and funnels the requests into one
 * function, `Impl::handle`. There a request is logged, meets the oldest fault queued for its
 * method and path and, unless that fault answers it, goes to the handler in the `routes` table.
 * Tests change routes, faults and limits while connection threads read them, so both sides lock
 * `Impl::mu`. Construction ends once the server runs; destruction stops it and joins its thread
 * before the state goes.
 */
#include "testing/fake_service.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "testing/fake_login.hpp"

namespace lk::testing {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// One thread per accepted connection (a pool would leave kept-alive connections waiting),
// counting every connection.
class CountingQueue : public httplib::TaskQueue {
 public:
  explicit CountingQueue(std::atomic<std::size_t>& count) : count_(count) {}
  void enqueue(std::function<void()> fn) override {
    // Counted before the thread starts, so a handler on that connection already finds it in the
    // count.
    ++count_;
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(fn));
  }
  void shutdown() override {
    std::vector<std::thread> threads;
    {
      // Swapped out under the lock and joined without it, since a join can last as long as its
      // connection.
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  std::atomic<std::size_t>& count_;
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

// Closes the server side of the connection whose peer port is `peer_port`, so the client
// sees the connection end without a reply.
void drop_connection(int local_port, int peer_port) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return;
  while (dirent* ent = readdir(d)) {
    int fd = std::atoi(ent->d_name);
    // Skips the standard streams, and also "." and "..", which `atoi` turns into 0.
    if (fd <= 2) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (local.ss_family != AF_INET || peer.ss_family != AF_INET) continue;
    auto* l4 = reinterpret_cast<sockaddr_in*>(&local);
    auto* p4 = reinterpret_cast<sockaddr_in*>(&peer);
    // A client in the same process has a descriptor here too, with the ports the other way round.
    // With the server on 40000 and the client on 51000, the server's end has local 40000 and peer
    // 51000 and matches; the client's end has local 51000 and does not.
    if (ntohs(l4->sin_port) == local_port && ntohs(p4->sin_port) == peer_port) {
      linger lg{1, 0};  // reset rather than a clean close
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      // The descriptor stays open because httplib still owns it; closing it here would let its
      // number be reused too early.
      shutdown(fd, SHUT_RDWR);
    }
  }
  closedir(d);
}

// Slot in an SSL_CTX that holds the `Impl` pointer for `tls_info_callback`; -1 until the first TLS
// service allocates it, after which later services reuse it.
std::atomic<int> g_tls_sink_index{-1};

}  // namespace

std::string LoggedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}
bool LoggedRequest::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return true;
  return false;
}

Reply Reply::json(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

struct FakeService::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool tls = false;
  std::atomic<std::size_t> connections{0};

  // Guards `routes`, `faults`, `log`, `body_limit` and `tls_versions`. `port` and `tls` go without
  // it because they are set before the server thread starts.
  mutable std::mutex mu;
  struct Route {
    Handler handler;
    bool authed = false;
  };
  std::map<std::pair<std::string, std::string>, Route> routes;
  std::map<std::pair<std::string, std::string>, std::vector<Fault>> faults;
  std::vector<LoggedRequest> log;
  std::size_t body_limit = static_cast<std::size_t>(-1);
  std::vector<int> tls_versions;
  FakeLogin login;

  void start();
  void handle(const httplib::Request& req, httplib::Response& res);
};

namespace {

void tls_info_callback(const SSL* ssl, int where, int) {
  // The callback fires at many points of a handshake; the version is settled once it is done.
  if (!(where & SSL_CB_HANDSHAKE_DONE)) return;
  SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
  auto* impl = static_cast<FakeService::Impl*>(SSL_CTX_get_ex_data(ctx, g_tls_sink_index.load()));
  if (!impl) return;
  std::lock_guard lock(impl->mu);
  impl->tls_versions.push_back(SSL_version(ssl));
}

}  // namespace

void FakeService::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  LoggedRequest lr;
  lr.method = req.method;
  lr.path = req.path;
  for (const auto& [k, v] : req.params) {
    if (!lr.query.empty()) lr.query += '&';
    lr.query += k + "=" + v;
  }
  for (const auto& [k, v] : req.headers) {
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    lr.headers.emplace_back(k, v);
  }
  lr.peer = req.remote_addr + ":" + std::to_string(req.remote_port);

  std::optional<Fault> fault;
  Route route;
  bool found = false;
  {
    // Taking a fault under the lock keeps two parallel requests from getting the same one. The
    // route is copied out so that its handler runs unlocked and may itself call `route` or
    // `requests`, which take `mu`.
    std::lock_guard lock(mu);
    // Only the logged part of a large body is copied into the log.
    log.push_back(lr);
    // With a limit of 10, a body of 25 bytes is logged as its first 10. This copy must come before
    // the body is moved out of `req` below.
    log.back().body.assign(req.body, 0, std::min(req.body.size(), body_limit));
    auto key = std::make_pair(lr.method, lr.path);
    if (auto it = faults.find(key); it != faults.end() && !it->second.empty()) {
      fault = it->second.front();
      it->second.erase(it->second.begin());
    }
    if (auto it = routes.find(key); it != routes.end()) {
      route = it->second;
      found = true;
    }
  }

  // A fault with just a delay falls through to the route and gives a slow but normal reply. A body
  // without a status goes out as 200, a status without a body with an empty one. The sleep is
  // outside the lock, so other requests go on.
  if (fault) {
    if (fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
    if (fault->drop) {
      drop_connection(port, req.remote_port);
      res.status = 500;
      return;
    }
    if (fault->status != 0 || fault->body) {
      res.status = fault->status != 0 ? fault->status : 200;
      res.set_content(fault->body.value_or(""), "application/json");
      return;
    }
  }

  // The request is httplib's own object and it reads nothing of the body after the handler:
  // moving the body saves copying each multi-MiB chunk once more.
  lr.body = std::move(const_cast<httplib::Request&>(req).body);
  Reply reply;
  // An unknown route gives 404 with or without a token; the token is checked for `authed` routes
  // before their handler runs.
  if (!found) {
    reply = Reply::json(R"({"error":"not_found"})", 404);
  } else if (route.authed && !login.token_live(lr.header("Authorization"))) {
    reply = Reply::json(R"({"error":"unauthorized"})", 401);
  } else {
    reply = route.handler(lr);
  }

  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  if (reply.stream) {
    // httplib calls the provider after `handle` has returned, so the lambdas hold their own copy
    // of the stream function instead of a reference into the local `reply`.
    auto stream = reply.stream;
    auto provide = [stream](httplib::DataSink& sink) {
      bool ok = stream([&sink](std::string_view piece) { return sink.write(piece.data(), piece.size()); });
      if (ok && sink.done) sink.done();  // a body of declared length has no end mark
      return ok;
    };
    if (reply.declared_length) {
      res.set_content_provider(static_cast<size_t>(*reply.declared_length), reply.content_type,
                               [provide](size_t, size_t, httplib::DataSink& sink) { return provide(sink); });
    } else {
      res.set_chunked_content_provider(reply.content_type,
                                       [provide](size_t, httplib::DataSink& sink) { return provide(sink); });
    }
  } else {
    res.set_content(reply.body, reply.content_type);
  }
}

void FakeService::Impl::start() {
  // No lock is needed as the server thread does not exist yet. Of these three, `rotate` alone asks
  // for a live token; the other two are the steps towards getting one.
  routes[{"POST", "/api/v1/runner/challenge"}] = Route{[this](const LoggedRequest& r) { return login.challenge(r); }};
  routes[{"POST", "/api/v1/runner/session"}] = Route{[this](const LoggedRequest& r) { return login.session(r); }};
  routes[{"POST", "/api/v1/runner/rotate"}] = Route{[this](const LoggedRequest& r) { return login.rotate(r); }, true};
  server->new_task_queue = [this] { return new CountingQueue(connections); };
  server->set_keep_alive_max_count(1000);
  // Without it a reply on a kept-alive connection waits for the client's delayed ACK
  // (about 40 ms), which would hide the client's own speed behind the server's.
  server->set_tcp_nodelay(true);
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  // The pattern leaves the lookup to `handle`, so routes can be added or replaced while the server
  // runs.
  server->Get(".*", h);
  server->Post(".*", h);
  server->Put(".*", h);
  server->Patch(".*", h);
  server->Delete(".*", h);
  server->Options(".*", h);
  port = server->bind_to_any_port("127.0.0.1");
  if (port <= 0) std::abort();
  thread = std::thread([this] { server->listen_after_bind(); });
  while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::FakeService() : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<httplib::Server>();
  impl_->start();
}

FakeService::FakeService(const TlsFiles& tls) : impl_(std::make_unique<Impl>()) {
  if (g_tls_sink_index.load() < 0) g_tls_sink_index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  Impl* impl = impl_.get();
  impl->tls = true;
  // Runs while httplib constructs the server; returning false leaves the server invalid, which
  // ends in the abort below.
  impl->server = std::make_unique<httplib::SSLServer>([impl, tls](SSL_CTX& ctx) {
    if (SSL_CTX_use_certificate_chain_file(&ctx, tls.cert_chain.c_str()) != 1) return false;
    if (SSL_CTX_use_PrivateKey_file(&ctx, tls.key.c_str(), SSL_FILETYPE_PEM) != 1) return false;
    SSL_CTX_set_min_proto_version(&ctx, TLS1_VERSION);
    SSL_CTX_set_security_level(&ctx, 0);  // lets the old-version test offer TLS 1.0/1.1
    if (tls.max_version) SSL_CTX_set_max_proto_version(&ctx, tls.max_version);
    SSL_CTX_set_ex_data(&ctx, g_tls_sink_index.load(), impl);
    SSL_CTX_set_info_callback(&ctx, tls_info_callback);
    return true;
  });
  if (!impl->server->is_valid()) std::abort();
  impl->start();
}

FakeService::~FakeService() {
  // `stop` makes `listen_after_bind` return, which first shuts the task queue down and so joins
  // the connection threads. After the join below no handler can touch `impl_`.
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeService::port() const { return impl_->port; }
std::string FakeService::url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeService::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = Impl::Route{std::move(handler), false};
}
void FakeService::route_authed(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = Impl::Route{std::move(handler), true};
}
void FakeService::inject(std::string method, std::string path, Fault fault, int times) {
  std::lock_guard lock(impl_->mu);
  // New faults go behind those already queued and are used oldest first. A `times` of 3 adds three
  // copies; 0 adds none but can leave an empty list in the map, which `handle` tests for.
  auto& list = impl_->faults[{std::move(method), std::move(path)}];
  for (int i = 0; i < times; ++i) list.push_back(fault);
}

void FakeService::register_device(std::string device_id, std::array<unsigned char, 32> public_key) {
  impl_->login.register_device(std::move(device_id), public_key);
}
void FakeService::set_signed_host(std::string host) { impl_->login.set_host(std::move(host)); }
void FakeService::set_session_lifetime(std::optional<std::uint64_t> seconds) { impl_->login.set_lifetime(seconds); }
void FakeService::set_nonce_form(NonceForm form) { impl_->login.set_base64_nonces(form == NonceForm::Base64); }
void FakeService::expire_sessions() { impl_->login.expire_all(); }
std::vector<std::string> FakeService::issued_tokens() const { return impl_->login.issued(); }

void FakeService::set_logged_body_limit(std::size_t bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->body_limit = bytes;
}

std::vector<LoggedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}
std::vector<LoggedRequest> FakeService::requests_to(std::string_view method, std::string_view path) const {
  std::vector<LoggedRequest> out;
  std::lock_guard lock(impl_->mu);
  for (const auto& r : impl_->log)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}
std::size_t FakeService::count(std::string_view method, std::string_view path) const {
  // Takes no lock itself, because `requests_to` does and `mu` must not be locked twice by one
  // thread.
  return requests_to(method, path).size();
}
std::size_t FakeService::connection_count() const { return impl_->connections.load(); }
std::vector<int> FakeService::tls_versions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tls_versions;
}

}  // namespace lk::testing
