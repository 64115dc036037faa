// What SocketStream does the same on every platform: the head and body
// deadlines and the record of the head's bytes as they came.
#include "ui/socket.h"

#include <algorithm>

namespace ui {

void SocketStream::BeginHead(std::chrono::steady_clock::time_point deadline) {
  readDeadline_ = deadline;
  inHead_ = true;
  headBytes_ = len_ - pos_;
  rawHead_.clear();
}

void SocketStream::EndHead(std::chrono::steady_clock::time_point bodyDeadline) {
  inHead_ = false;
  readDeadline_ = bodyDeadline;
}

std::string_view SocketStream::RawHead() const {
  std::string_view head = rawHead_;
  // The parser reads up to the empty line; a bare line feed ends lines too.
  size_t cut = head.size();
  for (std::string_view end : {"\r\n\r\n", "\n\n", "\n\r\n"}) {
    size_t at = head.find(end);
    if (at != std::string_view::npos) cut = std::min(cut, at + end.size());
  }
  return head.substr(0, cut);
}

}  // namespace ui
