// Boost.JSON and Boost.URL compiled once for the Windows build; on Linux they
// come as the distribution's libraries.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
