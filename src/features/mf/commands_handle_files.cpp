/*
 * Passes the files, their source and the mode to the handler's intake and drops any success value,
 * so a caller learns only of failure.
 */
#include "features/mf/commands_handle_files.hpp"

#include "features/mf/handler.hpp"

namespace quenlo::features::mf::commands {

runtime::Task<Result<void>> handle_files(std::vector<InputFile> files, MediaFileSource source, NewFilesMode mode,
                                         std::shared_ptr<Handler> handler) {
  CO_TRY_VOID(co_await Handler::handle_new_files(handler, std::move(files), std::move(source), mode));
  co_return Result<void>{};
}

}  // namespace quenlo::features::mf::commands
