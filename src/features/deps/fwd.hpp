#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::features::deps::downloader {
class Downloader;
}  // namespace quenlo::features::deps::downloader

namespace quenlo::features::deps::provider {
class Provider;
}  // namespace quenlo::features::deps::provider
