#ifndef CLIENT_IO_IN_ORDER_RESULTS_H
#define CLIENT_IO_IN_ORDER_RESULTS_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

// Items worked on by several threads and taken back in the order they were
// queued. The taker waits for the oldest only while more than a given number
// are queued, and otherwise takes what is finished: the work overlaps, the
// order stays, and the queue stays bounded.
template <class Item>
class In_Order_Results
{
public:
  void push(std::shared_ptr<Item> item)
  {
    std::lock_guard<std::mutex> guard(mutex_);
    queue_.push_back(Entry{std::move(item), false});
  }

  // On a worker's thread, once the item's work is done.
  void finish(const Item *item)
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (Entry &entry : queue_)
      if (entry.item.get() == item)
      {
        entry.done = true;
        break;
      }
    finished_.notify_all();
  }

  // The oldest item once it is finished, waited for while more than keep
  // are queued; null when nothing is queued or the oldest is still being
  // worked on and need not be waited for.
  std::shared_ptr<Item> take(size_t keep)
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (queue_.empty())
      return nullptr;
    if (queue_.size() > keep)
      finished_.wait(lock, [this] { return queue_.front().done; });
    else if (!queue_.front().done)
      return nullptr;
    std::shared_ptr<Item> item = std::move(queue_.front().item);
    queue_.pop_front();
    return item;
  }

  // Forgets the queued items; a worker still on one keeps it until it is
  // done.
  void clear()
  {
    std::lock_guard<std::mutex> guard(mutex_);
    queue_.clear();
  }

private:
  struct Entry
  {
    std::shared_ptr<Item> item;
    bool done;
  };

  std::mutex mutex_;
  std::condition_variable finished_;
  std::deque<Entry> queue_;
};

#endif
