// Captures the process's standard error for the logging tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "base/file.h"
#include "support/env.h"
#include "support/fixtures.h"

using testsupport::TempDir;
using testsupport::ZoneGuard;

// Sends fd 2 to a file while it lives; Text() reads what was written.
class StderrCapture {
 public:
  StderrCapture() {
    saved_ = dup(2);
    int fd = open((file_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string Text() {
    restore();
    return base::ReadFile(file_ / "stderr").value_or("");
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  TempDir file_;
  int saved_ = -1;
};
