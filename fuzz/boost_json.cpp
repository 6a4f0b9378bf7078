// Boost.JSON's compiled part, built here with the fuzzing instrumentation.
#include <boost/json/src.hpp>
