// A local HTTP/1.1 server for tests, standing in for the outside services.
//
// It listens on 127.0.0.1 at a port the system chooses, serves each connection on a thread of its
// own (keep-alive included), records every request, and answers from routes the test sets up:
//
//   FakeHttpServer server;                                  // listening once constructed
//   server.Route("POST", "/v1/predictions", [](const FakeRequest& r) {
//     return FakeResponse{201, R"({"id":"p1"})", {{"Content-Type", "application/json"}}};
//   });
//   server.Script("GET", "/v1/predictions/p1", {FakeResponse{200, R"({"status":"starting"})"},
//                                               FakeResponse{200, R"({"status":"succeeded"})"}});
//   server.ServeFile("/out.png", "png-bytes");               // a result file to download
//   ... point the code under test at server.BaseURL() ("http://127.0.0.1:<port>") ...
//   auto req = server.WaitForRequest(1);                    // the first request, bounded wait
//   EXPECT_EQ(req->Header("Authorization"), "Token k");
//   EXPECT_TRUE(server.ScriptsUsedUp());
//
// Replies can be shaped (see FakeResponse): a delay before answering, dropping the connection
// without an answer, holding the answer until a FakeGate opens or forever (until the client goes
// away or the server stops), large bodies generated on the fly (PatternBytes tells what they hold),
// a wrong Content-Length, a reset in the middle of the body. Destroying the server stops it and
// never hangs, held replies included.
//
// Routes are matched by method ("" or "*" for any) and exact path; RoutePrefix matches the start
// of the path. The route added last wins when several match. A request no route takes gets 404 and
// is counted in UnroutedCount().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sidecar/http/http_client.hpp"

namespace sidecar::testing {

struct FakeRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // path and query as sent
  std::string path;    // target without the query
  std::string query;   // text after '?', still escaped; empty when none
  HttpHeaders headers;
  std::string body;
  std::size_t connection = 0;  // which accepted connection carried it, counted from 1

  // First header with this name, compared without regard to case; empty when absent.
  std::string_view Header(std::string_view name) const;
};

// A latch a held reply waits on; Open() lets every reply waiting on it (now or later) go ahead.
class FakeGate {
 public:
  FakeGate();
  ~FakeGate();
  FakeGate(const FakeGate&) = delete;
  FakeGate& operator=(const FakeGate&) = delete;

  void Open();
  bool IsOpen() const;
  int Fd() const { return fd; }  // readable once open

 private:
  int fd = -1;
};

struct FakeResponse {
  int status = 200;
  std::string body;
  HttpHeaders headers;  // Content-Length is added unless given here

  // Large bodies: generatedSize > 0 sends that many PatternBytes, made as they are sent; else a
  // non-null sharedBody is sent (shared between replies, no copy); else `body`.
  std::uint64_t generatedSize = 0;
  std::shared_ptr<const std::string> sharedBody;

  std::chrono::milliseconds delay{0};            // wait before answering
  bool drop = false;                             // close the connection without answering
  bool hold = false;                             // never answer; ends when the client goes or the server stops
  std::shared_ptr<FakeGate> gate;                // answer once this gate opens
  std::optional<std::uint64_t> gateAfterBytes;   // with `gate`: send headers and this many body bytes first
  std::optional<std::uint64_t> contentLength;    // announce this length instead; the connection closes after the body
  std::optional<std::uint64_t> resetAfterBytes;  // send headers and this many body bytes, then reset the connection
  bool closeAfter = false;                       // "Connection: close" and close after the reply
  std::size_t chunkSize = 64 * 1024;             // body bytes per write
  std::chrono::milliseconds chunkDelay{0};       // pause between writes of the body

  static FakeResponse Json(int status, std::string json);
  static FakeResponse Redirect(int status, std::string location);
};

// Byte i of a generated body, and a run of them for comparing what a client saved.
char PatternByte(std::uint64_t i);
std::string PatternBytes(std::uint64_t offset, std::size_t n);

using FakeHandler = std::function<FakeResponse(const FakeRequest&)>;

class FakeHttpServer {
 public:
  FakeHttpServer();  // listening when it returns; aborts the test program if it cannot bind
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::string BaseURL() const;  // "http://127.0.0.1:<port>"
  std::string URL(std::string_view path) const { return BaseURL() + std::string(path); }
  unsigned short Port() const { return port; }

  void Route(std::string method, std::string path, FakeHandler handler);
  void Route(std::string path, FakeHandler handler) { Route("", std::move(path), std::move(handler)); }
  void RoutePrefix(std::string method, std::string prefix, FakeHandler handler);
  // Answers the requests to method+path with these replies in order; one more request gets 500 and
  // counts as unexpected (ScriptsUsedUp() is then false as well).
  void Script(std::string method, std::string path, std::vector<FakeResponse> replies);
  // GET on `path` answers 200 with these bytes.
  void ServeFile(std::string path, std::string content, std::string contentType = "application/octet-stream");

  // Every request received so far, in arrival order (recorded before its handler runs).
  std::vector<FakeRequest> Requests() const;
  std::size_t RequestCount() const;
  // Waits until `n` requests (counted from 1) have arrived and returns the n-th; nullopt on timeout.
  std::optional<FakeRequest> WaitForRequest(std::size_t n,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::size_t ConnectionCount() const;  // connections accepted so far
  std::size_t UnroutedCount() const;    // requests answered 404 for want of a route
  // True when every scripted reply was sent and no script was asked for more.
  bool ScriptsUsedUp() const;

  // Stops accepting, ends held replies and open connections, waits for the server's threads.
  void Stop();

 private:
  struct RouteEntry;
  struct ScriptState;

  void acceptLoop();
  void serveConnection(int fd, std::size_t id);
  FakeResponse answer(const FakeRequest& req);

  int listenFd = -1;
  int stopFd = -1;  // readable once Stop() began
  unsigned short port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable requestArrived;
  std::vector<std::shared_ptr<RouteEntry>> routes;
  std::vector<FakeRequest> requests;
  std::vector<int> liveFds;
  std::vector<std::thread> connThreads;
  std::size_t connections = 0;
  std::size_t unrouted = 0;
  bool stopping = false;

  std::thread acceptThread;
};

}  // namespace sidecar::testing
