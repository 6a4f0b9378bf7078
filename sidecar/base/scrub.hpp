// Keeping API keys out of error texts and log records.
//
// The services' replies are quoted in error texts, and a service, proxy or gateway may quote the
// request's key back in them, spelt as it travelled or re-encoded. Every provider passes such text
// through ScrubSecret before it leaves the provider.
#pragma once

#include <string>
#include <string_view>

#include "sidecar/base/error.hpp"

namespace sidecar {

// `text` with every occurrence of `secret` replaced by "[redacted]", in any spelling a reply may
// give it, even mixed within one occurrence: raw; percent-encoded (either hex case, "+" for a
// blank); JSON-escaped ("\u0026", "\"", "\/", surrogate pairs, ...); HTML entities ("&amp;",
// "&#38;", "&#x26;", ...). A text that ends (before a closing "…", as a cut excerpt does) with the
// first four or more bytes of the secret has that beginning replaced too. An empty secret leaves
// the text as it is, and so does one under 8 bytes, which can only be a placeholder: replacing it
// would rewrite ordinary words. Such a secret is told once in the log (its length only).
std::string ScrubSecret(std::string_view text, std::string_view secret);

// The error with its message scrubbed; its kind is kept.
Error ScrubSecret(Error err, std::string_view secret);

}  // namespace sidecar
