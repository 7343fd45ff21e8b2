#pragma once
// A first-in, first-out queue on a vector: the control's queues hold a few items and
// empty often, and a deque brings large instances of its own for each type into the
// Windows control (docs/control-size.md).
#include <cstddef>
#include <utility>
#include <vector>

namespace tracklore {

template <class T>
class Fifo {
public:
    bool empty() const { return head_ == items_.size(); }
    T& front() { return items_[head_]; }
    const T& front() const { return items_[head_]; }
    void push_back(T item) { items_.push_back(std::move(item)); }
    // Items already taken are dropped whenever the queue runs empty (it keeps its capacity).
    void pop_front() {
        if (++head_ == items_.size()) clear();
    }
    void clear() {
        items_.clear();
        head_ = 0;
    }

private:
    std::vector<T> items_;
    std::size_t head_ = 0;
};

} // namespace tracklore
