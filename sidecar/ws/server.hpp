// The loopback HTTP server: /ws (the WebSocket endpoint), /health, and 404 for every other path.
// Network work runs on the server's I/O threads, one per core: each accepted connection stays on
// the accepting thread unless another serves two fewer, and then goes to the least busy one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sidecar/base/context.hpp"
#include "sidecar/base/error.hpp"

namespace sidecar {

class Hub;

inline constexpr std::chrono::seconds kHTTPReadTimeout{15};
inline constexpr std::chrono::seconds kHTTPIdleTimeout{120};

class HttpServer {
 public:
  // Binds 127.0.0.1 on a port the system chooses.
  static Result<std::unique_ptr<HttpServer>> Listen(Hub& hub);
  ~HttpServer();  // NOLINT(bugprone-exception-escape): only a broken mutex throws here; ending the process is right

  int Port() const;
  // "127.0.0.1:<port>"
  std::string Addr() const;

  // How many connections each I/O thread serves now, by thread.
  std::vector<int> ConnectionsPerThread() const;

  // Starts serving on the I/O threads; `onError` is called once if serving fails (not after Shutdown).
  void Serve(std::function<void(Error)> onError);

  // Stops listening, closes idle HTTP connections and those still reading a request, and waits for
  // the requests being answered, up to `deadline`. WebSocket connections are not affected.
  Status Shutdown(Clock::duration deadline);

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl;
};

}  // namespace sidecar
