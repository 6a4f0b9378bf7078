/*
 * Runs generation jobs on a sidecar over one loopback WebSocket, from an event loop that turns
 * just while a Session method waits on it. Connect opens the socket and leaves a read loop and a
 * heartbeat pending; Run queues the job requests and turns the loop until the jobs have ended, the
 * connection is given up or a second signal comes. Incoming text passes through onMessage, which
 * feeds the view, the JSON output and the endings that Run returns. Connect has to come before Run
 * and Ping, as send drops its text while the socket is not open. HealthCheck stands apart, with a
 * plain HTTP request on a loop of its own.
 */
#include "client/session.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>

#include "client/errno_text.hpp"
#include "client/options.hpp"
#include "sidecar/base/text.hpp"
#include "sidecar/protocol/ws_msg.hpp"

namespace orvane::client {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;
using sidecar::Fail;
using sidecar::StrCat;
using namespace std::chrono_literals;

constexpr auto kHeartbeat = 10s;
// Bars are redrawn four times a second so that elapsed times move even when no message arrives.
constexpr auto kRedraw = 250ms;
constexpr auto kConnectTimeout = 10s;

// The cast keeps the low 16 bits, so the caller must pass a port within 0..65535: 65537 would
// become port 1.
tcp::endpoint loopback(int port) {
  return tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
}

// Runs `io` until `done` is set or `timeout` passes; false on timeout.
template <class Done>
bool runUntil(net::io_context& io, Done done, std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // An earlier call may have left `io` stopped, and a stopped context runs no handler until it is
  // restarted.
  io.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A count of 0 means either that the deadline came or that no work was left; the second case
    // leaves `io` stopped, so it is restarted for the next round.
    if (io.run_one_until(deadline) == 0 && io.stopped()) io.restart();
  }
  return true;
}

}  // namespace

struct Session::Impl {
  // Neither output is owned, and either may be null: each use checks first.
  ProgressView* view;
  std::FILE* jsonOut;
  // Declared before the stream, timers and signal sets built on it, so that it is destroyed after
  // them. The handlers capture a bare `this`, which is why Impl holds the context itself.
  net::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buffer;
  net::steady_timer heartbeat{io};
  net::steady_timer redraw{io};
  // Registered from construction on, not just during Run. A signal that comes while no wait is
  // armed is queued by Asio and delivered to the next armSignals.
  net::signal_set signals{io, SIGINT, SIGTERM};
  net::signal_set resized{io, SIGWINCH};
  std::deque<std::string> outbox;  // bounded by the jobs of a run, plus one ping and the cancels
  // True while an async_write is in flight; a WebSocket stream allows one at a time, so later
  // texts wait in `outbox`.
  bool writing = false;
  bool open = false;
  // The first reason the connection was given up, empty until then. A "shutting_down" message sets
  // it while the socket is still open, and that alone ends Run.
  std::string lost;
  int heartbeatPings = 0;  // pongs to these are ours, not shown
  std::optional<std::chrono::steady_clock::time_point> pingSent;
  std::optional<std::chrono::microseconds> pingAnswered;
  int jobCounter = 0;
  std::filesystem::path handOffDir;

  // One job of the current Run. `ending` is empty while the job runs, then holds the type of its
  // closing message; `code` is filled from an "error" message.
  struct Live {
    std::string id;
    bool cancelWhenProcessing = false;
    bool cancelSent = false;
    std::string ending;
    std::string code;
  };
  std::vector<Live> live;
  bool interrupted = false;
  bool quit = false;
  int firstSignal = 0;

