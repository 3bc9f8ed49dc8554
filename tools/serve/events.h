// SPDX-License-Identifier: Apache-2.0
// The events of one reader (card image progress, tag presence) for every
// client that listens to its event stream. A listener that falls behind by
// more than its queue holds is dropped: its stream ends and it may connect
// again, instead of the service holding an ever longer queue for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavor::serve {

struct Event {
  std::string name;  // "progress", "tag-present", "tag-removed", "reader-gone"
  std::string data;  // one line of JSON
};

class Listener {
 public:
  static constexpr std::size_t kQueueLimit = 256;

  // The next event, or nothing after `timeout`, once dropped or closed.
  std::optional<Event> Next(std::chrono::milliseconds timeout);
  // True once the listener was dropped for falling behind, or closed.
  bool Ended() const;

 private:
  friend class EventHub;
  void Push(const Event& event);
  void End();

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Event> queue_;
  bool ended_ = false;
};

class EventHub {
 public:
  std::shared_ptr<Listener> Listen();
  void Publish(const Event& event);
  // Ends every listener's stream (the service is stopping).
  void Close();
  std::size_t Listeners();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Listener>> listeners_;
  bool closed_ = false;
};

}  // namespace tavor::serve
