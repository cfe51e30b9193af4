// The REST API's reply envelope and preflight answer under the names the API's handlers use;
// the one definition is in api_envelope, which the authorization package shares without
// depending on this package.
#pragma once

#include "api_envelope/standard_response.hpp"

namespace api {

using api_envelope::BodyJSON;
using api_envelope::EncodeStandardResponse;
using api_envelope::HandleOptions;
using api_envelope::StandardResponse;
using api_envelope::WriteFail;
using api_envelope::WriteOK;
using api_envelope::WriteStandardResponse;

}  // namespace api