  Impl(ProgressView* view, std::FILE* jsonOut) : view(view), jsonOut(jsonOut) {}
  // The picture copies stay until the Session goes, not just until their Run ends. Failures here
  // are dropped, as a destructor has nobody to report them to.
  ~Impl() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    if (!handOffDir.empty()) std::filesystem::remove_all(handOffDir, ignored);
  }

  void send(std::string text) {
    if (!open) return;
    outbox.push_back(std::move(text));
    if (!writing) writeNext();
  }

  void writeNext() {
    if (outbox.empty() || !open) {
      writing = false;
      return;
    }
    writing = true;
    ws.text(true);
    // The write reads straight from the front string, so it is popped in the handler and not
    // before. Pushing more texts meanwhile is fine: a deque's push_back does not move its
    // elements.
    ws.async_write(net::buffer(outbox.front()), [this](beast::error_code ec, std::size_t) {
      outbox.pop_front();
      if (ec) {
        connectionEnded(StrCat("write to the sidecar failed: ", ec.message()));
        writing = false;
        return;
      }
      writeNext();
    });
  }

  void readNext() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) {
        if (ec == websocket::error::closed) {
          // Close code 1000 without a reason reads "(1000)"; code 1001 with the reason "bye" reads
          // "(1001 bye)".
          const auto& closing = ws.reason();
          // An aborted read, the case left out below, comes from this side closing the socket and
          // is no loss to report.
          connectionEnded(StrCat(
              "the sidecar closed the connection (", static_cast<int>(closing.code),
              closing.reason.empty() ? "" : StrCat(" ", std::string(closing.reason.data(), closing.reason.size())),
              ")"));
        } else if (ec != net::error::operation_aborted) {
          connectionEnded(StrCat("connection to the sidecar lost: ", ec.message()));
        }
        return;
      }
      std::string text = beast::buffers_to_string(buffer.cdata());
      // async_read appends to the buffer, so without this the next message would arrive glued to
      // this one.
      buffer.consume(buffer.size());
      onMessage(text);
      if (open) readNext();
    });
  }

  void connectionEnded(std::string why) {
    // The first reason wins: after a "shutting_down" message, the close frame that follows does
    // not replace the sidecar's own words.
    if (lost.empty()) lost = std::move(why);
    open = false;
    heartbeat.cancel();
    redraw.cancel();
  }

  void onMessage(const std::string& text) {
    auto decoded = sidecar::DecodeMsg(text);
    // While heartbeat pings are unanswered, an incoming pong is counted against them first; one
    // beyond that count answers Ping.
    const bool ourPong = decoded && decoded->Type == "pong" && heartbeatPings > 0;
    if (ourPong) --heartbeatPings;
    if (decoded && decoded->Type == "pong" && pingSent && !ourPong) {
      pingAnswered =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - *pingSent);
      pingSent.reset();
    }
    // Comes before the check of `decoded`, so text that cannot be decoded is still printed here,
    // though it goes no further.
    if (jsonOut != nullptr && !ourPong) {
      std::fprintf(jsonOut, "%s\n", JsonScreenSafe(text).c_str());
      std::fflush(jsonOut);
    }
    if (!decoded) return;
    const sidecar::Msg& msg = *decoded;
    if (msg.Type == "shutting_down") {
      // Told once, on standard error, when the run ends (see RunOutcome::lost).
      if (lost.empty()) lost = msg.Message;
      return;
    }
    if (msg.Type == "recovered") {
      // A result of a job of an earlier sidecar, fetched when this one started: told, not a job here.
      if (view != nullptr)
        for (const std::string& line : RenderRecovered(msg)) view->Note(line);
      return;
    }
    if (view != nullptr) view->Update(msg);
    for (Live& job : live) {
      // A job that has ended is skipped, so its first closing message stands and a later one
      // changes nothing.
      if (job.id != msg.ID || !job.ending.empty()) continue;
      if (msg.Type == "result" || msg.Type == "error" || msg.Type == "cancelled") job.ending = msg.Type;
      if (msg.Type == "error") job.code = msg.Code;
      // `cancelSent` is shared with the signal handler, so a job gets one cancel request however
      // many "processing" updates follow.
      if (msg.Type == "progress" && msg.Status == "processing" && job.cancelWhenProcessing && !job.cancelSent) {
        job.cancelSent = true;
        // The id goes in unescaped because Run makes it as "job-" and a number, e.g.
        // {"type":"cancel","id":"job-3"}.
        send(StrCat(R"({"type":"cancel","id":")", job.id, R"("})"));
        if (view != nullptr) view->Note(StrCat("cancelling ", job.id, " half-way, as a user would"));
      }
    }
  }

  // Arms itself again after each ping and stops once the wait is cancelled or the connection is no
  // longer open. It fires just while some method turns the loop.
  void armHeartbeat() {
    heartbeat.expires_after(kHeartbeat);
    heartbeat.async_wait([this](beast::error_code ec) {
      if (ec || !open) return;
      ++heartbeatPings;
      // Counted before it is sent, so that onMessage can tell its pong from one that answers Ping.
      send(R"({"type":"ping"})");
      armHeartbeat();
    });
  }

  void armRedraw() {
    redraw.expires_after(kRedraw);
    redraw.async_wait([this](beast::error_code ec) {
      if (ec || !open) return;
      if (view != nullptr) view->Tick();
      armRedraw();
    });
  }

  void armResized() {
    resized.async_wait([this](beast::error_code ec, int) {
      if (ec) return;
      // A width that is not positive leaves the view at its old size.
      if (const int columns = TerminalColumns(); view != nullptr && columns > 0) view->Resize(columns, TerminalRows());
      armResized();
    });
  }

  void armSignals() {
    signals.async_wait([this](beast::error_code ec, int sig) {
      if (ec) return;
      // SIGTERM is asked to stop as Ctrl-C is: the jobs are cancelled and their closing messages
      // awaited; a second signal of either kind quits at once.
      if (interrupted) {
        quit = true;
        return;
      }
      interrupted = true;
      firstSignal = sig;
      int cancelling = 0;
      for (Live& job : live) {
        // With four jobs, one of them ended and one already being cancelled, the note says
        // "cancelling 2 job(s)".
        if (!job.ending.empty() || job.cancelSent) continue;
        job.cancelSent = true;
        send(StrCat(R"({"type":"cancel","id":")", job.id, R"("})"));
        ++cancelling;
      }
      if (view != nullptr)
        view->Note(StrCat(sig == SIGTERM ? "SIGTERM" : "Ctrl-C", ": cancelling ", cancelling,
                          " job(s); press Ctrl-C again to quit at once"));
      // Waits for the second signal; after that one the handler returns early and is not armed
      // again.
      armSignals();
    });
  }

  // The job's own copy of the user's picture, which the sidecar may delete.
  sidecar::Result<std::string> handOffCopy(const std::string& source, const std::string& id) {
    std::error_code ec;
    if (handOffDir.empty()) {
      // mkdtemp replaces the X's in this string in place, so `tmpl` holds the real folder name
      // afterwards. The folder is made at the first picture and shared by later ones.
      std::string tmpl = (std::filesystem::temp_directory_path(ec) / "orvane-client-XXXXXX").string();
      if (::mkdtemp(tmpl.data()) == nullptr) return Fail(StrCat("cannot create a hand-off folder: ", ErrnoText(errno)));
      handOffDir = tmpl;
    }
    // The job id makes the name unique within the session and the extension is kept: "cat.png" for
    // job-2 becomes "job-2.png".
    const auto target = handOffDir / (id + std::filesystem::path(source).extension().string());
    if (!std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, ec))
      return Fail(StrCat("cannot copy ", source, ": ", ec.message()));
    return target.string();
  }
};

