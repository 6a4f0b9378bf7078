// Captures the records logged during a test: installs a logger that keeps every line in memory
// (down to level debug unless told otherwise) and puts the default standard-error logger back when
// it goes out of scope.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "sidecar/base/logger.hpp"

namespace sidecar::testing {

class LogCapture {
 public:
  explicit LogCapture(log::Level min = log::Level::Debug) : state(std::make_shared<State>()) {
    log::InstallLogger(min, [s = state](std::string_view line) -> Status {
      std::lock_guard lock(s->mu);
      s->lines.emplace_back(line);
      return {};
    });
  }
  ~LogCapture() { log::InstallStderrLogger(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The raw lines, each ending in a newline, in the order they were written.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(state->mu);
    return state->lines;
  }

  // The records as JSON objects (a key written twice keeps its last value).
  std::vector<boost::json::object> Records() const {
    std::vector<boost::json::object> out;
    for (const std::string& line : Lines()) {
      boost::json::error_code ec;
      boost::json::value v = boost::json::parse(line, ec);
      if (!ec && v.is_object()) out.push_back(v.as_object());
    }
    return out;
  }

  // The records whose "msg" is `msg`.
  std::vector<boost::json::object> WithMessage(std::string_view msg) const {
    std::vector<boost::json::object> out;
    for (auto& rec : Records()) {
      const auto* m = rec.if_contains("msg");
      if (m != nullptr && m->is_string() && m->get_string() == msg) out.push_back(std::move(rec));
    }
    return out;
  }

  std::size_t Count(std::string_view msg) const { return WithMessage(msg).size(); }

  void Clear() {
    std::lock_guard lock(state->mu);
    state->lines.clear();
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state;
};

}  // namespace sidecar::testing
