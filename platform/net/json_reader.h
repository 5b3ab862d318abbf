// Reads JSON documents received over HTTP.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

namespace platform {

// The bytes were not one JSON document.
class json_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The document the bytes hold: an object, an array or a scalar. Throws
// json_error, whose text names the byte where reading failed.
nlohmann::json read_json(std::string_view bytes);

}  // namespace platform
