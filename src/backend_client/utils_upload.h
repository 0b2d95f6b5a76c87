#pragma once
// Upload of one JPEG picture to a signed storage address.
#include <functional>
#include <string>

#include "backend_client/errors.h"
#include "backend_client/requests.h"

namespace pm {
class Queue;
}

namespace pm::Utils {

// PUTs the picture with only "Content-Type: image/jpeg" (no backend headers)
// and completes through the common reply handling. Exactly one closure runs,
// on the main queue: a picture that cannot be read or an address that is not
// allowed ends in the failure closure without any request. The request goes
// through the HTTP session of `account`, the account the upload is made for,
// and a failed reply to its error state. The picture is read on `workers`.
void uploadImage(RequestAccount& account, Queue& workers, const ProcessType& process, const std::string& path,
                 const std::string& url, std::function<void()> success, FailureHandler failure);

}  // namespace pm::Utils
