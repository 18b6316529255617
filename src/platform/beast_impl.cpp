// The one translation unit that compiles the Asio and Beast implementations
// (everything else is built with their separate-compilation switches).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
