// A value behind a mutex that remembers a failure: when an exception unwinds
// through a holder of the lock, the lock is marked poisoned, because the value
// may have been left half changed.
//
// The lock keeps working once marked; every holder can ask whether it is
// poisoned and decide for itself (use the value anyway, skip it, drop an
// update, or fail). The mark is never cleared. Any thread may lock; a guard
// belongs to the thread that took it.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace vornu {

template <class T>
class PoisonableMutex {
  public:
    template <class... Args>
    explicit PoisonableMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
    PoisonableMutex(const PoisonableMutex&) = delete;
    PoisonableMutex& operator=(const PoisonableMutex&) = delete;

    // The held lock. Leaving its scope through an exception poisons the lock.
    class Guard {
      public:
        explicit Guard(PoisonableMutex& owner)
            : owner_(&owner), lock_(owner.mutex_), unwinding_(std::uncaught_exceptions()) {}
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        ~Guard() { release(); }

        // Whether some earlier holder failed while holding the lock.
        bool poisoned() const { return owner_->poisoned_.load(std::memory_order_acquire); }

        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

        // Releases early; a later release does nothing.
        void unlock() { release(); }

      private:
        void release() {
            if (!lock_.owns_lock()) return;
            if (std::uncaught_exceptions() > unwinding_)
                owner_->poisoned_.store(true, std::memory_order_release);
            lock_.unlock();
        }

        PoisonableMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int unwinding_;
    };

    Guard lock() { return Guard(*this); }

    // The mark as it is now; holders should ask their guard instead.
    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

  private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace vornu
