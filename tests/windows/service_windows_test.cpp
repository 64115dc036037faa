// The service words' reports for the Service Control Manager's refusals.
// Wine runs every program with full rights, so a word run without them
// cannot be tried end to end there; the manager's access-denied error is
// made here as the system reports it and taken through the same mapping.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sys.h"
#include "service.h"

namespace cmd {

namespace {

TEST(ServiceWords, AccessDeniedNeedsAnAdministrator) {
  const base::Error denied = base::OSError(ERROR_ACCESS_DENIED);
  const base::Error wrapped = base::Wrap(denied, "Failed to {} {}", "install", serviceConfig().DisplayName);
  EXPECT_TRUE(isAccessDenied(denied));
  EXPECT_TRUE(isAccessDenied(wrapped));
  EXPECT_FALSE(isAccessDenied(base::OSError(ERROR_SERVICE_DOES_NOT_EXIST)));
  EXPECT_FALSE(isAccessDenied(base::New("Access is denied.")));  // the text alone is not the error
  EXPECT_FALSE(isAccessDenied({}));

  for (const char* word : {"install", "uninstall", "start", "stop", "restart"}) {
    const base::Error err = base::Wrap(denied, "Failed to {} {}", word, serviceConfig().DisplayName);
    const Report r = controlReport(ParseServiceWord(word).value(), err, isAccessDenied(err));
    EXPECT_EQ(r.code, 3) << word;
    EXPECT_EQ(r.message, fmt::format("could not {} the service: run this as administrator (Failed to {} Quillmere "
                                     "Tally Sync Agent: {})",
                                     word, word, denied.Message()));
  }
  // "status" opens the service with the same rights: a refusal there is a
  // failure to read it, code 1.
  const Report st = statusReport(std::unexpected(denied));
  EXPECT_EQ(st.code, 1);
  EXPECT_EQ(st.message, "could not read the service status: " + denied.Message());
}

}  // namespace

}  // namespace cmd
