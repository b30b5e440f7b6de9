#pragma once
// The types of this module that other headers only name, declared once.

namespace quenlo::features::ext::jsbridge {
class JsExtension;
class KeptInstances;
class SpareEngines;
}  // namespace quenlo::features::ext::jsbridge
