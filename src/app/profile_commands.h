// The profile and avatar commands' one piece of state: the pictures fetched
// in this run, kept up to 32 MiB and dropped least recently used first, so
// that any number of distinct (user, time stamp) pairs can't grow memory
// without bound.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.h"

namespace vor::app {

inline constexpr std::size_t kAvatarCacheBytes = 32u << 20;

class AvatarCache {
 public:
  explicit AvatarCache(std::size_t budget = kAvatarCacheBytes) : budget_(budget) {}

  // A copy of the picture, now the most recently used.
  std::optional<Bytes> find(const std::string& user, const std::string& at);
  // Stores the picture (replacing one under the same key), dropping the least
  // recently used until it fits; a picture larger than the budget is not kept.
  void insert(const std::string& user, const std::string& at, Bytes picture);
  void clear();
  std::size_t bytes_held() const;

 private:
  using Key = std::pair<std::string, std::string>;
  struct Entry {
    Key key;
    Bytes picture;
  };
  void erase_locked(std::list<Entry>::iterator at);

  const std::size_t budget_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;  // most recently used first
  std::map<Key, std::list<Entry>::iterator> index_;
  std::size_t held_ = 0;
};

}  // namespace vor::app
