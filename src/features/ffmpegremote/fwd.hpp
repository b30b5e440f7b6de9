#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::features::ffmpegremote {
class Executor;
}  // namespace quenlo::features::ffmpegremote
