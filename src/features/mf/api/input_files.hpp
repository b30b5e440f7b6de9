#pragma once
// The files of a request, turned into the queue's input records.
#include <expected>
#include <string>
#include <vector>

#include "features/mf/api/request.hpp"
#include "features/mf/input_file.hpp"
#include "runtime/task.hpp"

namespace quenlo::features::mf::api {

// Each item's input file and custom output directory checked (the directory
// created when missing), one item after the other. All or nothing: the first
// failed check gives its message alone; directories created for earlier items
// stay.
runtime::Task<std::expected<std::vector<InputFile>, std::string>> to_input_files(
    std::vector<ProcessFilesRequestItem> items);

// The record of one item whose paths were checked: the choices become the
// file's own parameters, none when all of them leave it to the saved presets.
InputFile to_input_file(ProcessFilesRequestItem item);

}  // namespace quenlo::features::mf::api
