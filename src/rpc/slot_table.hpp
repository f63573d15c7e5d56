#pragma once
// The RPC server's table of open connections: what each is doing, as its session marks it
// without the table's lock, and the admission of a newcomer by the slot rules and the rates
// of its source (slot_rules.hpp). Sessions run on strands of their own; the table is under its
// lock and the marks are atomic. A session holds its slot as a HeldSlot, which gives it back once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/server_limits.hpp"
#include "rpc/slot_rules.hpp"

namespace tesmir::rpc {

// What a connection's session tells the slot rules as it goes, without the table's lock: a
// request moves it two or three times, and every connection's requests would otherwise meet
// at one lock.
struct SlotMark {
  SlotMark(std::uint64_t i, std::string source) : id(i), ip(std::move(source)) {}
  const std::uint64_t id;
  const std::string ip;  // the client's source address
  // A connection admitted waits for its first request from the moment it is admitted.
  std::atomic<bool> waiting{true};
  std::atomic<bool> mid_request{false};  // what it waits on its client for is the rest of a request
  std::atomic<std::chrono::steady_clock::rep> since{std::chrono::steady_clock::now().time_since_epoch().count()};
  std::atomic<bool> queued{false};
  std::atomic<bool> fresh{true};  // no request of its client read yet
  // What its client sent with the connection not looked at yet (SlotView::unseen); its session
  // clears it once it has looked.
  std::atomic<bool> unseen{true};
};
using SlotRef = std::shared_ptr<SlotMark>;

// The open connections and what each is doing, for the accept loop's admission; sessions run
// on strands of their own, so the table is under its lock, and the marks are atomic.
class SlotTable {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // A slot for a newcomer from `ip` within its source's rate of opens, made as the rules
  // allow: under pressure connections that have waited on their client too long are cut, and
  // in a full table the connection the slot rules choose gives up its place, another source's
  // only to a source within its rate of claims. None: the newcomer is refused.
  struct Admission {
    SlotRef slot;               // none: refused
    const char* refused = "";   // why
    std::size_t idle_cut = 0;   // connections cut for waiting on their clients too long
    std::string freed_source;   // whose slot the newcomer took, if it took one
  };
  Admission admit(const std::string& ip, const ServerLimits& limits) {
    // The rules and the rates count the newcomer's address group, not its address: one host
    // holds addresses enough for any share of its own.
    const std::string group = slot_source(ip);
    std::lock_guard lock(mutex_);
    Admission out;
    const time_point now = std::chrono::steady_clock::now();
    SourceRates::Buckets& source = source_locked(group, now, limits);
    if (source.opens < 1.0) {
      out.refused = "past its rate of opens";
      return out;
    }
    source.opens -= 1.0;
    if (open_ >= limits.pressure_connections) {
      open_locked();
      for (std::uint64_t id : slots_waiting_past(views_, now, limits.pressure_idle_timeout)) {
        cut_locked(id);
        ++out.idle_cut;
      }
    }
    if (open_ >= limits.max_connections) {
      if (out.idle_cut != 0 || views_.empty()) open_locked();
      const auto counted = held_.find(group);
      const std::size_t mine = counted == held_.end() ? 0 : counted->second;
      // Taking the place of another source's connection costs the source a claim; past its rate
      // it may still take the place of one of its own, which costs nobody else a slot.
      auto victim = choose_slot_to_free(views_, held_of_, mine, now, group);
      if (victim && entries_.at(*victim).group->first != group) {
        if (source.claims >= 1.0) {
          source.claims -= 1.0;
        } else {
          std::size_t kept = 0;
          for (std::size_t i = 0; i < views_.size(); ++i)
            if (views_[i].ip == group) {
              views_[kept] = views_[i];
              held_of_[kept++] = held_of_[i];
            }
          views_.resize(kept);
          held_of_.resize(kept);
          victim = choose_slot_to_free(views_, held_of_, mine, now, group);
          if (!victim) {
            out.refused = "past its rate of claims";
            views_.clear();
            return out;
          }
        }
      }
      views_.clear();
      if (!victim) {
        out.refused = "no slot to give";
        return out;
      }
      out.freed_source = entries_.at(*victim).group->first;
      cut_locked(*victim);
    }
    views_.clear();
    const std::uint64_t id = next_++;
    out.slot = std::make_shared<SlotMark>(id, ip);
    const auto counted = held_.try_emplace(group, 0).first;
    ++counted->second;
    ++open_;
    entries_.emplace(id, Entry{counted, out.slot, false, {}});
    return out;
  }
  // How the session's connection is closed when its slot is cut: called under the table's lock,
  // so it only hands the close to the session's strand, which owns the socket. False when the
  // slot was cut already.
  bool attach(const SlotRef& slot, std::function<void()> cut) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(slot->id);
    if (it == entries_.end() || it->second.cut) return false;
    it->second.close = std::move(cut);
    return true;
  }
  // Whether the connection waits on its client, and if so whether for the rest of a request (its
  // body, or the taking of its answer) or between requests (for the next one, or to go).
  static void set_waiting(const SlotRef& slot, bool waiting, bool mid_request = false) {
    if (slot->waiting.load(std::memory_order_relaxed) == waiting) {
      if (waiting) slot->mid_request.store(mid_request, std::memory_order_relaxed);
      return;
    }
    if (waiting) {
      slot->since.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      slot->mid_request.store(mid_request, std::memory_order_relaxed);
    }
    slot->waiting.store(waiting, std::memory_order_release);
  }
  // The client has moved its request on by the least progress: the connection is in the middle
  // of that request, and its clock starts again. Its session calls this while it waits.
  static void moved_on(const SlotRef& slot) {
    slot->since.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    slot->mid_request.store(true, std::memory_order_release);
  }
  // The slot is given back (its client has gone, or the session is over); what the
  // session still does for a client that has gone holds no slot.
  void remove(const SlotRef& slot) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(slot->id);
    if (it == entries_.end()) return;
    if (!it->second.cut) let_go_locked(it->second);
    entries_.erase(it);
  }
  // The connections that hold a slot now (those cut are on their way out and hold none).
  std::size_t open() {
    std::lock_guard lock(mutex_);
    return open_;
  }

 private:
  // The slots each source holds, counted as they are given and given back; a source holding
  // none is not kept.
  using Held = std::map<std::string, std::size_t, std::less<>>;
  struct Entry {
    Held::iterator group;  // the source, the client's address group; not looked at once cut
    SlotRef mark;
    bool cut = false;
    std::function<void()> close;
  };
  // The buckets of `ip`; the sources that hold slots are never forgotten.
  SourceRates::Buckets& source_locked(const std::string& ip, time_point now, const ServerLimits& limits) {
    return sources_.at(ip, now, limits, [&](const std::string& source) { return held_.contains(source); });
  }
  // The open connections as the slot rules see them, and the slots each one's source holds, in
  // `views_` and `held_of_`: cut slots are on their way out, and count no more.
  void open_locked() {
    views_.clear();
    held_of_.clear();
    views_.reserve(entries_.size());
    held_of_.reserve(entries_.size());
    for (const auto& [id, e] : entries_)
      if (!e.cut) {
        // A session's marks move together: what it waits for is read before since when.
        const bool waiting = e.mark->waiting.load(std::memory_order_acquire);
        const bool mid = e.mark->mid_request.load(std::memory_order_acquire);
        const time_point since(time_point::duration(e.mark->since.load(std::memory_order_relaxed)));
        views_.push_back({id, e.group->first, waiting, since, e.mark->queued.load(std::memory_order_relaxed), mid,
                          e.mark->fresh.load(std::memory_order_relaxed),
                          e.mark->unseen.load(std::memory_order_relaxed)});
        held_of_.push_back(e.group->second);
      }
  }
  void let_go_locked(Entry& e) {
    --open_;
    if (--e.group->second == 0) held_.erase(e.group);
    e.group = held_.end();
  }
  void cut_locked(std::uint64_t id) {
    Entry& e = entries_.at(id);
    e.cut = true;
    let_go_locked(e);
    // The socket belongs to its session's strand: the close is handed there. A session not yet
    // attached finds its slot cut when it attaches.
    if (e.close) std::exchange(e.close, nullptr)();
  }

  std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;
  Held held_;
  std::size_t open_ = 0;  // entries not cut
  // The views of one admission, their room kept from one to the next.
  std::vector<SlotView> views_;
  std::vector<std::size_t> held_of_;
  SourceRates sources_;
  std::uint64_t next_ = 1;
};

// The slot a session holds in the table, given back once: the moment its client is known to have
// gone (Presence, connection_watch.hpp), or as the session ends, whichever comes first. What the
// session still does for a client that has gone (the guarded calls of its body) holds no slot.
class HeldSlot {
 public:
  HeldSlot(SlotTable& table, SlotRef mark) : table_(table), mark_(std::move(mark)) {}
  HeldSlot(const HeldSlot&) = delete;
  HeldSlot& operator=(const HeldSlot&) = delete;
  ~HeldSlot() { give_back(); }
  // What the session marks for the slot rules as it goes.
  const SlotRef& mark() const { return mark_; }
  // How its connection is closed when the slot is cut (SlotTable::attach).
  bool attach(std::function<void()> cut) { return table_.attach(mark_, std::move(cut)); }
  void give_back() {
    if (given_back_) return;
    given_back_ = true;
    table_.remove(mark_);
  }

 private:
  SlotTable& table_;
  const SlotRef mark_;
  bool given_back_ = false;
};

}  // namespace tesmir::rpc
