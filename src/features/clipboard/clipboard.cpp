#include "features/clipboard/clipboard.hpp"

#include <vector>

#include "shell/app.hpp"
#include "shell/pasteboard.hpp"

namespace quenlo::features::clipboard {

Result<std::shared_ptr<Handler>> Handler::create(shell::App& app) {
  auto pasteboard = app.state().try_get<shell::Pasteboard>();
  if (!pasteboard) return fail("clipboard-handler-init");
  return std::make_shared<Handler>(app, std::move(pasteboard));
}

std::shared_ptr<Handler> Handler::managed(const shell::App& app) { return app.state().get<Handler>(); }

runtime::Task<Result<void>> Handler::set_text(std::string text) const {
  if (text.size() > kMaxTextBytes) co_return fail(Error::msg("clipboard-text-too-large").context("clipboard-handler-set-text"));
  std::vector<shell::PasteboardData> offer;
  offer.push_back({"text/plain;charset=utf-8", text});
  offer.push_back({"UTF8_STRING", std::move(text)});
  CO_TRY_VOID_CTX(co_await pasteboard_->write(std::move(offer)), "clipboard-handler-set-text");
  co_return Result<void>{};
}

namespace commands {

runtime::Task<Result<void>> write_text(std::string text, std::shared_ptr<Handler> handler) {
  Result<void> written = with_context(co_await handler->set_text(std::move(text)), "feature-clipboard-write-text");
  if (!written) handler->app().report_error("feature-clipboard-write-text-error", written.error());
  co_return written;
}

}  // namespace commands

}  // namespace quenlo::features::clipboard