Session::Session(ProgressView* view, std::FILE* jsonOut) : impl(std::make_unique<Impl>(view, jsonOut)) {}
// NOLINTNEXTLINE(bugprone-exception-escape): Close throws only when a thread cannot be joined
Session::~Session() { Close(); }

void Session::Close() {
  Impl& session = *impl;
  if (!session.open) return;
  // Cleared first, so that the read loop does not start another read, and a second Close, such as
  // the destructor's, returns at once.
  session.open = false;
  session.heartbeat.cancel();
  bool done = false;
  session.ws.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
  // The pending read sees the sidecar's close frame and ends with `closed`; both are bounded.
  runUntil(
      session.io, [&] { return done; }, 2s);
  beast::error_code ignored;
  beast::get_lowest_layer(session.ws).socket().close(ignored);
  // Lets the handlers ended by the socket's closing run now, while the local `done` that the close
  // handler writes to still exists.
  session.io.poll();
}

sidecar::Status Session::Connect(int port, const std::string& token) {
  Impl& session = *impl;
  if (!token.empty()) {
    // The upgrade request is built during the handshake, so the decorator has to be in place
    // before that starts.
    session.ws.set_option(
        websocket::stream_base::decorator([auth = StrCat("Bearer ", token)](websocket::request_type& req) {
          req.set(http::field::authorization, auth);
        }));
  }
  websocket::response_type answer;
  beast::error_code result;
  bool done = false;
  auto& stream = beast::get_lowest_layer(session.ws);
  stream.expires_after(kConnectTimeout);
  stream.async_connect(loopback(port), [&](beast::error_code ec) {
    if (ec) {
      result = ec;
      done = true;
      return;
    }
    stream.expires_never();  // the WebSocket keeps its own timeouts from here on
    session.ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    // 64 << 20 is 67,108,864 bytes (64 MiB). A larger message fails the read, which ends the
    // connection.
    session.ws.read_message_max(64ull << 20);
    session.ws.async_handshake(answer, StrCat("127.0.0.1:", port), "/ws", [&](beast::error_code handshakeError) {
      result = handshakeError;
      done = true;
    });
  });
  // The extra second lets the stream's own connect timeout report its error before this outer
  // limit cuts in.
  if (!runUntil(
          session.io, [&] { return done; }, kConnectTimeout + 1s) ||
      result) {
    std::string why = result ? result.message() : std::string("no answer");
    // Means something just when the handshake got an HTTP answer, hence the test for
    // `upgrade_declined` below: a 404 is told as another server, a 503 as a failed connection.
    const unsigned status = answer.result_int();
    if (answer.result() == http::status::unauthorized)
      why = token.empty() ? "it requires a connection token (set ORVANE_SIDECAR_TOKEN)"
                          : "it refused the connection token";
    // A sidecar refuses an upgrade only with these; any other answer is some other web server's.
    else if (result == websocket::error::upgrade_declined && status != 403 && status != 503)
      return Fail(NotASidecar(port, static_cast<int>(status)));
    return Fail(StrCat("cannot connect to the sidecar at 127.0.0.1:", port, ": ", why));
  }
  // Set before the loops start, since send and both timers' handlers do nothing without it.
  session.open = true;
  session.readNext();
  session.armHeartbeat();
  return {};
}

