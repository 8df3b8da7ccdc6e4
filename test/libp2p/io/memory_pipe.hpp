// test/libp2p/io/memory_pipe.hpp: two connected in-memory Streams on one executor, for tests,
// benchmarks and fuzz targets (library test_memory_pipe; never linked into the node).
#pragma once

#include <asio/any_io_executor.hpp>

#include <memory>
#include <utility>

#include "libp2p/io/stream.hpp"

namespace vrek::libp2p {

// Bytes written on one end are read on the other, in order. close_write() gives the reader
// EOF; close() fails both ends' pending and later operations. Unbounded: writes never wait.
// Runs on `executor`; both ends must be used from it.
std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> make_memory_pipe(asio::any_io_executor executor);

}  // namespace vrek::libp2p
