#include "core/history/history.h"

namespace vor::core {

HistoryJob::HistoryJob(std::shared_ptr<Messenger> messenger, std::shared_ptr<const session::SessionLink> link,
                       Report report, Clock clock)
    : messenger_(std::move(messenger)), link_(std::move(link)), report_(std::move(report)), clock_(std::move(clock)) {}

HistoryJob::~HistoryJob() {
  std::lock_guard lock(start_mutex_);
  if (thread_.joinable()) thread_.join();
}

bool HistoryJob::after_good_sync_round() {
  std::lock_guard lock(start_mutex_);
  const auto now = clock_();
  if (last_start_ && now - *last_start_ < kHistoryJobInterval) return false;
  // The interval starts again even when a step still runs and this one is skipped.
  last_start_ = now;
  if (running_.exchange(true)) return false;
  if (thread_.joinable()) thread_.join();  // the last step has ended: its flag was clear
  thread_ = std::thread([this] {
    auto result = sync_history(*messenger_, *link_, memo_);
    running_ = false;
    if (report_) report_(result);
  });
  return true;
}

}  // namespace vor::core
