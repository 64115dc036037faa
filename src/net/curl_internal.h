// Internal to the net package: what the libcurl backend files share.
#pragma once

namespace net::internal {

// Initialises libcurl for the process, once, whichever thread comes first.
void InitCurl();

}  // namespace net::internal
