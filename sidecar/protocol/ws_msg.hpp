// The one JSON record of the WebSocket protocol, in both directions, and its encoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "sidecar/base/error.hpp"

namespace sidecar {

// Fields in wire order. Every key but "type" is left out when its value is empty.
struct Msg {
  std::string Type;
  std::string ID;
  std::string Provider;
  boost::json::object Params;
  std::string Status;
  std::int64_t Percent = 0;
  std::string Elapsed;
  std::string Logs;
  std::vector<std::string> Paths;
  std::vector<std::int64_t> FileSizes;
  std::vector<std::string> ThumbnailPaths;
  std::string Text;
  boost::json::object Metrics;
  std::string Message;
  std::string Version;
  // Of an "error": what kind of failure it was (ErrorCodeName) and, for a refusal, the service's
  // own word for why. Last, so that the members before them keep their places on the wire.
  std::string Code;
  std::string Detail;
};

// Compact JSON text of the record: keys in field order, object keys sorted by bytes, "<", ">" and
// "&" escaped, invalid UTF-8 as U+FFFD.
std::string EncodeMsg(const Msg& m);

// Decodes one received data message. Member names match fields regardless of letter case; unknown
// members are ignored; a value of the wrong kind, or text that is not one JSON value, fails with
// the reader's description of the fault. The literal null gives an empty record.
Result<Msg> DecodeMsg(std::string_view text);

// {"type":"echo","message":<text as a JSON string>}
std::string EncodeEcho(std::string_view received);

}  // namespace sidecar
