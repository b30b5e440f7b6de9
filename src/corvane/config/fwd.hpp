#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::corvane::config::models {
struct AnalyticsConfig;
struct QuenloConfig;
}  // namespace quenlo::corvane::config::models
