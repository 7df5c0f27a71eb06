#include "app/http/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/runtime_logging/crash_hooks.h"
#include "app/runtime_logging/logger.h"

namespace quorvia::http {

namespace {

// Fields cpp-httplib adds to the request headers itself; they are not the client's.
bool is_library_pseudo_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

// Every match pattern of cpp-httplib is a std::regex over the decoded path; this one takes any path, line
// breaks included.
constexpr const char* kAnyPath = R"([\s\S]*)";

class SinkWriter : public StreamWriter {
 public:
  SinkWriter(httplib::DataSink& sink, const std::atomic<bool>& stopping) : sink_(sink), stopping_(stopping) {}

  bool write(std::string_view bytes) override {
    if (!open_) return false;
    if (stopping_.load()) {
      open_ = false;
      return false;
    }
    if (bytes.empty()) return true;
    if (!sink_.is_writable() || !sink_.write(bytes.data(), bytes.size())) open_ = false;
    return open_;
  }

  bool is_open() const override { return open_ && !stopping_.load() && sink_.is_writable(); }

 private:
  httplib::DataSink& sink_;
  const std::atomic<bool>& stopping_;
  bool open_ = true;
};

Request to_request(const httplib::Request& req) {
  Request r;
  r.method = req.method;
  r.path = req.path;
  const std::size_t q = req.target.find('?');
  if (q != std::string::npos) r.raw_query = req.target.substr(q + 1);
  r.query_params = parse_query(r.raw_query);
  for (const auto& [name, value] : req.headers) {
    if (!is_library_pseudo_header(name)) r.headers.add(name, value);
  }
  r.body = req.body;
  for (const auto& [name, part] : req.files) {
    r.form.push_back(FormPart{part.name, part.filename, part.content_type, part.content});
  }
  r.remote_addr = req.remote_addr;
  r.remote_port = req.remote_port;
  return r;
}

}  // namespace

struct Server::Impl {
  httplib::Server svr;
  std::atomic<int> listen_fd{-1};
  std::atomic<bool> stopping{false};
};

Server::Server(const Router& router, ServerOptions options)
    : router_(router), options_(options), impl_(std::make_unique<Impl>()) {
  httplib::Server& svr = impl_->svr;
  const std::size_t threads = options_.threads;
  // cpp-httplib takes ownership of the queue it gets from this factory.
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  svr.set_keep_alive_timeout(options_.keep_alive_timeout_seconds);
  svr.set_keep_alive_max_count(options_.keep_alive_max_count);
  svr.set_read_timeout(options_.read_timeout_seconds, 0);
  svr.set_write_timeout(options_.write_timeout_seconds, 0);
  svr.set_payload_max_length(options_.payload_max_length);
  // A socket-options callback replaces the library's own (SO_REUSEADDR and SO_REUSEPORT): set SO_REUSEADDR
  // only, so that a second server can never share the port, and keep the socket for the deeper backlog.
  Impl* impl = impl_.get();
  svr.set_socket_options([impl](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    impl->listen_fd.store(sock);
  });

  auto dispatch = [this, impl](const httplib::Request& req, httplib::Response& res) {
    Request request = to_request(req);
    // The library would compress answers for clients that accept it, which delays streamed chunks and would
    // compress passed-through bodies twice; answers go out as the handlers made them. The request object is
    // the library's own mutable one, handed to handlers as const.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    Response out = router_.handle(std::move(request));
    res.status = out.status;
    for (const auto& [name, value] : out.headers) res.headers.emplace(name, value);
    if (out.is_stream()) {
      const std::string type = out.content_type.empty() ? "application/octet-stream" : out.content_type;
      auto producer = std::make_shared<StreamProducer>(std::move(out.stream));
      res.set_chunked_content_provider(type, [producer, impl](size_t, httplib::DataSink& sink) {
        SinkWriter writer(sink, impl->stopping);
        try {
          (*producer)(writer);
        } catch (...) {
          logging::runtime_log().error("Exception in streaming response type=" +
                                       logging::current_exception_type_name());
          return false;
        }
        if (!writer.is_open()) return false;
        sink.done();
        return true;
      });
      return;
    }
    if (out.is_file()) {
      auto file = std::make_shared<std::ifstream>(*out.file, std::ios::binary);
      std::error_code ec;
      const auto size = std::filesystem::file_size(*out.file, ec);
      if (!*file || ec) {
        res.status = 500;
        res.set_content(R"({"detail":"Internal Server Error"})", "application/json");
        return;
      }
      res.set_content_provider(static_cast<size_t>(size), out.content_type,
                               [file](size_t offset, size_t length, httplib::DataSink& sink) {
                                 std::string buf(std::min<size_t>(length, 64 * 1024), '\0');
                                 file->seekg(static_cast<std::streamoff>(offset));
                                 file->read(buf.data(), static_cast<std::streamsize>(buf.size()));
                                 const auto got = static_cast<size_t>(file->gcount());
                                 if (got == 0) return false;
                                 return sink.write(buf.data(), got);
                               });
      return;
    }
    if (!out.content_type.empty()) {
      res.set_content(out.body, out.content_type);
    } else if (!out.body.empty()) {
      res.body = std::move(out.body);
    }
  };
  svr.Get(kAnyPath, dispatch);
  svr.Post(kAnyPath, dispatch);
  svr.Put(kAnyPath, dispatch);
  svr.Patch(kAnyPath, dispatch);
  svr.Delete(kAnyPath, dispatch);
  svr.Options(kAnyPath, dispatch);
}

Server::~Server() {
  stop();
  std::lock_guard<std::mutex> wait_for_run(run_mutex_);
}

bool Server::run(const std::string& host, int port) {
  std::lock_guard<std::mutex> lock(run_mutex_);
  httplib::Server& svr = impl_->svr;
  in_run_ = true;
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag = false; }
  } reset{in_run_};

  router_.run_startup_hooks();

  auto shut_down = [this] {
    try {
      router_.run_shutdown_hooks();
    } catch (...) {
      logging::runtime_log().error("Exception in shut-down hook type=" + logging::current_exception_type_name());
    }
  };
  if (stop_requested_.load()) {
    shut_down();
    return true;
  }

  int bound = -1;
  if (port == 0) {
    bound = svr.bind_to_any_port(host);
  } else if (svr.bind_to_port(host, port)) {
    bound = port;
  }
  if (bound <= 0) {
    logging::runtime_log().error("Could not bind " + host + ":" + std::to_string(port));
    shut_down();
    return false;
  }
  // The library listens with a backlog of 5, which overflows when a browser opens many connections at once.
  const int fd = impl_->listen_fd.load();
  if (fd >= 0) ::listen(fd, options_.listen_backlog);
  port_ = bound;

  // stop() only raises a flag (safe anywhere); this watcher turns it into the library's stop once the accept
  // loop runs, and only once (a second stop of the library is an error).
  std::atomic<bool> done{false};
  std::thread watcher([this, &svr, &done] {
    logging::set_current_thread_name("http-stop-watch");
    bool stopped = false;
    while (!done.load()) {
      if (!stopped && stop_requested_.load() && svr.is_running()) {
        impl_->stopping = true;
        svr.stop();
        stopped = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  svr.listen_after_bind();
  done = true;
  watcher.join();
  shut_down();
  return true;
}

void Server::stop() { stop_requested_.store(true); }

bool Server::is_running() const { return impl_->svr.is_running() && !impl_->stopping.load(); }

int find_free_port(const std::string& host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace quorvia::http
