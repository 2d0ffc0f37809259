#pragma once

// libFuzzer's start-up hook for a target whose readers log: the project's log
// goes off, as a warning for every malformed input would bury libFuzzer's own
// output. It defines the hook, so only a target's one source file includes it.

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::silence_logs();
  return 0;
}