RunOutcome Session::Run(std::vector<JobRun> jobs) {
  Impl& session = *impl;
  RunOutcome outcome;
  // Job numbers go on counting over runs: after job-1 and job-2 the next Run starts at job-3, so a
  // late message of an old job cannot match a new one.
  session.live.clear();
  for (JobRun& job : jobs) {
    const std::string id = StrCat("job-", ++session.jobCounter);
    boost::json::object params = job.request.params;
    if (job.request.imageFile) {
      auto copy = session.handOffCopy(*job.request.imageFile, id);
      if (!copy) {
        if (session.view != nullptr) session.view->Note(StrCat(id, ": ", copy.error().message));
        // A job whose picture cannot be copied is never sent, but still takes its place in `live`,
        // already ended, so the endings stay in the order of `jobs`.
        session.live.push_back({.id = id, .ending = "error"});
        continue;
      }
      params["imagePath"] = *copy;
    }
    if (session.view != nullptr)
      session.view->Add(id, job.request.label.empty() ? StrCat(id, " ", job.request.provider) : job.request.label);
    sidecar::Msg generate{.Type = "generate", .ID = id, .Provider = job.request.provider, .Params = std::move(params)};
    session.live.push_back({.id = id, .cancelWhenProcessing = job.cancelWhenProcessing});
    session.send(sidecar::EncodeMsg(generate));
  }
  session.armSignals();
  session.armResized();
  session.armRedraw();
  auto finished = [&] {
    // These come before the look at the jobs: once the connection is given up, no closing message
    // is waited for, and the jobs still running keep an empty ending.
    if (session.quit || !session.open || !session.lost.empty()) return true;
    for (const auto& running : session.live)
      if (running.ending.empty()) return false;
    return true;
  };
  // A run that ran out of work leaves `io` stopped, and run_one would then return 0 at once.
  session.io.restart();
  while (!finished())
    if (session.io.run_one() == 0) break;  // nothing left to wait for: the connection is gone
  // The cancelled waits end with an error and do not arm themselves again; left pending, they
  // would double up with those of the next Run.
  session.signals.cancel();
  session.resized.cancel();
  session.redraw.cancel();
  if (!session.lost.empty() && session.view != nullptr) session.view->FailRunning();
  // Leave no handler of this run pending except the read loop and the heartbeat.
  session.io.poll();
  // Read after the poll, which may still have delivered a closing message. An empty ending means
  // the job had not ended.
  for (const auto& running : session.live) {
    outcome.endings.push_back(running.ending);
    outcome.codes.push_back(running.code);
  }
  outcome.interrupted = session.interrupted;
  outcome.quit = session.quit;
  outcome.signal = session.firstSignal;
  outcome.lost = session.lost;
  return outcome;
}

