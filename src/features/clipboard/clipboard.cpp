/*
 * Puts text or files on the clipboard by offering the same content in several formats, of which
 * the pasting program takes one it knows. set_text() offers two text forms; set_file_list() first
 * resolves the paths on a blocking thread, then builds three forms in one pass. Each makes a
 * single write() of the whole offer and adds its own context to errors. The write_text() command
 * adds another context and reports the failure before returning it.
 */
#include "features/clipboard/clipboard.hpp"

#include <filesystem>
#include <vector>

#include "runtime/runtime.hpp"

#include "shell/app.hpp"
#include "shell/pasteboard.hpp"

namespace quenlo::features::clipboard {

Result<std::shared_ptr<Handler>> Handler::create(shell::App& app) {
  auto pasteboard = app.state().try_get<shell::Pasteboard>();
  // Without a pasteboard no Handler is made, so the constructor is handed one that is present.
  if (!pasteboard) return fail("clipboard-handler-init");
  return std::make_shared<Handler>(app, std::move(pasteboard));
}

std::shared_ptr<Handler> Handler::managed(const shell::App& app) { return app.state().get<Handler>(); }

runtime::Task<Result<void>> Handler::set_text(std::string text) const {
  // The limit counts bytes, not characters, and a text of exactly kMaxTextBytes passes. An "é" in
  // UTF-8 counts as 2.
  if (text.size() > kMaxTextBytes) co_return fail(Error::msg("clipboard-text-too-large").context("clipboard-handler-set-text"));
  std::vector<shell::PasteboardData> offer;
  // Copied for the first format and moved into the second; the reverse order would offer an empty
  // text.
  offer.push_back({"text/plain;charset=utf-8", text});
  offer.push_back({"UTF8_STRING", std::move(text)});
  CO_TRY_VOID_CTX(co_await pasteboard_->write(std::move(offer)), "clipboard-handler-set-text");
  co_return Result<void>{};
}

std::string file_uri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  // Unsigned, so that a byte such as 0xC3 splits into 12 and 3 and gives "%C3". A negative char
  // would index outside the table.
  for (const unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  return uri;
}

// Paths that do not resolve are left out: of three with one missing, two are offered. Only when
// none is left does the list itself count as a failure.
runtime::Task<Result<void>> Handler::set_file_list(std::vector<std::string> paths) const {
  // Resolving touches the file system, so it runs off the coroutine's thread, on the lambda's own
  // copy of the paths.
  auto resolve = [paths] {
    std::vector<std::string> canonical;
    for (const auto& p : paths) {
      std::error_code failed;
      // The error_code overload does not throw for a missing file, so one bad path skips only
      // itself. Links and ".." are resolved, which gives file_uri() absolute paths.
      auto resolved = std::filesystem::canonical(p, failed);
      if (!failed) canonical.push_back(resolved.string());
    }
    return canonical;
  };
  CO_TRY_CTX(std::vector<std::string> files, co_await runtime::spawn_blocking(std::move(resolve)),
             "clipboard-handler-set-file-list");
  if (files.empty())
    co_return fail(Error::msg("The image or the text that was about the be transferred to/from the clipboard could not "
                              "be converted to the appropriate format.")
                       .context("clipboard-handler-set-file-list"));
  std::string uri_list;
  std::string gnome = "copy";
  std::string plain;
  for (const auto& f : files) {
    const std::string uri = file_uri(f);
    uri_list += uri + "\r\n";
    gnome += "\n" + uri;
    plain += (plain.empty() ? "" : "\n") + f;
  }
  std::vector<shell::PasteboardData> offer;
  offer.push_back({"text/uri-list", std::move(uri_list)});
  offer.push_back({"x-special/gnome-copied-files", std::move(gnome)});
  offer.push_back({"text/plain", std::move(plain)});
  CO_TRY_VOID_CTX(co_await pasteboard_->write(std::move(offer)), "clipboard-handler-set-file-list");
  co_return Result<void>{};
}

namespace commands {

runtime::Task<Result<void>> write_text(std::string text, std::shared_ptr<Handler> handler) {
  // The context is added before the report, so the reported error and the returned one are the
  // same.
  Result<void> written = with_context(co_await handler->set_text(std::move(text)), "feature-clipboard-write-text");
  if (!written) handler->app().report_error("feature-clipboard-write-text-error", written.error());
  co_return written;
}

}  // namespace commands

}  // namespace quenlo::features::clipboard
