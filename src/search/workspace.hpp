#pragma once

// Scratch memory for searches. WorkspaceLease: a search runs on one worker
// thread from start to end, so each thread keeps one workspace per search kind
// and reuses its buffers across calls. Should a search ever be entered again on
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

#include <mutex>
#include <vector>

namespace search::detail {

// Scratch memory shared by all threads: a search takes a workspace for its
// duration and gives it back. The pool thus holds as many workspaces as
// searches ever ran at the same time, whichever threads ran them, and a
// workspace that grew beyond what it should keep is trimmed on its way back
// (Workspace::trim).
template <typename Workspace>
class PooledWorkspace {
 public:
  PooledWorkspace() {
    Pool& pool = the_pool();
    {
      const std::lock_guard lock(pool.mutex);
      if (!pool.idle.empty()) {
        workspace_ = std::move(pool.idle.back());
        pool.idle.pop_back();
      }
    }
    if (!workspace_) workspace_ = std::make_unique<Workspace>();
  }
  ~PooledWorkspace() {
    workspace_->trim();
    Pool& pool = the_pool();
    const std::lock_guard lock(pool.mutex);
    pool.idle.push_back(std::move(workspace_));
  }
  PooledWorkspace(const PooledWorkspace&) = delete;
  PooledWorkspace& operator=(const PooledWorkspace&) = delete;

  Workspace& operator*() const { return *workspace_; }
  Workspace* operator->() const { return workspace_.get(); }

 private:
  struct Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<Workspace>> idle;
  };
  static Pool& the_pool() {
    static Pool* pool = new Pool;  // never destroyed: searches may run while the process exits
    return *pool;
  }

  std::unique_ptr<Workspace> workspace_;
};

}  // namespace search::detail
