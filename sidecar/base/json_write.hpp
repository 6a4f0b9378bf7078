// The JSON writer for everything the sidecar sends: wire messages and log lines.
//
// It writes what the desktop application's decoder and log readers expect: strings with "<", ">",
// "&", U+2028 and U+2029 escaped and invalid UTF-8 replaced by U+FFFD, object keys in ascending byte
// order, integral numbers without a fraction and other numbers in their shortest round-trip form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

namespace sidecar {

// Appends `s` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);
// Appends a number: integral values in plain decimal, others in shortest round-trip form
// ("1e+21" style exponents where the magnitude calls for them).
void AppendJsonNumber(std::string& out, double v);
void AppendJsonInt(std::string& out, std::int64_t v);
// Appends any JSON value; object members in ascending byte order of their keys.
void AppendJsonValue(std::string& out, const boost::json::value& v);
void AppendJsonObject(std::string& out, const boost::json::object& o);

// Lets the caller write some of a tree's string values (never its keys) in its own way, for
// instance to put a large text in place of a placeholder without first copying the tree.
class JsonStringWriter {
 public:
  // Appends `s` as a JSON value and returns true, or returns false to have it written as usual.
  virtual bool Write(std::string& out, std::string_view s) const = 0;

 protected:
  ~JsonStringWriter() = default;
};

// AppendJsonObject with the string values offered to `strings` first.
void AppendJsonObject(std::string& out, const boost::json::object& o, const JsonStringWriter& strings);

}  // namespace sidecar
