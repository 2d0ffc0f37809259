#pragma once

// Per-thread scratch memory for searches. A search runs on one worker thread
// from start to end, so each thread keeps one workspace per search kind and
// reuses its buffers across calls. Should a search ever be entered again on
// the same thread while its workspace is taken (a node filter that searches,
// say), that inner call gets a private workspace instead.

#include <memory>

namespace search::detail {

template <typename Workspace>
class WorkspaceLease {
 public:
  WorkspaceLease() {
    Slot& slot = thread_slot();
    if (!slot.busy) {
      slot.busy = true;
      workspace_ = &slot.workspace;
    } else {
      owned_ = std::make_unique<Workspace>();
      workspace_ = owned_.get();
    }
  }
  ~WorkspaceLease() {
    if (!owned_) thread_slot().busy = false;
  }
  WorkspaceLease(const WorkspaceLease&) = delete;
  WorkspaceLease& operator=(const WorkspaceLease&) = delete;

  Workspace& operator*() const { return *workspace_; }
  Workspace* operator->() const { return workspace_; }

 private:
  struct Slot {
    Workspace workspace;
    bool busy = false;
  };
  static Slot& thread_slot() {
    thread_local Slot slot;
    return slot;
  }

  Workspace* workspace_ = nullptr;
  std::unique_ptr<Workspace> owned_;
};

}  // namespace search::detail
