#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::service::ffmpeg {
class Ffmpeg;
}  // namespace quenlo::service::ffmpeg
