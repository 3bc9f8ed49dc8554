// SPDX-License-Identifier: Apache-2.0
// Watches the sockets of the requests whose reader call is running, and
// tells when a client hangs up, so that its call can be cancelled instead of
// holding the reader for a listener that is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "sockets.h"

namespace tavor::serve {

class HangupWatcher {
 public:
  HangupWatcher();
  ~HangupWatcher();
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

  // While a Watch lives, `on_hangup` is called on the watcher's thread
  // within about 50 ms of the peer of `sock` closing the connection, and
  // again every 20 ms until the Watch ends (a cancel can land in the instant
  // before a call begins, where it has no effect).
  class Watch {
   public:
    Watch(HangupWatcher& watcher, sockets::Socket sock, std::function<void()> on_hangup);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    bool HungUp() const { return entry_ != nullptr && entry_->hung_up.load(); }

   private:
    friend class HangupWatcher;
    struct Entry {
      sockets::Socket sock;
      std::function<void()> on_hangup;
      std::atomic<bool> hung_up{false};
    };
    HangupWatcher& watcher_;
    std::shared_ptr<Entry> entry_;
    std::uint64_t id_ = 0;
  };

 private:
  void Run();
  void Wake();

  std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Watch::Entry>> entries_;
  std::uint64_t next_id_ = 1;
  // The watcher looks at new entries on its next round, and is woken for
  // them only when it sleeps without a time limit: a request costs no
  // wake-up of another thread while requests keep coming.
  bool sleeping_ = false;
  std::atomic<bool> stopping_{false};
  sockets::Waker waker_;
  std::thread thread_;
};

}  // namespace tavor::serve
