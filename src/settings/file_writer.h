#pragma once
// The one writer of the per-user files. Commands queue their reads and writes here and answer once the
// work is done, so the main loop never waits on the disk. Jobs run one at a time on the writer's own
// thread, in the order they were queued; a quit and a newer copy's flush request wait for what is queued.
#include <chrono>
#include <filesystem>
#include <functional>

#include "lib/result.h"

namespace talvenor {

// Queues `job`, which reads or changes what lies at or under `scope` (a file, or a folder for a removal;
// an empty scope touches no file).
void queue_file_job(std::filesystem::path scope, std::function<void()> job);

// Queues a whole-file replacement of `file` by `write`; `done` gets its outcome on the writer's thread.
// While an earlier replacement of the same file waits and nothing queued after it touches the file, the
// newer one takes its place in the queue: the file is written once, with the newer content, and both
// callers get that write's outcome (so a file that is saved faster than the disk writes does not build
// up a queue).
void queue_file_replace(std::filesystem::path file, std::function<Result<void>()> write,
                        std::function<void(const Result<void>&)> done);

// Blocks until every job queued before the call has run, at most `limit`; false when the limit passed.
// Never call it from a job.
bool wait_for_file_jobs(std::chrono::milliseconds limit);

}  // namespace talvenor
