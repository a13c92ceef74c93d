// Completion handlers that get an allocation of their own size.
//
// Asio keeps a few freed operation blocks per thread and hands the next operation any
// block big enough for it. That is right for short operations, but the read wait of an
// idle connection lasts for hours: on a recycled block left by the handshake's writes
// it would hold several times the memory it needs, once per connection.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

template <class T>
struct ExactAllocator {
    using value_type = T;

    ExactAllocator() noexcept = default;
    template <class U>
    ExactAllocator(const ExactAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }

    template <class U>
    bool operator==(const ExactAllocator<U>&) const noexcept {
        return true;
    }
};

template <class Handler>
struct OwnAllocation {
    Handler handler;

    using allocator_type = ExactAllocator<void>;
    allocator_type get_allocator() const noexcept { return {}; }

    template <class... Args>
    void operator()(Args&&... args) {
        handler(std::forward<Args>(args)...);
    }
};

template <class Handler>
OwnAllocation<Handler> ownAllocation(Handler handler) {
    return {std::move(handler)};
}
