/*
 * Gives a media type's JSON name, taken from its codec description.
 */
#include "features/mf/types/media.hpp"

namespace quenlo::features::mf {

std::string_view media_type_name(MediaType type) { return codec::tag_of(type); }

}  // namespace quenlo::features::mf
