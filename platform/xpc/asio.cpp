// Asio's own implementation, compiled once for every target that links platform_xpc
// (ASIO_SEPARATE_COMPILATION).
#include <asio/impl/src.hpp>
