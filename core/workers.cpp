#include "core/workers.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>

namespace {
std::unique_ptr<boost::asio::thread_pool> pool;
}

void startWorkers(int threads) {
    if (!pool) pool = std::make_unique<boost::asio::thread_pool>(static_cast<size_t>(threads));
}

void postToWorkers(std::function<void()> job) {
    if (!pool) startWorkers(4);
    boost::asio::post(*pool, std::move(job));
}
