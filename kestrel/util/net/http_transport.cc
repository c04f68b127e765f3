/*
 * Keeps the request body non-null: it starts as an empty string body, and setting a null stream
 * restores one, so transports can read it unchecked.
 */
#include "kestrel/util/net/http_transport.h"

namespace kestrel {

HTTPTransport::HTTPTransport()
    : body_stream_(std::make_unique<StringHTTPBodyStream>(std::string())) {}

HTTPTransport::~HTTPTransport() = default;

void HTTPTransport::SetBodyStream(std::unique_ptr<HTTPBodyStream> stream) {
  body_stream_ = stream ? std::move(stream) : std::make_unique<StringHTTPBodyStream>(std::string());
}

}  // namespace kestrel
