#pragma once
// The files the queue writes itself, for sources that watch folders and must
// not take the program's own outputs for new files.
#include <string>
#include <vector>

namespace quenlo::features::mf {

class Handler;

// The output paths that the queue's jobs are predicted to write (kept until
// a job is cancelled).
std::vector<std::string> predicted_output_files(const Handler& handler);

// The outputs that the jobs of the listed files have placed.
std::vector<std::string> listed_output_files(const Handler& handler);

}  // namespace quenlo::features::mf
