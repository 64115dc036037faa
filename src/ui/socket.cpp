// What SocketStream does the same on every platform: the head and body
// deadlines and the record of the head's bytes as they came.
#include "ui/socket.h"

#include <algorithm>
#include <cstring>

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

bool SocketStream::filled(size_t n) {
  pos_ = 0;
  len_ = n;
  return !(inHead_ && (headBytes_ += len_) > kMaxHeadBytes);
}

ssize_t SocketStream::takeBuffered(char* ptr, size_t size) {
  size_t n = std::min(size, len_ - pos_);
  std::memcpy(ptr, buf_ + pos_, n);
  pos_ += n;
  if (inHead_) rawHead_.append(ptr, n);
  return static_cast<ssize_t>(n);
}

std::string_view HeadOf(std::string_view bytes) {
  size_t cut = bytes.size();
  for (std::string_view end : {"\r\n\r\n", "\n\n", "\n\r\n"}) {
    size_t at = bytes.find(end);
    if (at != std::string_view::npos) cut = std::min(cut, at + end.size());
  }
  return bytes.substr(0, cut);
}

std::string_view SocketStream::RawHead() const { return HeadOf(rawHead_); }

}  // namespace ui
