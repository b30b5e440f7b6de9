#pragma once
// The trace writer: debug traces are stored batch by batch in the extensions
// database, with one "ext-debug-traces" event to the web UI per stored batch.
#include <string_view>
#include <vector>

#include "codec/codec.hpp"
#include "error/error.hpp"
#include "features/ext/engine/debug_traces/debug_trace.hpp"
#include "features/ext/sql/fwd.hpp"
#include "runtime/task.hpp"
#include "shell/fwd.hpp"

namespace quenlo::features::ext::engine::debug_traces {

// The web UI event sent after a batch was stored.
inline constexpr std::string_view kInsertedEventName = "ext-debug-traces";

// The payload of "ext-debug-traces".
struct DebugTraceInsertedEvent {
  std::string job_id;
};
template <class = void>
auto describe(codec::of<DebugTraceInsertedEvent>) {
  return codec::record("DebugTraceInsertedEvent", codec::field("job_id", &DebugTraceInsertedEvent::job_id));
}

// Every database has one trace writer: traces queue up in arrival order and
// the writer stores what has queued up in one transaction, so that a burst of
// traces costs one commit instead of one each.
//
// An entry that holds an error is reported at once
// ("ext-engine-upsert-traces-error-create") and skipped. A failed store is
// reported once ("ext-engine-upsert-traces-error-upsert") and nothing of that
// transaction is kept. After a commit, each queued batch sends one
// "ext-debug-traces" event naming the job of its first trace, once per job and
// commit. The traces of one batch stay together in one transaction.

// Queues the traces and returns at once; for traces nobody waits for.
void queue_traces(const sql::Database& database, shell::App& app, std::vector<quenlo::Result<DebugTrace>> traces);

// Returns once every trace queued before the call was stored (or its failure
// reported): what a reader that must see them awaits first.
runtime::Task<void> flush_traces(const sql::Database& database);

// Queues the traces and waits until they are stored (or their failure
// reported). Never fails; the caller awaits it and goes on.
runtime::Task<void> upsert_traces(const sql::Database& database, shell::App& app,
                                  const std::vector<quenlo::Result<DebugTrace>>& traces);

}  // namespace quenlo::features::ext::engine::debug_traces
