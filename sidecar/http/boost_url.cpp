// Boost.URL's compiled part, built here rather than linked from the packaged archive. One of its
// sources includes <iostream> without using it, and with this compiler that include alone makes
// every start build the eight standard streams and the classic locale: a few hundred KiB of the
// C++ runtime paged in by a program that never writes to a stream. The stream headers it does
// need are included first, and <iostream> itself is skipped.
#include <istream>
#include <ostream>
#define _GLIBCXX_IOSTREAM 1  // NOLINT(bugprone-reserved-identifier): the header's own guard
#include <boost/url/src.hpp>
