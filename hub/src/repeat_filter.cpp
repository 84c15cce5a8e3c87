#include "hub/src/repeat_filter.h"

#include <utility>

namespace cuevane::hub {

RepeatFilter::RepeatFilter(EventLoop& loop, std::chrono::milliseconds window, std::size_t max_kinds,
                           std::function<void(std::string_view)> sink)
    : loop_(loop), window_(window), max_kinds_(max_kinds), sink_(std::move(sink)) {}

RepeatFilter::~RepeatFilter() { loop_.cancel(timer_); }

void RepeatFilter::write(std::string_view text) {
  if (timer_ == 0)
    timer_ = loop_.after(window_, [this] {
      timer_ = 0;
      flush();
    });
  if (auto seen = index_.find(text); seen != index_.end()) {
    ++kinds_[seen->second].repeats;
    return;
  }
  if (kinds_.size() >= max_kinds_) {
    ++left_out_;
    return;
  }
  index_.emplace(text, kinds_.size());
  kinds_.push_back({std::string(text), 0});
  sink_(text);
}

void RepeatFilter::flush() {
  loop_.cancel(std::exchange(timer_, 0));
  for (const auto& [text, repeats] : kinds_) {
    if (repeats == 0) continue;
    sink_(text + " (repeated " + std::to_string(repeats) + (repeats == 1 ? " more time)" : " more times)"));
  }
  if (left_out_ > 0) {
    sink_(std::to_string(left_out_) + (left_out_ == 1 ? " more message" : " more messages") +
          " of other kinds left out.");
  }
  kinds_.clear();
  index_.clear();
  left_out_ = 0;
}

}  // namespace cuevane::hub
