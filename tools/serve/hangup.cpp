// SPDX-License-Identifier: Apache-2.0
#include "hangup.h"

#include <chrono>
#include <vector>

namespace tavor::serve {

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kRepeatMs = 20;
constexpr int kRoundMs = 50;
// After the last watch ends, rounds go on this long before the watcher
// sleeps until the next one.
constexpr auto kLinger = std::chrono::seconds(5);
}  // namespace

HangupWatcher::HangupWatcher() {
  thread_ = std::thread([this] { Run(); });
}

HangupWatcher::~HangupWatcher() {
  stopping_.store(true);
  Wake();
  thread_.join();
}

void HangupWatcher::Wake() { waker_.Wake(); }

HangupWatcher::Watch::Watch(HangupWatcher& watcher, sockets::Socket sock, std::function<void()> on_hangup)
    : watcher_(watcher) {
  if (sock == sockets::kNoSocket) return;
  entry_ = std::make_shared<Entry>();
  entry_->sock = sock;
  entry_->on_hangup = std::move(on_hangup);
  bool wake = false;
  {
    std::lock_guard lock(watcher_.mutex_);
    id_ = watcher_.next_id_++;
    watcher_.entries_.emplace(id_, entry_);
    wake = watcher_.sleeping_;
    watcher_.sleeping_ = false;
  }
  if (wake) watcher_.Wake();
}

HangupWatcher::Watch::~Watch() {
  if (entry_ == nullptr) return;
  std::lock_guard lock(watcher_.mutex_);
  watcher_.entries_.erase(id_);
  // The watcher's thread may still hold the entry for one round; it only
  // polls the socket, which stays open until the request is answered.
}

void HangupWatcher::Run() {
  std::vector<sockets::Watch> polled;
  std::vector<std::shared_ptr<Watch::Entry>> watched;
  std::vector<std::shared_ptr<Watch::Entry>> repeat;
  auto last_busy = Clock::now();
  while (!stopping_.load()) {
    polled.assign(1, sockets::Watch{.socket = waker_.ReadEnd(), .read = true});
    watched.clear();
    repeat.clear();
    bool sleep = false;
    {
      std::lock_guard lock(mutex_);
      if (!entries_.empty()) last_busy = Clock::now();
      sleep = entries_.empty() && Clock::now() - last_busy > kLinger;
      sleeping_ = sleep;
      for (const auto& [id, entry] : entries_) {
        if (entry->hung_up.load()) {
          repeat.push_back(entry);
        } else {
          // The next request of a keep-alive client is no hang-up; an end
          // of stream is.
          polled.push_back(sockets::Watch{.socket = entry->sock, .hang_up = true});
          watched.push_back(entry);
        }
      }
    }
    for (const auto& entry : repeat) entry->on_hangup();
    if (!sockets::Wait(polled, sleep ? -1 : repeat.empty() ? kRoundMs : kRepeatMs)) continue;
    if (polled[0].ready) waker_.Drain();
    for (std::size_t i = 1; i < polled.size(); ++i) {
      if (!polled[i].ready) continue;
      watched[i - 1]->hung_up.store(true);
      watched[i - 1]->on_hangup();
    }
  }
}

}  // namespace tavor::serve
