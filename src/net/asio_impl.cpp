// The one translation unit that compiles Boost.Asio and its SSL layer (the project builds with
// BOOST_ASIO_SEPARATE_COMPILATION, so other files include only declarations).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