sidecar::Result<std::chrono::microseconds> Session::Ping() {
  Impl& session = *impl;
  // Taken before the ping is queued, so time spent behind other outgoing texts counts in the
  // result.
  session.pingSent = std::chrono::steady_clock::now();
  session.pingAnswered.reset();
  session.send(R"({"type":"ping"})");
  // Also stops when the connection ends, so that its reason is returned without waiting out the 10
  // s.
  if (!runUntil(
          session.io, [&] { return session.pingAnswered.has_value() || !session.open; }, 10s) ||
      !session.pingAnswered)
    return Fail(session.lost.empty() ? std::string("no pong within 10 s") : session.lost);
  return *session.pingAnswered;
}

std::string NotASidecar(int port, int httpStatus) {
  return StrCat("127.0.0.1:", port, " is not an orvane-sidecar (HTTP ", httpStatus, ")");
}

sidecar::Result<std::pair<int, std::string>> HealthCheck(int port) {
  net::io_context io;
  beast::tcp_stream stream(io);
  http::request<http::empty_body> req{http::verb::get, "/health", 11};
  req.set(http::field::host, StrCat("127.0.0.1:", port));
  http::response<http::string_body> res;
  beast::flat_buffer buf;
  beast::error_code result;
  bool done = false;
  // Set once and never renewed, so the 10 s cover connecting, writing and reading together.
  stream.expires_after(kConnectTimeout);
  stream.async_connect(loopback(port), [&](beast::error_code ec) {
    if (ec) {
      result = ec;
      done = true;
      return;
    }
    http::async_write(stream, req, [&](beast::error_code writeError, std::size_t) {
      if (writeError) {
        result = writeError;
        done = true;
        return;
      }
      http::async_read(stream, buf, res, [&](beast::error_code readError, std::size_t) {
        result = readError;
        done = true;
      });
    });
  });
  // Returns when the chain of handlers has finished or failed, so none is left holding references
  // to these locals.
  io.run();
  if (!done || result)
    return Fail(StrCat("cannot reach the sidecar at 127.0.0.1:", port, ": ", result ? result.message() : "no answer"));
  // A sidecar's answer is always a JSON object with its "status"; anything else is another server's
  // page, not to be shown.
  boost::system::error_code ec;
  // Given an error code, parse reports bad or empty text through it instead of throwing.
  const boost::json::value body = boost::json::parse(res.body(), ec);
  if (ec || !body.is_object() || !body.as_object().contains("status"))
    return Fail(NotASidecar(port, static_cast<int>(res.result_int())));
  // The HTTP status is passed on as it is: a 503 whose JSON has a "status" is a successful result
  // here, for the caller to judge.
  return std::pair<int, std::string>{res.result_int(), res.body()};
}

}  // namespace orvane::client
