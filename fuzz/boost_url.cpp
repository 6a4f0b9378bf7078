// Boost.URL's compiled part, built here with the fuzzing instrumentation.
#include <boost/url/src.hpp>
