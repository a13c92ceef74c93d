#include "core/workers.h"

#include "core/settings.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <mutex>

namespace {
// Lives until the process ends, like the I/O threads: joining it at exit would run
// jobs (and end threads holding OpenSSL's per-thread state) after the libraries
// they use have been torn down.
boost::asio::thread_pool* pool = nullptr;

std::once_flag apiPoolStarted;
FairJobPool* apiPool = nullptr;
}  // namespace

void startWorkers(int threads) {
    if (!pool) pool = new boost::asio::thread_pool(static_cast<size_t>(threads));
}

void postToWorkers(std::function<void()> job) {
    if (!pool) startWorkers(4);
    boost::asio::post(*pool, std::move(job));
}

void startApiWorkers(int threads, int perAddress) {
    std::call_once(apiPoolStarted, [&] {
        apiPool = new FairJobPool("api", static_cast<std::size_t>(threads), static_cast<std::size_t>(perAddress),
                                  apiQueueLimit);
    });
}

FairJobPool::Admission postToApiWorkers(const std::string& address, std::function<void()> job) {
    startApiWorkers(settings().apiWorkers, settings().apiRequestsPerAddress);
    return apiPool->tryPost(address, std::move(job));
}
