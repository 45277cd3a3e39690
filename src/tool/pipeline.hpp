// SPDX-License-Identifier: MIT
// What the overlapped pass is built of: buffers that are wiped when they go,
// rings that hand pieces from one thread to the next, and worker threads
// that take no signals.
//
// The main thread never waits on a worker without a time limit: it checks
// for signals (stopIfSignalled) at least every kSignalCheck while it waits,
// so that a run stops as promptly as it does between pieces.
#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <pthread.h>

#include "cipherfile/fileio.hpp"
#include "tool/signals.hpp"
#include "tool/wiping.hpp"

namespace cipherfile {

// A block from the C allocator that may hold plaintext: wiped, whole, before
// it is released.
class PieceBuffer {
public:
    PieceBuffer() = default;
    explicit PieceBuffer(std::size_t capacity)
        : data_(static_cast<unsigned char*>(std::malloc(capacity))), capacity_(data_ ? capacity : 0) {}
    PieceBuffer(PieceBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}
    PieceBuffer& operator=(PieceBuffer&& other) noexcept {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    PieceBuffer(const PieceBuffer&) = delete;
    PieceBuffer& operator=(const PieceBuffer&) = delete;
    ~PieceBuffer() { release(); }

    unsigned char* get() const noexcept { return data_; }
    explicit operator bool() const noexcept { return data_ != nullptr; }

private:
    void release() noexcept {
        if (!data_) return;
        OPENSSL_cleanse(data_, capacity_);
        std::free(data_);
        data_ = nullptr;
    }

    unsigned char* data_ = nullptr;
    std::size_t capacity_ = 0;
};

// How a thread waits: a worker until it may go on, the main thread in steps
// of kSignalCheck with a check for signals after each.
enum class Waiting { Quietly, CheckingSignals };

namespace pipeline_detail {

template <class Ready>
void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, Waiting waiting, Ready ready) {
    if (waiting == Waiting::Quietly) {
        changed.wait(lock, ready);
        return;
    }
    while (!changed.wait_for(lock, kSignalCheck, ready)) {
        lock.unlock();
        stopIfSignalled();
        lock.lock();
    }
}

}  // namespace pipeline_detail

// One piece on its way: its bytes, and how many bytes of the input had
// been delivered once it was read.
struct Piece {
    PieceBuffer buffer;
    std::size_t size = 0;
    std::uint64_t delivered = 0;
};

// A fixed number of pieces going round between one producing and one
// consuming thread, in order. The producer fills vacant() and publish()es
// it, and close()s the ring after its last piece; the consumer takes next()
// and release()s it when done with its bytes. abandon() stops both for good.
class PieceRing {
public:
    PieceRing(std::size_t pieces, std::size_t capacity) : slots_(pieces) {
        for (auto& slot : slots_) {
            slot.buffer = PieceBuffer(capacity);
            prefault(slot.buffer.get(), capacity);
            allocated_ = allocated_ && slot.buffer;
        }
    }
    PieceRing(const PieceRing&) = delete;
    PieceRing& operator=(const PieceRing&) = delete;

    // Whether every buffer could be had.
    explicit operator bool() const noexcept { return allocated_; }

    // The piece to fill next, once one is free; null once abandoned.
    Piece* vacant(Waiting waiting) {
        std::unique_lock<std::mutex> lock(mutex_);
        pipeline_detail::wait(lock, changed_, waiting, [this] { return abandoned_ || used_ < slots_.size(); });
        return abandoned_ ? nullptr : &slots_[(first_ + used_) % slots_.size()];
    }

    void publish() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            ++used_;
        }
        changed_.notify_all();
    }

    // No more pieces; `complete` tells the consumer whether the producer
    // finished its work or gave up.
    void close(bool complete) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            complete_ = complete;
        }
        changed_.notify_all();
    }

    // The oldest piece published, once there is one; null after the last
    // piece of a closed ring, and once abandoned.
    Piece* next(Waiting waiting) {
        std::unique_lock<std::mutex> lock(mutex_);
        pipeline_detail::wait(lock, changed_, waiting, [this] { return abandoned_ || used_ > 0 || closed_; });
        return abandoned_ || used_ == 0 ? nullptr : &slots_[first_];
    }

    void release() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            first_ = (first_ + 1) % slots_.size();
            --used_;
        }
        changed_.notify_all();
    }

    // After next() gave null: whether the producer closed the ring complete.
    bool complete() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return complete_ && !abandoned_;
    }

    void abandon() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            abandoned_ = true;
        }
        changed_.notify_all();
    }

private:
    std::vector<Piece> slots_;
    bool allocated_ = true;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t first_ = 0;  // the consumer's piece
    std::size_t used_ = 0;   // published and not yet released
    bool closed_ = false;
    bool complete_ = false;
    bool abandoned_ = false;
};

// A thread that runs one task with every signal blocked, so that signals
// reach the main thread only, and that wipes its stack when the task is
// done. Joined when the object goes, at the latest.
class Worker {
public:
    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() { join(Waiting::Quietly); }

    // False when no thread could be had; the task then never runs.
    bool start(std::function<void()> task) {
        task_ = std::move(task);
        sigset_t all, previous;
        ::sigfillset(&all);
        // The new thread inherits the mask of the thread that creates it,
        // and its registers, which must not carry the key (wiping.hpp).
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        clearVectorRegisters();
        started_ = ::pthread_create(&thread_, nullptr, &Worker::run, this) == 0;
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return started_;
    }

    // Waits for the task to end, then for the thread.
    void join(Waiting waiting) {
        if (!started_) return;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            pipeline_detail::wait(lock, changed_, waiting, [this] { return done_; });
        }
        ::pthread_join(thread_, nullptr);
        started_ = false;
    }

private:
    static void* run(void* self) {
        auto* worker = static_cast<Worker*>(self);
        worker->task_();
        wipeStack();
        {
            const std::lock_guard<std::mutex> lock(worker->mutex_);
            worker->done_ = true;
        }
        worker->changed_.notify_all();
        return nullptr;
    }

    std::function<void()> task_;
    pthread_t thread_{};
    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
};

}  // namespace cipherfile
