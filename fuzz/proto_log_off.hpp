#pragma once

// libFuzzer's start-up hook for a target that decodes protocol buffers: the
// project's log goes off, and so do the library's own complaints about
// malformed messages; either would bury libFuzzer's output with a line for
// every bad input. It defines the hook, so only a target's one source file
// includes it.

#include <google/protobuf/stubs/logging.h>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::silence_logs();
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}
