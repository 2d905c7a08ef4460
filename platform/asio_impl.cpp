// The one translation unit that compiles Asio's implementation; every target
// is built with BOOST_ASIO_SEPARATE_COMPILATION.
#include <boost/asio/impl/src.hpp>
