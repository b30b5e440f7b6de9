#pragma once
// The media values moved to the vocabulary folder; this path stays for the
// stores that still include it.
#include "features/media/media.hpp"
