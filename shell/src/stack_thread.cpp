/*
 * Runs a function on a new thread with a requested stack size and blocks until it ends. Setup
 * failures come back as an Error, while an exception from the function travels through the Job and
 * is rethrown in the caller.
 */
#include "shell/stack_thread.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <string>

namespace shell {

namespace {
struct Job {
  std::function<void()> body;
  std::exception_ptr failure;
};

void* trampoline(void* arg) {
  auto* job = static_cast<Job*>(arg);
  try {
    job->body();
  } catch (...) {
    job->failure = std::current_exception();
  }
  return nullptr;
}
}  // namespace

Result<void> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return Error{std::strerror(rc)};
  if (int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) {
    pthread_attr_destroy(&attr);
    return Error{std::strerror(rc)};
  }
  Job job{std::move(body), nullptr};
  pthread_t thread;
  // The thread works on this frame's job, so the join must come before returning or reading
  // failure.
  int rc = pthread_create(&thread, &attr, &trampoline, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error{std::strerror(rc)};
  pthread_join(thread, nullptr);
  if (job.failure) std::rethrow_exception(job.failure);
  return success();
}

}  // namespace shell
