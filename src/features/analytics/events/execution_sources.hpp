/*
 * Defines two tagged unions, one nested in the other: what set processing off, and how a single
 * file came to run, which holds either such a trigger or the source of a file queued meanwhile.
 * The unions are aliases of std::variant and have no namespace of their own, so their descriptions
 * sit in the namespaces of their alternatives, where lookup by argument finds them. For that
 * reason each namespace is closed before its alias and opened again after it.
 */
#pragma once
// How processing was started, and how each file came to run: kept on the
// file's entry and reported with the usage events.
#include <variant>

#include "codec/codec.hpp"
#include "features/mf/source/source.hpp"

namespace quenlo::features::analytics::events {

namespace trigger_source {
// Has no members, so two of them compare equal; the type alone carries the information.
struct FsContextMenuCompress {
  bool operator==(const FsContextMenuCompress&) const = default;
};
struct FsContextMenuCompressHere {
  bool operator==(const FsContextMenuCompressHere&) const = default;
};
struct WebBottomBarCompressButton {
  bool operator==(const WebBottomBarCompressButton&) const = default;
};
struct HandleNewFilesTriggerIfIdle {
  bool no_new_files = true;
  mf::MediaFileSource files_source;
  bool replace_with_popover_files = false;
  bool operator==(const HandleNewFilesTriggerIfIdle&) const = default;
};
// The unused template parameter makes this a template, which may be defined in a header that
// several sources include and is compiled only where it is used.
template <class = void>
auto describe(codec::of<HandleNewFilesTriggerIfIdle>) {
  using H = HandleNewFilesTriggerIfIdle;
  return codec::record("HandleNewFilesTriggerIfIdle", codec::field("no_new_files", &H::no_new_files),
                       codec::field("files_source", &H::files_source),
                       codec::field("replace_with_popover_files", &H::replace_with_popover_files));
}
}  // namespace trigger_source
using MediaFilesTriggerSource =
    std::variant<trigger_source::FsContextMenuCompress, trigger_source::FsContextMenuCompressHere,
                 trigger_source::WebBottomBarCompressButton, trigger_source::HandleNewFilesTriggerIfIdle>;
namespace trigger_source {
template <class = void>
auto describe(codec::of<MediaFilesTriggerSource>) {
  // The strings are the JSON spelling and are independent of the type names: renaming a type
  // leaves the reports as they are, while changing a string changes them.
  return codec::tagged("type", "MediaFilesTriggerSource",
                       codec::variant<FsContextMenuCompress>("fs_context_menu_compress"),
                       codec::variant<FsContextMenuCompressHere>("fs_context_menu_compress_here"),
                       codec::variant<WebBottomBarCompressButton>("web_bottom_bar_compress_button"),
                       codec::variant<HandleNewFilesTriggerIfIdle>("handle_new_files_trigger_if_idle"));
}
}  // namespace trigger_source

namespace execution_source {
// Wraps the whole trigger, so the JSON has a second tagged object under "source" with a "type" of
// its own.
struct Triggered {
  MediaFilesTriggerSource source;
  bool operator==(const Triggered&) const = default;
};
template <class = void>
auto describe(codec::of<Triggered>) {
  return codec::record("Triggered", codec::field("source", &Triggered::source));
}
struct QueuedWhileProcessing {
  mf::MediaFileSource files_source;
  bool operator==(const QueuedWhileProcessing&) const = default;
};
template <class = void>
auto describe(codec::of<QueuedWhileProcessing>) {
  return codec::record("QueuedWhileProcessing", codec::field("files_source", &QueuedWhileProcessing::files_source));
}
}  // namespace execution_source
using MediaFileExecutionSource = std::variant<execution_source::Triggered, execution_source::QueuedWhileProcessing>;
namespace execution_source {
template <class = void>
auto describe(codec::of<MediaFileExecutionSource>) {
  // The tags here are not in one style with those of the trigger union ("queuedWhileProcessing"
  // against "fs_context_menu_compress"), so neither can be derived from a common rule.
  return codec::tagged("type", "MediaFileExecutionSource", codec::variant<Triggered>("triggered"),
                       codec::variant<QueuedWhileProcessing>("queuedWhileProcessing"));
}
}  // namespace execution_source

}  // namespace quenlo::features::analytics::events
