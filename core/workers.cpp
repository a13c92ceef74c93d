#include "core/workers.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace {
// Lives until the process ends, like the I/O threads: joining it at exit would run
// jobs (and end threads holding OpenSSL's per-thread state) after the libraries
// they use have been torn down.
boost::asio::thread_pool* pool = nullptr;
}  // namespace

void startWorkers(int threads) {
    if (!pool) pool = new boost::asio::thread_pool(static_cast<size_t>(threads));
}

void postToWorkers(std::function<void()> job) {
    if (!pool) startWorkers(4);
    boost::asio::post(*pool, std::move(job));
}
