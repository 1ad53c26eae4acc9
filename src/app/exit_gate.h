// What keeps background threads off the application's objects once the
// program leaves: a thread touches the App (Core, KeyDialog, the event sink,
// the shell) only while it holds a pass, and does its blocking work without
// one. Leaving closes the gate, which waits for the passes held and gives no
// more, so the objects can go while a thread still waits on the network; that
// thread, back from its wait, finds the gate closed and ends without touching
// them. Each thread keeps a shared_ptr to the gate, which outlives the App.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vor::app {

class ExitGate {
 public:
  class Pass {
   public:
    Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass& operator=(Pass&&) = delete;
    Pass(const Pass&) = delete;
    ~Pass() {
      if (gate_) gate_->leave();
    }

    // Runs `work`, which must touch nothing of the App, without the pass;
    // false when the gate closed meanwhile (the pass is then gone).
    template <class F>
    bool step_out(F&& work) {
      gate_->leave();
      std::forward<F>(work)();
      if (gate_->admit()) return true;
      gate_ = nullptr;
      return false;
    }

   private:
    friend class ExitGate;
    explicit Pass(ExitGate* gate) : gate_(gate) {}
    ExitGate* gate_;
  };

  ExitGate() = default;
  ExitGate(const ExitGate&) = delete;
  ExitGate& operator=(const ExitGate&) = delete;

  // A pass, or none once the gate has closed.
  std::optional<Pass> enter() {
    if (!admit()) return std::nullopt;
    return Pass(this);
  }

  // Whether passes are still given; asking holds none.
  bool is_open() {
    std::lock_guard lock(mutex_);
    return !closed_;
  }

  // Refuses every later pass and waits for those held to go. A thread must
  // not close the gate while it holds a pass.
  void close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    all_out_.wait(lock, [&] { return held_ == 0; });
  }

 private:
  bool admit() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++held_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    if (--held_ == 0) all_out_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable all_out_;
  std::size_t held_ = 0;
  bool closed_ = false;
};

}  // namespace vor::app
