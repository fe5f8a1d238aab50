#pragma once
// How a ring's completions reach what waits for them: each submission names the object its
// completion reports to, and a coroutine waiting for one is held as Asio's own completion
// handler, resumed on the worker's thread when the completion arrives. Internal to the engine.

#include "platform/Task.hpp"

#include <asio/async_result.hpp>

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace portico::engine::uring {

// What a submission's completion reports to. A submission carries the object's address with a
// tag (which of the object's operations it was) in the address's low bits.
class Completion {
  public:
    static constexpr std::uint64_t kTagMask = 7;

    // `result` and `flags` are the completion's own; called on the worker's thread.
    virtual void Complete(unsigned tag, int result, unsigned flags) = 0;

    std::uint64_t Tagged(unsigned tag) {
        return reinterpret_cast<std::uintptr_t>(this) | tag;
    }

  protected:
    Completion() = default;
    ~Completion() = default;
    Completion(const Completion&) = default;
    Completion& operator=(const Completion&) = default;
};

// A coroutine suspended until a completion arrives: the completion handler Asio made for it,
// held in place (no allocation per wait). Resuming hands it the completion's result; destroying
// a handler never resumed destroys the coroutine it holds.
class Resumer {
  public:
    Resumer() = default;
    ~Resumer() {
        if (ops_ != nullptr) {
            ops_->destroy(storage_);
        }
    }
    Resumer(const Resumer&) = delete;
    Resumer& operator=(const Resumer&) = delete;

    bool Holding() const {
        return ops_ != nullptr;
    }

    template <typename Handler> void Hold(Handler&& handler) {
        using Held = std::decay_t<Handler>;
        static_assert(sizeof(Held) <= kStorage && alignof(Held) <= alignof(std::max_align_t));
        static constexpr Ops kOps = {
            [](void* storage, int result) {
                auto* held = static_cast<Held*>(storage);
                Held resumed(std::move(*held));
                held->~Held();
                std::move(resumed)(result);
            },
            [](void* storage) { static_cast<Held*>(storage)->~Held(); },
        };
        new (storage_) Held(std::forward<Handler>(handler));
        ops_ = &kOps;
    }

    // Resumes the held coroutine, which runs until it next suspends. It may wait here again
    // before this returns.
    void Resume(int result) {
        const Ops* const ops = std::exchange(ops_, nullptr);
        ops->resume(storage_, result);
    }

  private:
    struct Ops {
        void (*resume)(void*, int);
        void (*destroy)(void*);
    };
    // Asio's handler for a Task is a pointer's size; a connection holds one of these.
    static constexpr std::size_t kStorage = 16;
    alignas(std::max_align_t) unsigned char storage_[kStorage];
    const Ops* ops_ = nullptr;
};

// Suspends the calling coroutine until `resumer` is resumed, and yields what it was resumed
// with. Not a coroutine itself: it hands back Asio's own operation.
inline platform::Task<int> Suspend(Resumer& resumer) {
    return asio::async_initiate<const asio::use_awaitable_t<platform::TaskExecutor>&, void(int)>(
        [&resumer](auto handler) { resumer.Hold(std::move(handler)); }, platform::kUseTask);
}

} // namespace portico::engine::uring
