#pragma once
// What the build generates from the web UI and the icons (see
// asset_table_generator.cpp).
#include "shell/context/assets.hpp"
#include "shell/context/context.hpp"

namespace quenlo::lib {

// The web UI's files from webui/.
shell::context::EmbeddedAssetTable embedded_assets();

// resources/icons/32x32.png as RGBA pixels.
shell::context::Image default_window_icon();

// resources/icons/128x128.png as RGBA pixels: the icon the progress badge is drawn on.
shell::context::Image app_icon_image();

}  // namespace quenlo::lib
