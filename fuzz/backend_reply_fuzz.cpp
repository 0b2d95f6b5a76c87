// Reply bodies from the backend and from Dropbox, as each request's record
// decodes them, and as an error reply of any status.
#include <cstdint>

#include "backend_client/licensing_manager.h"
#include "backend_client/pulse.h"
#include "backend_client/requests.h"
#include "backend_client/video_records.h"
#include "model/media.h"
#include "share/destinations/backend/cloud_share.h"
#include "share/destinations/dropbox/dropbox_share.h"
#include "share/sheet/share_view_model.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the status of an error reply; the rest is the body.
    pm::http::Bytes body(data + 1, data + size);
    (void)pm::UserInfo::decode(body);
    (void)pm::ActivationResult::decode(body);
    (void)pm::CustomTokenResult::decode(body);
    (void)pm::ShareVideoInfo::decode(body);
    (void)pm::PelmarotVideoUploadResult::decode(body);
    (void)pm::VideoJSONItem::decode(body);
    (void)pm::VideoJSONItem::decodeList(body);
    (void)pm::CreateVideoResult::decode(body);
    (void)pm::ThumbnailPathResult::decode(body);
    (void)pm::ShareResponse::decode(body);
    pm::http::Response response;
    response.url = "http://127.0.0.1:1/api";
    response.status = 200 + data[0];
    response.body = body;
    if (auto error = pm::classifyResponse(response)) (void)error->description();
    (void)pm::mapDropboxError(response, data[0] & 1);
    return 0;
}
