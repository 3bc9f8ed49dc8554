// SPDX-License-Identifier: Apache-2.0
#include "events.h"

#include <algorithm>

namespace tavor::serve {

// Copies each published event into one queue per live listener, which its reader empties through
// timed waits. The hub holds listeners weakly, so a reader unsubscribes by letting go of its
// pointer. Once ended, a listener stays ended.
std::optional<Event> Listener::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [this] { return ended_ || !queue_.empty(); });
  // Ending wins over events still queued, which are then never delivered. A timeout returns
  // nothing too; Ended() tells them apart.
  if (ended_ || queue_.empty()) return std::nullopt;
  Event event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

bool Listener::Ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

void Listener::Push(const Event& event) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    // With 256 events waiting, the 257th is not stored but ends the listener.
    if (queue_.size() >= kQueueLimit) {
      ended_ = true;
      queue_.clear();
    } else {
      queue_.push_back(event);
    }
  }
  ready_.notify_all();
}

void Listener::End() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  ready_.notify_all();
}

std::shared_ptr<Listener> EventHub::Listen() {
  auto listener = std::make_shared<Listener>();
  std::lock_guard lock(mutex_);
  // Shares Close()'s lock, so no listener can slip in between and wait on a closed hub.
  if (closed_) listener->End();
  listeners_.push_back(listener);
  return listener;
}

void EventHub::Publish(const Event& event) {
  std::vector<std::shared_ptr<Listener>> live;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(listeners_, [](const std::weak_ptr<Listener>& listener) { return listener.expired(); });
    for (const auto& weak : listeners_) {
      if (auto listener = weak.lock()) live.push_back(std::move(listener));
    }
  }
  // Runs after the hub's lock is released; the shared pointers keep these listeners alive
  // meanwhile.
  for (const auto& listener : live) listener->Push(event);
}

void EventHub::Close() {
  std::vector<std::shared_ptr<Listener>> live;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& weak : listeners_) {
      if (auto listener = weak.lock()) live.push_back(std::move(listener));
    }
  }
  for (const auto& listener : live) listener->End();
}

std::size_t EventHub::Listeners() {
  std::lock_guard lock(mutex_);
  // Expired entries otherwise stay until the next Publish() and would be counted.
  std::erase_if(listeners_, [](const std::weak_ptr<Listener>& listener) { return listener.expired(); });
  return listeners_.size();
}

}  // namespace tavor::serve
