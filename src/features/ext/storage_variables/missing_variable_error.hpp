#pragma once
// The error of an extension variable that has no stored value. Other modules
// recognise it by its type anywhere in an error chain: the user has already
// been asked for the value, so the error is not shown a second time.
#include <string>
#include <utility>

#include "error/error.hpp"

namespace quenlo::features::ext::storage_variables {

struct MissingExtensionVariableError {
  std::string extension_name;
  std::string variable_name;
};

inline Error missing_extension_variable_error(std::string extension_name, std::string variable_name) {
  std::string text = "variables-storage-no-value-for-variable extension=" + extension_name + " variable=" + variable_name;
  return Error::typed(std::move(text), MissingExtensionVariableError{std::move(extension_name), std::move(variable_name)});
}

}  // namespace quenlo::features::ext::storage_variables
